// Agreement of two Substitutions: every key that both bind is bound, in
// each, to the same list of values.
#pragma once
#include "logic/match.h"

namespace marvok::abduction {

// True when, for every key bound in both `a` and `b`, the values bound to
// it in `a` (in order, repeats counted) equal those bound to it in `b`.
bool agree(const logic::Substitution& a, const logic::Substitution& b);

}  // namespace marvok::abduction
