// Positional matching of two literals into a Substitution.
#pragma once
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "logic/literal.h"

namespace marvok::logic {

// One entry per argument position: (key, value).
using Substitution = std::vector<std::pair<Arg, Arg>>;

// nullopt when the literals do not match ("false"). A double-bracket
// argument where a text is required raises TypeError naming the literal.
std::optional<Substitution> match_literals(std::string_view a, std::string_view b);

// The argument part of match_literals, for literals already parsed whose
// predicates are equal: nullopt when the arities differ or the arguments
// do not match. `a` and `b` are the literal texts named (without blanks)
// in the TypeError.
std::optional<Substitution> match_args(const ArgList& left, const ArgList& right,
                                       std::string_view a, std::string_view b);

}  // namespace marvok::logic
