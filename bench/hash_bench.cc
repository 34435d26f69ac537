// Big flat maps on huge pages or not: the cost of random inserts and probes
// into one Boost flat map of the engine's kind (FlatMap<uint64_t, uint32_t>,
// as a shard of the binding's table of decided combinations) with the
// standard allocator and with BigBlockAllocator (base/hash.h), which asks
// for huge pages for blocks of 2 MiB and more.
//
//   hash_bench [--sizes 1000000,10000000,40000000] [--repeat 3] [--seed 1]
//
// For each size N and each allocator, R times in turn: N inserts of
// random keys into an empty map (it grows as it goes, as the binding's
// tables do), N probes of keys that are in it, N probes of keys that are
// not; the fastest of the R rounds is printed in nanoseconds per operation,
// with the resident memory of the huge pages the process holds at the end
// of a round (AnonHugePages of /proc/self/smaps_rollup, Linux only).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"

namespace {

// 64-bit keys from a splitmix64 generator: distinct in practice, spread
// over the table as the packed id triples of the binding are after hashing.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Seconds since `start`.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The kB of anonymous huge pages the process holds, or -1 when unknown.
long huge_kb() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("AnonHugePages:", 0) == 0) return std::atol(line.c_str() + 14);
  return -1;
}

struct Round {
  double insert = 0, hit = 0, miss = 0;  // ns per operation
  long huge = -1;                        // kB on huge pages with the map full
};

// One round: inserts, hits and misses on a fresh map with allocator Alloc.
template <class Alloc>
Round round_of(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& absent) {
  using Map = boost::unordered_flat_map<uint64_t, uint32_t, marvok::Hash, marvok::Equal, Alloc>;
  Round r;
  const double n = static_cast<double>(keys.size());
  Map map;
  auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<uint32_t>(i));
  r.insert = since(t) * 1e9 / n;
  r.huge = huge_kb();
  uint64_t sum = 0;
  t = std::chrono::steady_clock::now();
  // Probes in another order than the inserts: a random walk over the keys.
  for (size_t i = 0, j = 0; i < keys.size(); ++i, j = (j + 0x9e3779b1u) % keys.size()) {
    auto it = map.find(keys[j]);
    sum += it->second;
  }
  r.hit = since(t) * 1e9 / n;
  t = std::chrono::steady_clock::now();
  for (uint64_t k : absent) sum += map.count(k);
  r.miss = since(t) * 1e9 / n;
  if (sum == 42) std::puts("");  // keeps the probes
  return r;
}

// The fastest of each figure over the rounds.
Round best(const std::vector<Round>& rounds) {
  Round b = rounds.front();
  for (const Round& r : rounds) {
    b.insert = std::min(b.insert, r.insert);
    b.hit = std::min(b.hit, r.hit);
    b.miss = std::min(b.miss, r.miss);
    b.huge = std::max(b.huge, r.huge);
  }
  return b;
}

// The sizes of a comma-separated list.
std::vector<size_t> sizes_of(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(static_cast<size_t>(std::strtod(p, &end)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000000, 10000000, 40000000};
  int repeat = 3;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = sizes_of(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: hash_bench [--sizes N,N,...] [--repeat R] [--seed S]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  std::printf(
      "ns per insert, per probe of a present key (hit) and of an absent one (miss); huge MB: the\n"
      "memory held in huge pages; speed-up: the standard allocator's time over big-block's\n"
      "(above 1: big-block is faster)\n\n");
  std::printf("%12s %-10s %10s %10s %10s %12s\n", "entries", "allocator", "insert ns", "hit ns",
              "miss ns", "huge MB");
  for (size_t n : sizes) {
    SplitMix rng{seed};
    std::vector<uint64_t> keys(n), absent(n);
    for (uint64_t& k : keys) k = rng.next();
    for (uint64_t& k : absent) k = rng.next();
    std::vector<Round> plain, big;
    for (int r = 0; r < repeat; ++r) {  // the two allocators in turn, against drift of the load
      plain.push_back(round_of<std::allocator<std::pair<const uint64_t, uint32_t>>>(keys, absent));
      big.push_back(
          round_of<marvok::BigBlockAllocator<std::pair<const uint64_t, uint32_t>>>(keys, absent));
    }
    const Round p = best(plain), b = best(big);
    std::printf("%12zu %-10s %10.1f %10.1f %10.1f %12.0f\n", n, "standard", p.insert, p.hit, p.miss,
                p.huge / 1024.0);
    std::printf("%12zu %-10s %10.1f %10.1f %10.1f %12.0f\n", n, "big-block", b.insert, b.hit,
                b.miss, b.huge / 1024.0);
    std::printf("%12zu %-10s %9.2fx %9.2fx %9.2fx\n", n, "speed-up", p.insert / b.insert,
                p.hit / b.hit, p.miss / b.miss);
    std::fflush(stdout);
  }
  return 0;
}
