#include "invention/restructure.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error.h"
#include "base/hash.h"
#include "base/text.h"
#include "hypothesis/text_key.h"
#include "invention/split.h"
#include "logic/canonical.h"
#include "logic/literal.h"
#include "logic/rule.h"

namespace marvok::invention {
namespace {

// The AttributeError of a double-bracket argument where an upper-case test
// needs a text.
[[noreturn]] void throw_list_argument(std::string_view literal) {
  logic::throw_double_bracket(ErrorKind::kAttribute, "the upper-case test", literal);
}

// True when every argument is upper case; stops at the first that is not.
bool all_upper(const logic::ArgList& args, std::string_view literal) {
  for (const logic::Arg& a : args) {
    if (!logic::is_text(a)) throw_list_argument(literal);
    if (!text::isupper(logic::text_of(a))) return false;
  }
  return true;
}

// True when a predicate of the theory, head or body, is named like an
// invented one: renaming would then mistake it for one of them.
bool uses_invented_names(const std::vector<std::string_view>& theory) {
  for (std::string_view rule : theory) {
    logic::RuleParts parts = logic::split_rule(rule);
    if (invented_name(logic::parse_literal(parts.head).predicate)) return true;
    for (std::string_view literal : logic::body_literals(parts.body))
      if (invented_name(logic::parse_literal(literal).predicate)) return true;
  }
  return false;
}

// Phase 1: the split theory.
SplitTheory split_long_rules(const std::vector<std::string_view>& theory, int64_t limit) {
  SplitTheory split;
  InventedTable table;
  for (std::string_view rule : theory) {
    std::vector<std::string_view> body = logic::body_literals(logic::split_rule(rule).body);
    if (static_cast<int64_t>(body.size()) <= limit) {
      split.add(std::string(rule));
      continue;
    }
    // The nesting keeps `limit` literals for the last level; with none
    // left it reads past the end of the body.
    if (limit < 1) throw Error(ErrorKind::kIndex, "list index out of range");
    size_t levels = body.size() - static_cast<size_t>(limit);
    NestedBody nested;
    nested.firsts.assign(body.begin(), body.begin() + levels);
    nested.tail.assign(body.begin() + levels, body.end());
    split_nested(nested, rule, true, table, split);
  }
  return split;
}

// Phases 2 and 3: a "p_" predicate for each body literal with upper-case
// arguments that occurs more than once over the split theory, unless an
// earlier one already stands for the same canonical literal.
InventedTable invent_literals(const SplitTheory& split) {
  TextMap<size_t> where;
  std::vector<std::pair<std::string_view, int64_t>> counts;
  for (const std::string& rule : split.rules()) {
    for (std::string_view literal : logic::body_literals(logic::split_rule(rule).body)) {
      auto [it, fresh] = try_emplace_text(where, literal, counts.size());
      if (fresh)
        counts.emplace_back(literal, 1);
      else
        ++counts[it->second].second;
    }
  }
  InventedTable table;
  for (const auto& [literal, count] : counts) {
    if (count <= 1) continue;
    logic::ArgList args = logic::read_literal(literal).args;
    if (!all_upper(args, literal)) continue;
    std::string head = logic::build_literal("p_" + std::to_string(table.size()), args);
    std::vector<std::string_view> body{literal};
    std::optional<std::string> rule = logic::canonical_clause(head, body);
    if (!rule) throw_rejected(head, body);
    logic::RuleParts parts = logic::split_rule(*rule);
    std::vector<std::string_view> defined = logic::body_literals(parts.body);
    Body value(defined.begin(), defined.end());
    if (table.reuse(value) == nullptr) table.record(parts.head, std::move(value));
  }
  return table;
}

constexpr size_t kNotInvented = SIZE_MAX;

// Phase 4 for one rule: the body with every literal whose predicate some
// "p_" definition uses replaced by that predicate, and the entry behind
// each body literal (kNotInvented for a literal kept). `ok` is false, and
// both stay empty, when a body argument is not upper case.
struct Rewritten {
  std::string rule;
  std::vector<size_t> entries;
  bool ok = true;
};

Rewritten rewrite_rule(std::string_view rule, const TextMap<size_t>& by_predicate,
                       const std::vector<std::string>& names) {
  logic::RuleParts parts = logic::split_rule(rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  std::vector<logic::Literal> literals;
  literals.reserve(body.size());
  for (std::string_view literal : body) {
    literals.push_back(logic::read_literal(literal));
    for (const logic::Arg& a : literals.back().args)
      if (!logic::is_text(a)) throw_list_argument(literal);
  }
  Rewritten out;
  for (size_t i = 0; i < body.size() && out.ok; ++i) out.ok = all_upper(literals[i].args, body[i]);
  std::vector<std::string> new_body;
  if (out.ok) {
    for (size_t i = 0; i < body.size(); ++i) {
      auto it = by_predicate.find(literals[i].predicate);
      if (it == by_predicate.end()) {
        new_body.emplace_back(body[i]);
        out.entries.push_back(kNotInvented);
      } else {
        new_body.push_back(logic::build_literal(names[it->second], literals[i].args));
        out.entries.push_back(it->second);
      }
    }
  }
  out.rule = logic::build_rule(parts.head, new_body);
  return out;
}

// True when the rewritten bodies hold every sequence of `n` invented
// predicates, each exactly once over 2^n rules, and nothing else.
bool covers_every_sequence(const std::vector<Rewritten>& rewritten, size_t n) {
  if (n < 2 || n >= 63 || rewritten.size() != (size_t{1} << n)) return false;
  size_t sequences = 1;  // n to the power n, which must not pass 2^n
  for (size_t i = 0; i < n; ++i) {
    sequences *= n;
    if (sequences > rewritten.size()) return false;
  }
  TextMap<bool> seen;
  for (const Rewritten& r : rewritten) {
    if (!r.ok || r.entries.size() != n) return false;
    std::string key;
    for (size_t entry : r.entries) {
      if (entry == kNotInvented) return false;
      hypothesis::append_counted(key, std::to_string(entry));
    }
    seen.try_emplace(key, true);
  }
  return seen.size() == sequences;
}

// Phase 5: one rule over the first invented predicate, then every
// definition with that predicate as its head.
std::vector<std::string> fold(const Rewritten& first, const InventedTable& table) {
  logic::RuleParts parts = logic::split_rule(first.rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  std::string predicate = logic::parse_literal(body[0]).predicate;
  std::string second = logic::build_literal(predicate, logic::read_literal(body[1]).args);
  std::vector<std::string> rules;
  rules.push_back(logic::build_rule(parts.head, std::vector<std::string_view>{body[0], second}));
  for (const InventedTable::Entry& e : table.entries())
    rules.push_back(logic::build_rule(
        logic::build_literal(predicate, logic::read_literal(e.key).args), e.value));
  return rules;
}

}  // namespace

int64_t body_limit(const Number& max_length, const std::vector<std::string_view>& theory) {
  if (theory.empty()) return 0;
  size_t longest = 0;
  for (std::string_view rule : theory)
    longest = std::max(longest, logic::body_literals(logic::split_rule(rule).body).size());
  const int64_t none_split = static_cast<int64_t>(longest);
  switch (max_length.kind) {
    case Number::kInt:
      return std::min(max_length.integer, none_split);
    case Number::kAbove:
      return none_split;
    case Number::kBelow:
      return -1;
    case Number::kReal: {
      double d = max_length.real;
      if (std::isnan(d) || d >= static_cast<double>(longest)) return none_split;
      return d < 0 ? -1 : static_cast<int64_t>(std::floor(d));
    }
    case Number::kOther:  // the lengths it is not exceeded by, asked one by one
      for (size_t k = 0; k <= longest; ++k)
        if (compare(static_cast<int64_t>(k), Order::kGreater, max_length))
          return static_cast<int64_t>(k) - 1;
      break;
  }
  return none_split;
}

bool invented_name(std::string_view predicate) {
  std::string_view digits;
  if (predicate.substr(0, 3) == "pi_")
    digits = predicate.substr(3);
  else if (predicate.substr(0, 2) == "p_")
    digits = predicate.substr(2);
  else
    return false;
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

void restructure(const std::vector<std::string_view>& theory, int64_t limit, Restructured& out) {
  out.kind = Restructured::Kind::kInput;
  out.rules.clear();
  if (uses_invented_names(theory)) return;

  SplitTheory split = split_long_rules(theory, limit);
  InventedTable table = invent_literals(split);
  if (table.size() == 0) {
    out.kind = Restructured::Kind::kSplit;
    out.rules = split.rules();
    return;
  }

  TextMap<size_t> by_predicate;  // definition's predicate -> first entry using it
  std::vector<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    const InventedTable::Entry& e = table.entries()[i];
    names.push_back(logic::parse_literal(e.key).predicate);
    by_predicate.try_emplace(logic::parse_literal(e.value[0]).predicate, i);
  }
  std::vector<Rewritten> rewritten;
  for (std::string_view rule : theory) {
    rewritten.push_back(rewrite_rule(rule, by_predicate, names));
    if (!rewritten.back().ok) ++out.notices;
  }

  if (!covers_every_sequence(rewritten, table.size())) return;
  std::vector<std::string> folded = fold(rewritten[0], table);
  if (theory.size() < folded.size()) return;
  out.kind = Restructured::Kind::kFolded;
  out.rules = std::move(folded);
}

}  // namespace marvok::invention
