/*
 * Splits long rule bodies into chains of "pi_" invented predicates and keeps the table of invented
 * definitions. The table is keyed by head, and text entries are also indexed by sorted body
 * content, so a new definition whose body reorders a recorded one reuses that predicate.
 * split_nested walks a NestedBody from the top, adding a link rule head :- first, invented per
 * level and leaving the last level to finish_last. SplitTheory keeps the added rules in order and
 * drops repeats.
 */
#include "invention/split.h"

#include <algorithm>

#include "base/error.h"
#include "hypothesis/text_key.h"
#include "logic/canonical.h"
#include "logic/literal.h"
#include "logic/rule.h"

namespace marvok::invention {
namespace {

// The key under which a value is indexed: its texts sorted, so that every
// ordering of one body has the same key.
std::string content_key(const Body& value) {
  std::vector<std::string_view> sorted(value.begin(), value.end());
  std::sort(sorted.begin(), sorted.end());
  return hypothesis::tuple_key(sorted);
}

// The first index sequence, in permutation order, that reorders `body` into
// `value`; false when `value` is no ordering of `body`.
bool first_ordering(const Body& body, const Body& value, std::vector<size_t>& out) {
  if (value.size() != body.size()) return false;
  std::vector<char> used(body.size(), 0);
  out.clear();
  for (const std::string& text : value) {
    size_t i = 0;
    while (i < body.size() && (used[i] || body[i] != text)) ++i;
    if (i == body.size()) return false;
    used[i] = 1;
    out.push_back(i);
  }
  return true;
}

// table[head of rule] = its body literals.
void record_rule(InventedTable& table, std::string_view rule) {
  logic::RuleParts parts = logic::split_rule(rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  table.record(parts.head, Body(body.begin(), body.end()));
}

// The canonical form of head :- body, or the AttributeError of a rejection.
std::string canonical_or_throw(std::string_view head, const std::vector<std::string_view>& body) {
  std::optional<std::string> rule = logic::canonical_clause(head, body);
  if (!rule) throw_rejected(head, body);
  return std::move(*rule);
}

// The deepest level: its definition rule, reusing a recorded predicate
// whose body is an ordering of the new definition's body.
SplitPair finish_last(std::string_view head, std::string_view first, const std::string& invented,
                      const std::vector<std::string_view>& tail, InventedTable& table,
                      SplitTheory& theory) {
  std::string definition = canonical_or_throw(invented, tail);
  std::vector<std::string_view> defined = logic::body_literals(logic::split_rule(definition).body);
  Body body(defined.begin(), defined.end());
  std::string link;
  // On reuse the table stays as it is, and the definition is rebuilt under the reused head so that
  // it agrees with the link naming that head.
  if (const std::string* reused = table.reuse(body)) {
    std::string key = *reused;
    link = logic::build_rule(head, std::vector<std::string_view>{first, key});
    definition = canonical_or_throw(key, tail);
  } else {
    link = logic::build_rule(head, std::vector<std::string_view>{first, invented});
    table.record(invented, std::move(body));
  }
  theory.add(link);
  theory.add(definition);
  return {std::move(link), std::move(definition)};
}

}  // namespace

void InventedTable::load(std::string key, Body value) {
  size_t pos = entries_.size();
  // A repeated key keeps its first position in positions_, yet the new entry is still appended and
  // indexed.
  positions_.try_emplace(key, pos);
  entries_.push_back({std::move(key), std::move(value), true, true, false});
  index(pos);
}

void InventedTable::add_foreign(std::string key, bool text_key) {
  // A non-text key gets an entry that cannot be found by key, and with no text value it is never
  // indexed, so reuse never returns it.
  if (text_key) positions_.try_emplace(key, entries_.size());
  entries_.push_back({std::move(key), Body(), text_key, false, false});
}

void InventedTable::record(std::string_view key, Body value) {
  // An existing key keeps its position; unindex runs before the value changes because the old
  // value's content key finds the list it sits in.
  auto it = positions_.find(key);
  if (it == positions_.end()) {
    size_t pos = entries_.size();
    positions_.emplace(std::string(key), pos);
    entries_.push_back({std::string(key), std::move(value), true, true, true});
    index(pos);
    return;
  }
  size_t pos = it->second;
  unindex(pos);
  Entry& e = entries_[pos];
  e.value = std::move(value);
  e.text_value = true;
  e.written = true;
  index(pos);
}

void InventedTable::index(size_t pos) {
  const Entry& e = entries_[pos];
  if (!e.text_key || !e.text_value) return;
  std::vector<size_t>& list = by_content_[content_key(e.value)];
  // Positions stay ascending in each list, so reuse sees entries in recording order.
  list.insert(std::lower_bound(list.begin(), list.end(), pos), pos);
}

void InventedTable::unindex(size_t pos) {
  const Entry& e = entries_[pos];
  if (!e.text_key || !e.text_value) return;
  auto it = by_content_.find(content_key(e.value));
  if (it == by_content_.end()) return;
  std::vector<size_t>& list = it->second;
  auto at = std::lower_bound(list.begin(), list.end(), pos);
  // Only removes pos when it is present; a missing list or position leaves the index unchanged.
  if (at != list.end() && *at == pos) list.erase(at);
}

const std::string* InventedTable::reuse(const Body& body) const {
  auto it = by_content_.find(content_key(body));
  if (it == by_content_.end()) return nullptr;
  const std::string* best = nullptr;
  std::vector<size_t> best_order, order;
  for (size_t pos : it->second) {
    if (!first_ordering(body, entries_[pos].value, order)) continue;
    // The strict comparison keeps the earliest recorded entry among those with the same smallest
    // ordering.
    if (best == nullptr || order < best_order) {
      best = &entries_[pos].key;
      best_order.swap(order);
    }
  }
  return best;
}

bool SplitTheory::add(std::string rule) {
  // A repeated rule is not added again and returns false; rules keep the order of their first add.
  if (present_.contains(rule)) return false;
  present_.emplace(rule, true);
  rules_.push_back(std::move(rule));
  return true;
}

SplitPair split_nested(const NestedBody& body, std::string_view meta, bool top,
                       InventedTable& table, SplitTheory& theory) {
  const size_t depth = body.firsts.size();
  if (depth == 0) throw Error(ErrorKind::kIndex, "a nested body needs a first literal");
  std::string head(logic::split_rule(meta).head);
  bool top_level = top;
  for (size_t level = 0;; ++level) {
    std::string_view first = body.firsts[level];
    const bool last = level + 1 == depth;
    // With no tail literal, the last level has no follower to name its invented predicate.
    if (last && body.tail.empty()) throw Error(ErrorKind::kIndex, "list index out of range");
    std::string_view follower = last ? body.tail[0] : body.firsts[level + 1];
    // Levels below the top count one past the table size: with an empty table and depth 2, the top
    // level names pi_0 and the last level pi_1.
    size_t number = table.size() + (top_level ? 0 : 1);
    std::string invented =
        logic::build_literal("pi_" + std::to_string(number), logic::read_literal(follower).args);
    if (last) {
      SplitPair pair = finish_last(head, first, invented, body.tail, table, theory);
      // Every level above passes the pair up and records it on the way;
      // recording the same two rules again changes nothing.
      if (depth > 1) {
        record_rule(table, pair.link);
        record_rule(table, pair.definition);
      }
      return pair;
    }
    std::string link = logic::build_rule(head, std::vector<std::string_view>{first, invented});
    // Only the top-level link goes in as built; deeper links are put into canonical form and
    // recorded in the table under their invented head.
    if (top_level) {
      theory.add(std::move(link));
    } else {
      logic::RuleParts parts = logic::split_rule(link);
      std::string canonical = canonical_or_throw(parts.head, logic::body_literals(parts.body));
      theory.add(canonical);
      record_rule(table, canonical);
    }
    // The next level defines the invented predicate, so its head becomes the link head there.
    head = std::string(logic::split_rule(invented).head);
    top_level = false;
  }
}

void throw_rejected(std::string_view head, const std::vector<std::string_view>& body) {
  throw Error(ErrorKind::kAttribute,
              "canonical renaming rejected " + logic::build_rule(head, body) +
                  ": two of its literals are equal after renaming, so there is no rule to read");
}

}  // namespace marvok::invention
