// The predicate arity table and the two bottom-clause reductions it and
// the meta-rule shapes use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marvok::hypothesis {

// Of a bottom clause already sorted ascending: the positions of the first
// literal of each run of literals with the same text before the first "("
// (the whole text when there is none).
std::vector<size_t> compressed_positions(const std::vector<std::string_view>& sorted);

// The positions of the first literal of each predicate, in clause order.
std::vector<size_t> first_of_each_predicate(const std::vector<std::string_view>& clause);

// Predicate name to argument count, in order of first sighting.
class ArityTable {
 public:
  // Adds the predicate of `literal` with its argument count unless the
  // predicate is already there.
  void add(std::string_view literal);
  const std::vector<std::pair<std::string, int64_t>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, int64_t>> entries_;
};

}  // namespace marvok::hypothesis
