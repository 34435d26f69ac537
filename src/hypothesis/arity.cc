/*
 * Picks the first literal of each group in a bottom clause, either by adjacent runs of equal text
 * before "(" or by first sighting of each predicate. Also keeps predicate arities in first-seen
 * order.
 */
#include "hypothesis/arity.h"

#include "base/hash.h"
#include "hypothesis/literal_table.h"
#include "logic/literal.h"

namespace marvok::hypothesis {
namespace {

std::string_view group_key(std::string_view literal) {
  size_t open = literal.find('(');
  return open == std::string_view::npos ? literal : literal.substr(0, open);
}

}  // namespace

std::vector<size_t> compressed_positions(const std::vector<std::string_view>& sorted) {
  std::vector<size_t> out;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (i == 0 || group_key(sorted[i]) != group_key(sorted[i - 1])) out.push_back(i);
  return out;
}

std::vector<size_t> first_of_each_predicate(const std::vector<std::string_view>& clause) {
  std::vector<size_t> out;
  FlatSet<std::string> seen;
  for (size_t i = 0; i < clause.size(); ++i)
    if (seen.insert(literal_predicate(clause[i])).second) out.push_back(i);
  return out;
}

void ArityTable::add(std::string_view literal) {
  std::string predicate = literal_predicate(literal);
  // A predicate already present is never parsed again and keeps its first argument count.
  for (const auto& [name, count] : entries_)
    if (name == predicate) return;
  logic::Literal lit = logic::read_literal(literal);
  entries_.emplace_back(std::move(predicate), static_cast<int64_t>(lit.args.size()));
}

}  // namespace marvok::hypothesis
