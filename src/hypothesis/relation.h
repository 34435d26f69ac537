// The predicate relation: ordered pairs of predicates that may stand next
// to each other in a candidate rule.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logic/terms.h"

namespace marvok::hypothesis {

using PredicatePair = std::pair<std::string, std::string>;

// The relation of the sampled bottom clauses, in order of discovery, under
// the head literal `head` (the HeadTemplate of the first sampled example).
// A bottom-clause literal with a double-bracket argument raises ValueError.
std::vector<PredicatePair> predicate_relation(
    std::string_view head, const std::vector<std::vector<std::string_view>>& clauses,
    const logic::Constants& constants, bool set_chain);

}  // namespace marvok::hypothesis
