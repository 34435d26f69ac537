#include "selection/fold.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "logic/canonical.h"
#include "logic/literal.h"
#include "logic/rule.h"

namespace marvok::selection {

void Folder::add_new(std::string text) {
  if (texts_.count(text)) return;
  texts_.insert(text);
  out_.push_back({-1, std::move(text)});
}

std::vector<size_t> shortest_first(const std::vector<int64_t>& lengths) {
  std::vector<size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return lengths[x] < lengths[y]; });
  return order;
}

void Folder::add(std::string_view rule, long source) {
  logic::RuleParts parts = logic::split_rule(rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  if (body.size() <= 1) {
    std::string text(rule);
    texts_.insert(text);
    out_.push_back({source, std::move(text)});
    return;
  }
  std::vector<std::string> predicates;
  predicates.reserve(body.size());
  for (std::string_view lit : body) predicates.push_back(logic::parse_literal(lit).predicate);
  if (std::any_of(predicates.begin(), predicates.end(),
                  [&](const std::string& p) { return p != predicates[0]; }))
    return;

  // Arguments of the later literals that occur an odd number of times,
  // each at the place of its last occurrence.
  logic::ArgList var;
  for (size_t k = 1; k < body.size(); ++k) {
    for (logic::Arg& a : logic::read_literal(body[k]).args) {
      auto it = std::find(var.begin(), var.end(), a);
      if (it != var.end())
        var.erase(it);
      else
        var.push_back(std::move(a));
    }
  }
  std::string new_predicate = logic::build_literal(logic::parse_literal(parts.head).predicate, var);
  std::optional<std::string> new_rule =
      logic::canonical_clause(parts.head, {body[0], new_predicate});
  std::string new_pi_body =
      logic::build_literal(predicates[0], logic::read_literal(new_predicate).args);
  std::optional<std::string> new_pi = logic::canonical_clause(new_predicate, {new_pi_body});
  // Every argument cancelled out: the clauses would be built on a literal
  // without arguments, which no evaluation can use. Nothing to fold.
  if (var.empty()) return;
  if (new_rule) add_new(std::move(*new_rule));
  if (new_pi) add_new(std::move(*new_pi));
}

}  // namespace marvok::selection
