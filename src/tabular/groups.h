// Value groups of a numeric column: its distinct values cut into runs of
// nearly equal length, and the group of each row.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marvok::tabular {

// NumPy's unique over the values: ascending, each value once, every NaN
// counted as one value placed last. When both 0.0 and -0.0 occur, which of
// them stands for both is NumPy's sort's choice: ask NumPy (mixed_zeros).
std::vector<double> distinct_sorted(std::span<const double> values);
std::vector<int64_t> distinct_sorted(std::span<const int64_t> values);

// Row positions of the first occurrence of each value, in row order, under
// the interpreter's equality: 0.0 and -0.0 are one value, every NaN is a
// value of its own. The interpreter's set built from these values in this
// order iterates as the set built from the whole column.
std::vector<size_t> first_occurrences(std::span<const double> values);
std::vector<size_t> first_occurrences(std::span<const int64_t> values);

// True when the values hold both 0.0 and -0.0 (NumPy's unique then keeps
// whichever its sort puts first; the caller asks NumPy itself).
bool mixed_zeros(std::span<const double> values);

// True when the values hold a NaN.
bool has_nan(std::span<const double> values);

// NumPy's array_split of m items into n runs (n >= 1): the start of each run
// and, last, m. The first m mod n runs hold one item more.
std::vector<size_t> run_starts(size_t m, size_t n);

// The groups of a column cut into n runs of its distinct values `distinct`
// (n <= distinct.size(), no NaN): the low and high bound of each group.
template <class T>
struct Groups {
  std::vector<T> low, high;
  // The group that holds `v`, a value of the column: the last group whose low is not above it.
  // Inline: the writer asks it once per row.
  uint32_t group_of(T v) const {
    auto it = std::upper_bound(low.begin(), low.end(), v);
    return static_cast<uint32_t>(it - low.begin() - 1);
  }
};
Groups<double> cut_groups(const std::vector<double>& distinct, size_t n);
Groups<int64_t> cut_groups(const std::vector<int64_t>& distinct, size_t n);

}  // namespace marvok::tabular
