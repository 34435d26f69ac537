/*
 * Produces one canonical text for a rule by renaming its variables in order of first appearance,
 * so rules that differ only in variable names give the same string. canonical_rule passes each
 * clause to rename_clause. That function parses each literal, renames its variables through maps
 * local to the clause, rebuilds the literal and appends it to a pool shared by all clauses unless
 * an equal text is already there. The pool's first literal becomes the head and the rest the body.
 * canonical_clause puts a head and body into one clause and defers to canonical_rule.
 */
#include "logic/canonical.h"

#include <utility>

#include "base/error.h"
#include "base/hash.h"
#include "logic/literal.h"
#include "logic/rule.h"
#include "logic/terms.h"

namespace marvok::logic {
namespace {

// Renames one clause's literals and appends the new texts to `pool`.
void rename_clause(const std::vector<std::string_view>& clause, std::vector<std::string>& pool,
                   FlatSet<std::string>& seen) {
  // The maps and counter live only for this call, so names restart at A in every clause; sub-lists
  // cannot be hashed here and are found by linear comparison in list_names.
  FlatMap<std::string, std::string> text_names;
  std::vector<std::pair<SubList, std::string>> list_names;
  int64_t count = 0;
  // Repeated occurrences get the same name: the literals p(X,Y) and q(Y,Z) become p(A,B) and
  // q(B,C).
  auto name_for = [&](const Arg& a) -> std::string {
    if (is_text(a)) {
      auto [it, fresh] = text_names.try_emplace(text_of(a));
      if (fresh) it->second = variable_name(count++);
      return it->second;
    }
    const SubList& l = std::get<SubList>(a);
    for (auto& [key, name] : list_names)
      if (key == l) return name;
    list_names.emplace_back(l, variable_name(count++));
    return list_names.back().second;
  };
  for (std::string_view text : clause) {
    Literal lit = read_literal(text);
    for (Arg& a : lit.args)
      if (term_kind(a) == TermKind::kVariable) a = name_for(a);
    std::string rebuilt = build_literal(lit.predicate, lit.args);
    // The seen set spans every clause, so a literal equal to an earlier one in any clause is
    // dropped.
    if (seen.insert(rebuilt).second) pool.push_back(std::move(rebuilt));
  }
}

}  // namespace

std::optional<std::string> canonical_rule(const std::vector<std::vector<std::string_view>>& hypo) {
  if (hypo.empty() || hypo[0].empty()) throw Error(ErrorKind::kIndex, "list index out of range");
  std::vector<std::string> pool;
  FlatSet<std::string> seen;
  for (const auto& clause : hypo) rename_clause(clause, pool, seen);
  // The check is against the first clause's length, so a duplicate within it gives nullopt:
  // p(X):-q(X)&q(X) pools two literals for three. Extra literals from later clauses also give
  // nullopt.
  if (pool.size() != hypo[0].size()) return std::nullopt;
  // pool[0] is the renamed head; the remaining literals form the body.
  std::vector<std::string_view> body(pool.begin() + 1, pool.end());
  return build_rule(pool[0], body);
}

std::optional<std::string> canonical_clause(std::string_view head,
                                            const std::vector<std::string_view>& body) {
  std::vector<std::string_view> clause;
  clause.reserve(body.size() + 1);
  clause.push_back(head);
  clause.insert(clause.end(), body.begin(), body.end());
  return canonical_rule({clause});
}

}  // namespace marvok::logic
