// Candidate literal pruning: per body position, drop the literals that
// match an earlier kept one and rewrite later positions through the pairs
// of those matches.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "hypothesis/literal_table.h"
#include "logic/match.h"

namespace marvok::hypothesis {

struct IdSpan {
  const uint32_t* data = nullptr;
  size_t size = 0;
  const uint32_t* begin() const { return data; }
  const uint32_t* end() const { return data + size; }
};

// Literal matching on parsed literals, as logic::match_literals gives it for
// their texts.
std::optional<logic::Substitution> match_parsed(LiteralTable& table, uint32_t a, uint32_t b);

// The pruned position lists. The first position keeps its literal ids;
// later positions hold rebuilt literals, added to `table`; a later position
// that comes out empty is left out.
std::vector<std::vector<uint32_t>> prune_positions(LiteralTable& table,
                                                   const std::vector<IdSpan>& positions);

}  // namespace marvok::hypothesis
