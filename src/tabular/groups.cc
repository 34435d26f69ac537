#include "tabular/groups.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/hash.h"

namespace marvok::tabular {
namespace {

// Bits of a double under the interpreter's equality, for hashing: both
// zeros alike.
uint64_t key_bits(double v) {
  if (v == 0) v = 0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

template <class T>
Groups<T> cut(const std::vector<T>& distinct, size_t n) {
  Groups<T> g;
  std::vector<size_t> starts = run_starts(distinct.size(), n);
  g.low.reserve(n);
  g.high.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    g.low.push_back(distinct[starts[k]]);
    g.high.push_back(distinct[starts[k + 1] - 1]);
  }
  return g;
}

}  // namespace

// Each value once (a hash set first, so that a column of few distinct
// values sorts only those), then ascending. Equal zeros of both signs are
// merged by the sort's neighbour test; which of them stands is for NumPy
// to say (see mixed_zeros).
std::vector<double> distinct_sorted(std::span<const double> values) {
  FlatSet<uint64_t> seen;
  std::vector<double> v;
  bool nan = false;
  for (double x : values) {
    if (std::isnan(x)) {
      nan = true;
      continue;
    }
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (seen.insert(bits).second) v.push_back(x);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  if (nan) v.push_back(std::nan(""));
  return v;
}

std::vector<int64_t> distinct_sorted(std::span<const int64_t> values) {
  FlatSet<int64_t> seen;
  std::vector<int64_t> v;
  for (int64_t x : values)
    if (seen.insert(x).second) v.push_back(x);
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<size_t> first_occurrences(std::span<const double> values) {
  FlatSet<uint64_t> seen;
  std::vector<size_t> out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i]) || seen.insert(key_bits(values[i])).second) out.push_back(i);
  }
  return out;
}

std::vector<size_t> first_occurrences(std::span<const int64_t> values) {
  FlatSet<int64_t> seen;
  std::vector<size_t> out;
  for (size_t i = 0; i < values.size(); ++i)
    if (seen.insert(values[i]).second) out.push_back(i);
  return out;
}

bool mixed_zeros(std::span<const double> values) {
  bool negative = false, positive = false;
  for (double x : values)
    if (x == 0) (std::signbit(x) ? negative : positive) = true;
  return negative && positive;
}

bool has_nan(std::span<const double> values) {
  for (double x : values)
    if (std::isnan(x)) return true;
  return false;
}

std::vector<size_t> run_starts(size_t m, size_t n) {
  std::vector<size_t> starts(n + 1);
  size_t each = m / n, extra = m % n, at = 0;
  for (size_t k = 0; k < n; ++k) {
    starts[k] = at;
    at += each + (k < extra ? 1 : 0);
  }
  starts[n] = m;
  return starts;
}

template struct Groups<double>;
template struct Groups<int64_t>;

Groups<double> cut_groups(const std::vector<double>& distinct, size_t n) {
  return cut(distinct, n);
}
Groups<int64_t> cut_groups(const std::vector<int64_t>& distinct, size_t n) {
  return cut(distinct, n);
}

}  // namespace marvok::tabular
