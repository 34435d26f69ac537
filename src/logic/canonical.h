// Canonical renaming of clauses.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::logic {

// Renames the variables of each clause of `hypo` (head first) to A, B, C...
// in order of first appearance and rebuilds the literals. Returns the
// RuleString of the pooled literals, or nullopt when two literals coincide.
// An empty `hypo` or first clause raises IndexError.
std::optional<std::string> canonical_rule(const std::vector<std::vector<std::string_view>>& hypo);

// The same for one clause.
std::optional<std::string> canonical_clause(std::string_view head,
                                            const std::vector<std::string_view>& body);

}  // namespace marvok::logic
