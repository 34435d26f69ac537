// Chain ordering lives with theory selection (selection/chain.h); these
// names keep it reachable from the hypothesis area.
#pragma once
#include "selection/chain.h"

namespace marvok::hypothesis {

using selection::chain_order;
using selection::ChainPasses;

}  // namespace marvok::hypothesis
