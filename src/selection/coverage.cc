/*
 * Turns per-example rule lists into per-rule coverage and checks count thresholds. invert works on
 * lists held in memory: it deduplicates each list in place, then fills a flat offset/positions
 * layout with a counting pass and a placement pass. each_cover applies the same per-example
 * deduplication while reading lists from a RuleListStore; tally and covered_positions are built on
 * it. A stamp array indexed by rule id holds the last list or example index that kept the rule, so
 * it never needs clearing. CountBound turns a caller's Number into a comparison that passes()
 * applies to a count.
 */
#include "selection/coverage.h"

#include "base/error.h"
#include "base/interrupt.h"

namespace marvok::selection {

bool CountBound::passes(size_t count) const {
  switch (kind) {
    case kAbove:
      return !at_least;  // the bound exceeds every count
    case kBelow:
      // A bound below every count makes count >= bound always true and count <= bound never true.
      return at_least;
    case kInt: {
      long long c = static_cast<long long>(count);
      return at_least ? c >= integer : c <= integer;
    }
    case kFloat: {
      double c = static_cast<double>(count);  // exact: counts stay below 2**53
      return at_least ? c >= real : c <= real;
    }
    case kOther:
      // The host's comparison decides, using the order that matches at_least.
      return compare(static_cast<int64_t>(count),
                     at_least ? Order::kGreaterEqual : Order::kLessEqual, other);
  }
  return false;
}

CountBound CountBound::of(const Number& bound, bool at_least) {
  // b starts as kInt, so the kInt case only needs the value.
  CountBound b;
  b.at_least = at_least;
  switch (bound.kind) {
    case Number::kInt:
      b.integer = bound.integer;
      break;
    case Number::kAbove:
      b.kind = kAbove;
      break;
    case Number::kBelow:
      b.kind = kBelow;
      break;
    case Number::kReal:
      b.kind = kFloat;
      b.real = bound.real;
      break;
    case Number::kOther:
      b.kind = kOther;
      b.other = bound;
      break;
  }
  return b;
}

Coverage invert(ExampleRules& rules, size_t n) {
  // Positions are stored as uint32_t, so the number of examples must stay below UINT32_MAX.
  if (rules.example_list.size() >= UINT32_MAX) throw Error(ErrorKind::kValue, "too many examples");
  // Keep each rule once per list, in order, and drop uncounted rules.
  std::vector<uint32_t> stamp(n, UINT32_MAX);
  interrupt::Ticker ticker;
  for (size_t l = 0; l < rules.lists.size(); ++l) {
    ticker.tick();
    std::vector<uint32_t>& ids = rules.lists[l];
    size_t w = 0;
    for (uint32_t id : ids) {
      if (id == ExampleRules::kNoRule) continue;
      if (id >= n) throw Error(ErrorKind::kIndex, "rule id out of range");
      // Compacts through the write index w, e.g. [3, 5, 3, kNoRule] becomes [3, 5].
      if (stamp[id] == l) continue;
      stamp[id] = static_cast<uint32_t>(l);
      ids[w++] = id;
    }
    ids.resize(w);
  }
  Coverage cov;
  cov.offset.assign(n + 1, 0);
  for (uint32_t l : rules.example_list)
    for (uint32_t id : rules.lists[l]) ++cov.offset[id + 1];
  // The prefix sum turns counts into start offsets, e.g. counts 2, 0, 1 give offsets 0, 2, 2, 3.
  for (size_t r = 0; r < n; ++r) cov.offset[r + 1] += cov.offset[r];
  cov.positions.resize(cov.offset[n]);
  // fill[r] is the next free slot in rule r's range; visiting examples in ascending i keeps every
  // range ascending.
  std::vector<size_t> fill(cov.offset.begin(), cov.offset.end() - 1);
  for (size_t i = 0; i < rules.example_list.size(); ++i)
    for (uint32_t id : rules.lists[rules.example_list[i]])
      cov.positions[fill[id]++] = static_cast<uint32_t>(i);
  return cov;
}

namespace {

// Calls f(position, rule) for every rule of every example's list, each
// rule once per example, in example order; rule ids must be below n.
template <class F>
void each_cover(const RuleListStore& store, std::span<const uint32_t> lists, size_t n, F&& f) {
  if (lists.size() >= UINT32_MAX) throw Error(ErrorKind::kValue, "too many examples");
  std::vector<uint32_t> stamp(n, UINT32_MAX);
  interrupt::Ticker ticker;
  for (size_t i = 0; i < lists.size(); ++i) {
    ticker.tick();
    if (lists[i] >= store.size()) throw Error(ErrorKind::kIndex, "rule list out of range");
    store.each(lists[i], [&](uint32_t id) {
      if (id >= n) throw Error(ErrorKind::kIndex, "rule id out of range");
      // The stamp holds the example index, so a rule listed twice in one example's list is
      // reported once for it.
      if (stamp[id] == i) return;
      stamp[id] = static_cast<uint32_t>(i);
      f(static_cast<uint32_t>(i), id);
    });
  }
}

}  // namespace

Tally tally(const RuleListStore& store, std::span<const uint32_t> lists, size_t n) {
  Tally t;
  t.count.assign(n, 0);
  each_cover(store, lists, n, [&](uint32_t, uint32_t id) {
    // The post-increment tests the old count, so a rule enters first_seen exactly when its count
    // leaves zero.
    if (t.count[id]++ == 0) t.first_seen.push_back(id);
  });
  return t;
}

PositionLists covered_positions(const RuleListStore& store, std::span<const uint32_t> lists,
                                const std::vector<uint32_t>& slot, size_t chosen) {
  PositionLists out;
  out.offset.assign(chosen + 1, 0);
  // With nothing chosen, no list is read; the result is one zero offset and no values.
  if (chosen == 0) return out;
  each_cover(store, lists, slot.size(), [&](uint32_t, uint32_t id) {
    // The first pass only counts per chosen slot, so space is allocated for chosen rules alone.
    if (slot[id] != ExampleRules::kNoRule) ++out.offset[slot[id] + 1];
  });
  for (size_t c = 0; c < chosen; ++c) out.offset[c + 1] += out.offset[c];
  out.values.resize(out.offset[chosen]);
  std::vector<size_t> fill(out.offset.begin(), out.offset.end() - 1);
  // The second pass reads the store again and must meet the same lists in the same order, so that
  // the fills match the counts.
  each_cover(store, lists, slot.size(), [&](uint32_t i, uint32_t id) {
    if (slot[id] != ExampleRules::kNoRule) out.values[fill[slot[id]]++] = i;
  });
  return out;
}

}  // namespace marvok::selection
