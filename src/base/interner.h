// Interning: every distinct text (or sequence of ids) gets a dense 32-bit
// id, 0, 1, 2, ... in order of first sight.
//
// The interner keeps one copy of each text in chunks that never move, so a
// view given out stays valid for the interner's life (or until clear());
// moving the interner keeps them valid too. Ids are found through a Boost
// flat set of ids hashed with XXH3 over the texts they stand for.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/hash.h"

namespace marvok {

// The view of an interned sequence: std::string_view for texts.
template <class T>
struct InternedView {
  using type = std::span<const T>;
};
template <>
struct InternedView<char> {
  using type = std::string_view;
};

template <class T>
class BasicInterner {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using View = typename InternedView<T>::type;
  static constexpr uint32_t kNone = UINT32_MAX;

  BasicInterner()
      : store_(std::make_unique<Store>()), ids_(0, IdHash{store_.get()}, IdEqual{store_.get()}) {}
  BasicInterner(BasicInterner&&) noexcept = default;
  BasicInterner& operator=(BasicInterner&&) noexcept = default;

  // The id of `s`, given it now when `s` is new (then id == size() - 1).
  uint32_t intern(View s) {
    auto it = ids_.find(s);
    if (it != ids_.end()) return *it;
    uint32_t id = size();
    if (id == kNone)
      throw Error(ErrorKind::kRuntime, "more than 2^32 - 1 distinct texts to intern");
    store_->add(s);
    ids_.insert(id);
    return id;
  }
  // The id of `s`, or kNone when it was never interned.
  uint32_t find(View s) const {
    auto it = ids_.find(s);
    return it == ids_.end() ? kNone : *it;
  }
  // The interned sequence of `id`, valid for the interner's life.
  View text(uint32_t id) const { return store_->view(id); }
  // The number of distinct sequences interned.
  uint32_t size() const { return static_cast<uint32_t>(store_->size.size()); }
  // Forgets every sequence (their views end); keeps the last chunk and a
  // small table for reuse.
  void clear() {
    if (ids_.bucket_count() > kKeptBuckets)
      ids_ = IdSet(0, IdHash{store_.get()}, IdEqual{store_.get()});
    else
      ids_.clear();
    store_->clear();
  }
  // Releases spare room once interning is done.
  void shrink() {
    store_->place.shrink_to_fit();
    store_->size.shrink_to_fit();
  }

 private:
  // Chunks hold at most 2^kOffsetBits elements; a longer sequence has a
  // chunk of its own. An id's place is its chunk's number and its offset.
  static constexpr uint32_t kOffsetBits = 20;
  static constexpr uint32_t kMaxChunks = uint32_t{1} << (32 - kOffsetBits);
  static constexpr size_t kMinChunk = 4096 / sizeof(T);
  static constexpr size_t kMaxChunk = size_t{1} << kOffsetBits;
  static constexpr size_t kKeptBuckets = 4096;

  // The copies, in chunks that never move, and where each id's copy is.
  struct Store {
    std::vector<uint32_t> place;  // per id: chunk << kOffsetBits | offset
    std::vector<uint32_t> size;   // per id
    std::vector<std::unique_ptr<T[]>> chunks;
    size_t capacity = 0;  // of the last chunk
    size_t used = 0;      // of the last chunk

    View view(uint32_t id) const {
      uint32_t at = place[id];
      return View(chunks[at >> kOffsetBits].get() + (at & (kMaxChunk - 1)), size[id]);
    }
    // Copies `s` as the next id's sequence.
    void add(View s) {
      if (s.size() > UINT32_MAX) throw Error(ErrorKind::kRuntime, "text too long to intern");
      if (chunks.empty() || capacity - used < s.size()) {
        if (chunks.size() == kMaxChunks)
          throw Error(ErrorKind::kRuntime, "too much text to intern");
        capacity = std::max<size_t>({s.size(), std::min(capacity * 2, kMaxChunk), kMinChunk});
        chunks.push_back(std::make_unique_for_overwrite<T[]>(capacity));
        used = 0;
      }
      if (!s.empty()) std::memcpy(chunks.back().get() + used, s.data(), s.size() * sizeof(T));
      place.push_back(static_cast<uint32_t>((chunks.size() - 1) << kOffsetBits | used));
      size.push_back(static_cast<uint32_t>(s.size()));
      used += s.size();
    }
    void clear() {
      place.clear();
      size.clear();
      if (chunks.size() > 1) {
        std::unique_ptr<T[]> last = std::move(chunks.back());
        chunks.clear();
        chunks.push_back(std::move(last));
      }
      used = 0;
    }
  };

  static uint64_t hash_of(View s) { return hash_bytes(s.data(), s.size() * sizeof(T)); }
  static bool same(View a, View b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  }

  // Ids hash as the sequences they stand for; a sequence is searched as
  // itself.
  struct IdHash {
    using is_transparent = void;
    using is_avalanching = void;
    const Store* store;
    size_t operator()(uint32_t id) const { return hash_of(store->view(id)); }
    size_t operator()(View s) const { return hash_of(s); }
  };
  struct IdEqual {
    using is_transparent = void;
    const Store* store;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(View s, uint32_t id) const { return same(s, store->view(id)); }
    bool operator()(uint32_t id, View s) const { return same(store->view(id), s); }
  };

  using IdSet = boost::unordered_flat_set<uint32_t, IdHash, IdEqual>;
  std::unique_ptr<Store> store_;
  IdSet ids_;
};

// Texts to dense ids.
using Interner = BasicInterner<char>;
// Sequences of ids to dense ids.
using IdSeqInterner = BasicInterner<uint32_t>;

}  // namespace marvok
