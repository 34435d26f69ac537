// Restructuring a learned theory with invented predicates: long rules split
// through "pi_" predicates, repeated body literals named "p_" predicates,
// and a theory over every combination of two such predicates folded into
// one rule.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"

namespace marvok::invention {

struct Restructured {
  enum class Kind {
    kSplit,   // `rules` is the split theory
    kFolded,  // `rules` is the folded theory
    kInput,   // the input theory itself is the result
  };
  Kind kind = Kind::kInput;
  std::vector<std::string> rules;
  // How many rules could not be rewritten because a body argument is not
  // upper case: the caller prints "Need to do, Sorry!" once for each. Kept
  // up to date while the work runs, so that it also holds on an error.
  int64_t notices = 0;
};

// Restructures `theory` (RuleStrings with "&"). A rule is split when its
// body has more than `limit` literals; a negative `limit`, or 0 with a rule
// to split, raises IndexError. A theory in which a predicate is already
// named like an invented one ("pi_" or "p_" and a decimal number) is
// returned unchanged. The fold applies only when there are two or more
// invented "p_" predicates, 2 to their number input rules, every rewritten
// body holds exactly that many literals, all invented, and the bodies'
// name sequences are exactly every sequence of them; otherwise the input is
// the result whenever a "p_" predicate was invented.
void restructure(const std::vector<std::string_view>& theory, int64_t limit, Restructured& out);

// The `limit` of restructure() for the caller's `max_length`: a body is
// split when `len(body) > max_length`, as the interpreter compares, which
// for the bodies of `theory` is when it has more literals than the limit.
// 0 for an empty theory (which asks no comparison).
int64_t body_limit(const Number& max_length, const std::vector<std::string_view>& theory);

// True for a predicate name made of "pi_" or "p_" and decimal digits.
bool invented_name(std::string_view predicate);

}  // namespace marvok::invention
