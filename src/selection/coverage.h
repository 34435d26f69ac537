// Rule coverage: inverting per-example rule lists into per-rule example
// positions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/number.h"
#include "selection/greedy.h"
#include "selection/rule_lists.h"

namespace marvok::selection {

// The rule lists of the examples of one side. Rules are numbered 0..n-1 by
// the caller; an id of kNoRule stands for a rule that is not counted.
// Examples that share one list refer to it by the same index, so each
// distinct list is held (and deduplicated) once.
struct ExampleRules {
  static constexpr uint32_t kNoRule = UINT32_MAX;
  std::vector<std::vector<uint32_t>> lists;  // rule ids, duplicates allowed
  std::vector<uint32_t> example_list;        // per example: index into lists
};

// Per rule, the ascending positions of the examples whose list holds it,
// each position once, laid out flat: rule r covers
// positions[offset[r] .. offset[r+1]).
struct Coverage {
  std::vector<size_t> offset;  // n + 1 entries
  std::vector<uint32_t> positions;
  size_t count(size_t rule) const { return offset[rule + 1] - offset[rule]; }
};

// A threshold on a rule's count of covered examples, for a bound that is
// a machine integer (or beyond it, above or below every count), a float,
// or another value that the host compares: count >= bound when
// `at_least`, else count <= bound.
struct CountBound {
  enum Kind { kInt, kAbove, kBelow, kFloat, kOther } kind = kInt;
  long long integer = 0;
  double real = 0;
  bool at_least = true;
  Number other;  // kOther: the caller's bound
  bool passes(size_t count) const;
  // The threshold of a caller's bound.
  static CountBound of(const Number& bound, bool at_least);
};

// One pass over the examples: cost grows with the total coverage. The
// lists of `rules` are deduplicated in place. Ids must be < n or kNoRule.
Coverage invert(ExampleRules& rules, size_t n);

// The coverage of one side of a run read from its stored lists: `lists`
// holds, per example in table order, the number of its list in `store`.
// Per rule id below n, the number of examples whose list holds it (each
// example once), and the rules met in the order of their first
// appearance, reading the lists in example order and each list in order.
struct Tally {
  std::vector<uint32_t> count;
  std::vector<uint32_t> first_seen;
};
Tally tally(const RuleListStore& store, std::span<const uint32_t> lists, size_t n);

// The ascending positions (in `lists`) of the examples whose list holds
// each chosen rule: slot[r] is rule r's place among the `chosen`, or
// ExampleRules::kNoRule for a rule not chosen (every rule id below
// slot.size()). Only the chosen rules' positions are ever held.
PositionLists covered_positions(const RuleListStore& store, std::span<const uint32_t> lists,
                                const std::vector<uint32_t>& slot, size_t chosen);

}  // namespace marvok::selection
