/*
 * Grounds a literal by enumerating each combination of one value per argument, the last argument
 * fastest. collect gives an argument's candidate values from the Bindings, each_combination walks
 * an index vector, and fact_text builds predicate(v1,...,vn). ground lists every grounded text;
 * ground_counted first folds repeated values and adds each distinct text to FactCounts once, with
 * its count. split_abducibles removes the abducible body literals and records each rule's first
 * one.
 */
#include "abduction/grounding.h"

#include "logic/literal.h"
#include "logic/match.h"
#include "logic/rule.h"

namespace marvok::abduction {
namespace {

// One argument's values: each distinct value once, in order of first
// occurrence, with its number of occurrences.
struct Choices {
  std::vector<std::string_view> values;
  std::vector<int64_t> times;
};

// The values bound to argument `i`, or the argument itself.
void collect(const GroundTemplate& literal, size_t i, const Bindings& bindings,
             std::vector<std::string_view>& out) {
  out.clear();
  if (literal.bindable[i])
    for (const auto& [key, value] : bindings)
      if (key == literal.args[i]) out.push_back(value);
  // An argument that nothing binds, or that is not text, grounds to itself, so every argument has
  // at least one value.
  if (out.empty()) out.push_back(literal.args[i]);
}

// Calls `emit(choice of each argument)` for every combination, the last
// argument fastest.
template <class Emit>
void each_combination(const std::vector<size_t>& sizes, Emit&& emit) {
  for (size_t n : sizes)
    if (n == 0) return;
  std::vector<size_t> at(sizes.size(), 0);
  for (;;) {
    emit(at);
    size_t k = sizes.size();
    while (k > 0) {
      --k;
      // Carry: with sizes {2,3} the emits run (0,0),(0,1),(0,2),(1,0),(1,1),(1,2), and the carry
      // out of index 0 ends the walk after six.
      if (++at[k] < sizes[k]) break;
      at[k] = 0;
      if (k == 0) return;
    }
    // With no arguments the single empty combination has been emitted; without this return the
    // loop would emit it forever.
    if (sizes.empty()) return;
  }
}

std::string fact_text(const GroundTemplate& literal,
                      const std::vector<std::vector<std::string_view>>& values,
                      const std::vector<size_t>& at) {
  std::string out = literal.predicate;
  out += '(';
  for (size_t k = 0; k < at.size(); ++k) {
    if (k) out += ',';
    out += values[k][at[k]];
  }
  out += ')';
  return out;
}

}  // namespace

AbducibleSplit split_abducibles(const std::vector<std::string_view>& rules,
                                const Abducible& abducible) {
  AbducibleSplit out;
  for (std::string_view rule : rules) {
    logic::RuleParts parts = logic::split_rule(rule);
    std::vector<std::string_view> kept;
    size_t own = kNoLiteral;
    for (std::string_view literal : logic::body_literals(parts.body)) {
      if (abducible.contains(logic::parse_literal(literal).predicate)) {
        // Index into out.removed of this rule's first abducible literal; later ones are removed
        // too but not recorded as its own.
        if (own == kNoLiteral) own = out.removed.size();
        out.removed.emplace_back(literal);
      } else {
        kept.push_back(literal);
      }
    }
    out.rules.push_back(logic::build_rule(parts.head, kept));
    out.own.push_back(own);
  }
  return out;
}

GroundTemplate ground_template(std::string_view literal) {
  logic::Literal read = logic::read_literal(logic::without_blanks(literal));
  GroundTemplate out;
  out.predicate = std::move(read.predicate);
  for (const logic::Arg& a : read.args) {
    out.args.push_back(logic::arg_text(a));
    out.bindable.push_back(logic::is_text(a));
  }
  return out;
}

void FactCounts::add(std::string_view fact, int64_t times) {
  // A new fact maps to its index in items_, which keeps first-derivation order; a repeat only adds
  // to its count.
  auto [it, fresh] = try_emplace_text(where_, fact, items_.size());
  if (fresh)
    items_.emplace_back(std::string(fact), times);
  else
    items_[it->second].second += times;
}

void ground(std::string_view literal, const Bindings& bindings, std::vector<std::string>& out) {
  GroundTemplate t = ground_template(literal);
  std::vector<std::vector<std::string_view>> values(t.args.size());
  std::vector<size_t> sizes;
  for (size_t i = 0; i < t.args.size(); ++i) {
    collect(t, i, bindings, values[i]);
    sizes.push_back(values[i].size());
  }
  each_combination(sizes,
                   [&](const std::vector<size_t>& at) { out.push_back(fact_text(t, values, at)); });
}

void ground_counted(const GroundTemplate& literal, const Bindings& bindings, FactCounts& facts) {
  std::vector<std::string_view> all;
  std::vector<Choices> choices(literal.args.size());
  std::vector<std::vector<std::string_view>> values(literal.args.size());
  std::vector<size_t> sizes;
  for (size_t i = 0; i < literal.args.size(); ++i) {
    collect(literal, i, bindings, all);
    Choices& c = choices[i];
    for (std::string_view v : all) {
      size_t k = 0;
      while (k < c.values.size() && c.values[k] != v) ++k;
      if (k == c.values.size()) {
        c.values.push_back(v);
        c.times.push_back(0);
      }
      // Values are folded by linear search, so an argument bound to x, x, y gets values {x, y}
      // with times {2, 1}.
      ++c.times[k];
    }
    values[i] = c.values;
    sizes.push_back(c.values.size());
  }
  each_combination(sizes, [&](const std::vector<size_t>& at) {
    int64_t times = 1;
    // A combination's count is the product of its values' occurrences: with the second argument
    // bound to z once, p(x,z) gets 2 and p(y,z) gets 1, just as ground would list p(x,z) twice.
    for (size_t k = 0; k < at.size(); ++k) times *= choices[k].times[at[k]];
    facts.add(fact_text(literal, values, at), times);
  });
}

}  // namespace marvok::abduction
