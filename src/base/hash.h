// The engine's one hash and its hash maps: XXH3 (xxHash, header-only) over
// the bytes of a key, and Boost's open-addressing flat map and set.
//
// Keys may be texts (std::string, looked up by std::string_view too),
// integers, sequences of integers and pairs of these.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace marvok {

// XXH3 (64 bits) of `size` bytes at `data`.
inline uint64_t hash_bytes(const void* data, size_t size) { return XXH3_64bits(data, size); }

// XXH3 of a text's bytes.
inline uint64_t hash_text(std::string_view s) { return hash_bytes(s.data(), s.size()); }

// XXH3 of the bytes of a sequence of plain values.
template <class T>
uint64_t hash_span(std::span<const T> s) {
  static_assert(std::is_trivially_copyable_v<T>);
  return hash_bytes(s.data(), s.size_bytes());
}

// The hasher of every engine map. Transparent, so that a map keyed by
// std::string is searched with a std::string_view; avalanching, so that
// Boost uses its bits as they are.
struct Hash {
  using is_transparent = void;
  using is_avalanching = void;

  // A text's hash.
  size_t operator()(std::string_view s) const { return hash_text(s); }
  // A text's hash, the same as for its view.
  size_t operator()(const std::string& s) const { return hash_text(s); }
  // An integer's hash: XXH3's avalanche step on the value (as fast as
  // Boost's own integer hash, and half the time of XXH3 over the bytes,
  // which shows when a numeric column's distinct values are found).
  template <class T>
  requires(std::is_integral_v<T> && sizeof(T) <= 8) size_t operator()(T v) const {
    return XXH3_avalanche(static_cast<uint64_t>(v));
  }
  // A sequence of integers' hash.
  template <class T>
  requires std::is_integral_v<T> size_t operator()(const std::vector<T>& v) const {
    return hash_span(std::span<const T>(v));
  }
  // A pair's hash: the two hashes combined.
  template <class A, class B>
  size_t operator()(const std::pair<A, B>& p) const {
    uint64_t h[2] = {(*this)(p.first), (*this)(p.second)};
    return hash_bytes(h, sizeof h);
  }
};

// Transparent equality to go with Hash.
struct Equal {
  using is_transparent = void;
  // a == b, for keys of one kind or a std::string and a std::string_view.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a == b;
  }
};

// An allocator that gives large blocks (2 MiB and more) on huge pages where
// the system has them, for tables of millions of entries probed at random:
// with 4 KiB pages nearly every probe also misses the address cache.
// bench/hash_bench.cc, one map of 10^7 / 4*10^7 random 64-bit keys on a
// machine whose huge pages are given on request (madvise): probes of absent
// keys 1.2x / 1.4x faster, of present keys 1.06x, inserts 0.7x / 0.5x (the
// kernel clears whole huge pages as the map grows); the drug problem at
// max_literals 3 on 4 threads, where the binding's table of decided
// combinations is probed far more than it grows: 21.4 s against 23.2 s
// (medians of 8 runs, best 18.7 against 20.4) for 100 MB more at the peak.
template <class T>
struct BigBlockAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{1} << 21;

  BigBlockAllocator() = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHuge)
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }
  template <class U>
  bool operator==(const BigBlockAllocator<U>&) const {
    return true;
  }
};

template <class K, class V>
using FlatMap = boost::unordered_flat_map<K, V, Hash, Equal>;
template <class K>
using FlatSet = boost::unordered_flat_set<K, Hash, Equal>;

// A map keyed by text, looked up by std::string_view without building a
// std::string.
template <class Value>
using TextMap = FlatMap<std::string, Value>;

// map.try_emplace(key, value) for a key given as a view: the key text is
// copied only when it is new.
template <class Value>
std::pair<typename TextMap<Value>::iterator, bool> try_emplace_text(TextMap<Value>& map,
                                                                    std::string_view key,
                                                                    Value value) {
  auto it = map.find(key);
  if (it != map.end()) return {it, false};
  return map.emplace(std::string(key), std::move(value));
}

}  // namespace marvok
