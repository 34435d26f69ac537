// Open-addressing hash tables for the per-call memos of hypothesis-space
// construction: compact, no per-entry allocation.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace marvok::hypothesis {

// Xor-shift and multiply rounds that spread each input bit over the whole result, used on text
// hashes and on each id of IdSeqMap keys.
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Folds the text eight bytes at a time, then the zero-padded last zero to seven bytes as one word;
// the length is in the seed, so "ab" and "ab" plus a zero byte hash apart.
inline uint64_t hash_text(std::string_view s) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return mix64(h ^ tail);
}

// Map from a sequence of 32-bit ids to a 32-bit value.
class IdSeqMap {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // Linear probing from the hash's low bits; an empty slot ends the search. The tag, the hash's
  // high 32 bits, skips the pool comparison for most other keys. A stored value equal to kAbsent
  // cannot be told from a miss.
  uint32_t find(const uint32_t* ids, size_t n) const {
    if (slots_.empty()) return kAbsent;
    uint64_t h = hash(ids, n);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return kAbsent;
      if (s.tag == tag && same(s.pos - 1, ids, n)) return s.value;
    }
  }

  // Adds a key that is not present.
  void insert(const uint32_t* ids, size_t n, uint32_t value) {
    // Keeps the load at most three quarters; the first insert allocates 1024 slots, and sizes stay
    // powers of two so mask_ works as a modulus.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    // The key is copied into pool_ as its length followed by its ids; presence is not checked, so
    // the caller must know the key is new.
    uint32_t pos = static_cast<uint32_t>(pool_.size());
    pool_.push_back(static_cast<uint32_t>(n));
    pool_.insert(pool_.end(), ids, ids + n);
    place({pos + 1, static_cast<uint32_t>(hash(ids, n) >> 32), value}, hash(ids, n));
    ++size_;
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint32_t pos;  // 1 + offset of the key in pool_ (length first); 0 when empty
    uint32_t tag;
    uint32_t value;
  };

  static uint64_t hash(const uint32_t* ids, size_t n) {
    uint64_t h = 0x2545f4914f6cdd1dULL + n;
    for (size_t i = 0; i < n; ++i) h = mix64(h ^ ids[i]) + 0x9e3779b97f4a7c15ULL;
    return h;
  }
  bool same(uint32_t at, const uint32_t* ids, size_t n) const {
    return pool_[at] == n && std::memcmp(&pool_[at + 1], ids, n * sizeof(uint32_t)) == 0;
  }
  void place(const Slot& s, uint64_t h) {
    size_t i = h & mask_;
    while (slots_[i].pos != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0, 0});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.pos != 0) place(s, hash(&pool_[s.pos], pool_[s.pos - 1]));
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> pool_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace marvok::hypothesis
