// Recursion folding of chain-ordered rules.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace marvok::selection {

// The positions of rules by their lengths (in characters), shortest
// first; rules of equal length keep their order. The order in which the
// Folder takes the rules of a theory.
std::vector<size_t> shortest_first(const std::vector<int64_t>& lengths);

// One entry of a folded theory: a rule passed through unchanged (its
// source index as given to add()) or a clause made by folding.
struct FoldEntry {
  long source;       // >= 0: the rule added with this index, unchanged
  std::string text;  // the rule's text (also for unchanged rules)
};

// Folds rules one at a time, in the order given (the caller sorts them
// by length first). A rule with at most one body literal is kept as it
// is, every time. A rule whose body literals share one predicate becomes
// the recursive clause head :- first literal & head-predicate(V) and the
// base clause head-predicate(V) :- body-predicate(V), both in canonical
// form, where V are the arguments occurring an odd number of times in the
// later body literals, ordered by last occurrence; each clause is added
// unless the result already holds its text or canonical renaming rejects
// it. A rule of mixed body predicates adds nothing, and so does a rule
// whose V is empty: its clauses would have a head without arguments.
class Folder {
 public:
  void add(std::string_view rule, long source);
  const std::vector<FoldEntry>& result() const { return out_; }

 private:
  void add_new(std::string text);
  std::vector<FoldEntry> out_;
  FlatSet<std::string> texts_;
};

}  // namespace marvok::selection
