#include "hypothesis/shapes.h"

#include <algorithm>

#include "base/interrupt.h"
#include "hypothesis/arity.h"
#include "hypothesis/literal_table.h"
#include "hypothesis/text_key.h"
#include "logic/rule.h"

namespace marvok::hypothesis {

bool LocalShapeTrack::contains(const std::vector<std::string_view>& key) {
  return keys_.count(tuple_key(key)) > 0;
}

void LocalShapeTrack::add(const std::vector<std::string_view>& key) {
  keys_.insert(tuple_key(key));
}

std::vector<std::string> clause_shapes(const std::vector<std::string_view>& clause,
                                       std::string_view head, const logic::Constants& constants,
                                       const std::vector<int64_t>& lengths, ShapeTrack& track) {
  LiteralTable table(constants);
  uint32_t head_id = table.add(head);
  const logic::ArgList head_args = table.parse(head_id).args;
  const std::string shape_head = logic::build_literal("A", head_args);
  std::vector<uint32_t> ids;
  ids.reserve(clause.size());
  for (std::string_view text : clause) ids.push_back(table.add(text));

  std::vector<std::string> out;
  FlatSet<std::string> made;
  std::vector<size_t> pick;
  std::vector<std::string_view> key;
  std::vector<uint32_t> bound;

  // The link test on the literals of `pick`, in order.
  auto linked = [&]() {
    const LiteralInfo& h = table.parse(head_id);
    if (h.link_error) throw_link_error(table.text(head_id));
    bound.assign(table.variables().size(), 0);
    for (uint32_t v : h.link_vars) bound[v] = 1;
    for (size_t i : pick) {
      const LiteralInfo& info = table.parse(ids[i]);
      if (info.link_error) throw_link_error(table.text(ids[i]));
      if (bound.size() < table.variables().size()) bound.resize(table.variables().size(), 0);
      bool shared = false;
      for (uint32_t v : info.link_vars)
        if (bound[v]) {
          shared = true;
          break;
        }
      if (!shared) return false;
      for (uint32_t v : info.link_vars) bound[v] = 1;
    }
    return true;
  };

  auto visit = [&]() {
    key.clear();
    for (size_t i : pick) key.push_back(table.predicates().text(table.predicate(ids[i])));
    std::sort(key.begin(), key.end());
    if (track.contains(key)) return;
    if (!linked()) return;
    int64_t counter = static_cast<int64_t>(head_args.size());
    std::vector<std::string> body;
    body.reserve(pick.size());
    for (size_t k = 0; k < pick.size(); ++k) {
      logic::ArgList vars;
      size_t arity = table.parse(ids[pick[k]]).args.size();
      for (size_t a = 0; a < arity; ++a) vars.emplace_back(logic::variable_name(counter++));
      body.push_back(logic::build_literal(logic::variable_name(static_cast<int64_t>(k) + 1), vars));
    }
    std::string shape = logic::build_rule(shape_head, body);
    track.add(key);
    if (made.insert(shape).second) out.push_back(std::move(shape));
  };

  const size_t n = ids.size();
  interrupt::Ticker ticker;
  for (int64_t length : lengths) {
    if (length < 0 || static_cast<uint64_t>(length) > n) continue;
    size_t l = static_cast<size_t>(length);
    pick.resize(l);
    for (size_t i = 0; i < l; ++i) pick[i] = i;
    while (true) {
      ticker.tick();
      visit();
      // Next combination in lexicographic order of positions.
      size_t i = l;
      while (i > 0 && pick[i - 1] == n - l + i - 1) --i;
      if (i == 0) break;
      ++pick[i - 1];
      for (size_t j = i; j < l; ++j) pick[j] = pick[j - 1] + 1;
    }
  }
  return out;
}

std::vector<int64_t> body_lengths(int64_t max_literals, bool exact, size_t longest) {
  if (exact) return {max_literals};
  std::vector<int64_t> out;
  for (int64_t l = 1; l <= max_literals && static_cast<size_t>(l) <= longest; ++l) out.push_back(l);
  return out;
}

std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact) {
  size_t longest = 0;
  for (auto& clause : clauses) {
    if (clause.size() > 50) {
      std::vector<std::string_view> reduced;
      for (size_t k : first_of_each_predicate(clause)) reduced.push_back(clause[k]);
      clause = std::move(reduced);
    }
    longest = std::max(longest, clause.size());
  }
  const std::vector<int64_t> lengths = body_lengths(max_literals, exact, longest);
  LocalShapeTrack track;
  std::vector<std::string> shapes;
  FlatSet<std::string> made;
  for (const auto& clause : clauses)
    for (std::string& s : clause_shapes(clause, head, constants, lengths, track))
      if (made.insert(s).second) shapes.push_back(std::move(s));
  return shapes;
}

}  // namespace marvok::hypothesis
