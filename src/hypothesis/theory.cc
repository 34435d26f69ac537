#include "hypothesis/theory.h"

#include <algorithm>

#include "hypothesis/text_key.h"
#include "logic/rule.h"

namespace marvok::hypothesis {

std::string PairSet::encode(std::string_view a, std::string_view b) {
  std::string out;
  append_counted(out, a);
  out.append(b);
  return out;
}

void PairSet::add(std::string_view a, std::string_view b) { pairs_.insert(encode(a, b)); }

bool PairSet::holds(std::string_view a, std::string_view b) const {
  return pairs_.count(encode(a, b)) > 0;
}

void read_meta_rule(std::string_view rule, const std::function<void(logic::ArgList)>& each) {
  std::string text;
  for (char ch : rule)
    if (ch != ' ') text += ch;
  for (std::string_view lit : logic::body_literals(logic::split_rule(text).body))
    each(logic::read_literal(lit).args);
}

TheoryBuilder::TheoryBuilder(std::string_view hd, const PairTest& relation, DistinctMode distinct)
    : hd_(hd), head_predicate_(literal_predicate(hd)), relation_(relation), distinct_(distinct) {}

bool TheoryBuilder::related(std::string_view x, std::string_view y) const {
  return relation_.holds(x, y) || relation_.holds(y, x);
}

// Whether `id` may stand at `depth` after the names picked before it: not
// one of them under `distinct`, and related to the last of them.
bool TheoryBuilder::may_follow(size_t depth, uint32_t id) const {
  if (depth == 0) return true;
  if (distinct_.truthy &&
      std::find(pick_.begin(), pick_.begin() + depth, id) != pick_.begin() + depth)
    return false;
  return related(names_.text(pick_[depth - 1]), names_.text(id));
}

void TheoryBuilder::add(const std::vector<logic::ArgList>& body_args,
                        const std::vector<std::vector<std::string_view>>& positions) {
  args_ = &body_args;
  positions_.assign(positions.size(), {});
  for (size_t k = 0; k < positions.size(); ++k) {
    for (std::string_view name : positions[k]) {
      uint32_t id = names_.intern(name);
      if (id == clause_.size()) clause_.push_back(literal_predicate(name));
      if (k == 0 && !related(head_predicate_, clause_[id])) continue;
      positions_[k].push_back(id);
    }
  }
  const size_t n = positions_.size();
  pick_.assign(n, 0);
  bool combinations = false;
  if (distinct_.equals_true) {
    combinations = true;
    for (size_t k = 1; k < n; ++k)
      if (positions_[k] != positions_[0]) combinations = false;
  }
  if (n == 0) return;
  if (combinations)
    combine(0, 0);
  else
    walk(0);
}

// The product of the position lists, last position fastest. A prefix whose
// last two names are unrelated, or that repeats a name under `distinct`,
// is skipped with all its extensions: every ordering it starts is skipped.
void TheoryBuilder::walk(size_t depth) {
  for (uint32_t id : positions_[depth]) {
    ticker_.tick();
    if (!may_follow(depth, id)) continue;
    pick_[depth] = id;
    if (depth + 1 == positions_.size())
      accept();
    else
      walk(depth + 1);
  }
}

// The combinations of the one position list, taken n at a time.
void TheoryBuilder::combine(size_t depth, size_t from) {
  const std::vector<uint32_t>& list = positions_[0];
  const size_t n = positions_.size();
  for (size_t i = from; i + (n - depth) <= list.size(); ++i) {
    ticker_.tick();
    uint32_t id = list[i];
    if (!may_follow(depth, id)) continue;
    pick_[depth] = id;
    if (depth + 1 == n)
      accept();
    else
      combine(depth + 1, i + 1);
  }
}

void TheoryBuilder::accept() {
  std::vector<std::string_view> key;
  key.reserve(pick_.size());
  for (uint32_t id : pick_) key.push_back(clause_[id]);
  std::sort(key.begin(), key.end());
  std::string encoded = tuple_key(key);
  if (track_.count(encoded)) return;
  std::vector<std::string> body;
  body.reserve(pick_.size());
  for (size_t k = 0; k < pick_.size(); ++k)
    body.push_back(logic::build_literal(names_.text(pick_[k]), (*args_)[k]));
  std::string rule = logic::build_rule(hd_, body);
  track_.insert(std::move(encoded));
  if (made_.insert(rule).second) theory_.push_back(std::move(rule));
}

}  // namespace marvok::hypothesis
