/*
 * Matches two literals position by position into a Substitution after removing blanks from both.
 * Texts that are then identical map each argument to itself. Otherwise a predicate mismatch gives
 * nullopt, and the arguments are compared by match_args.
 */
#include "logic/match.h"

#include <string>

#include "base/error.h"
#include "base/text.h"

namespace marvok::logic {

std::string without_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

std::optional<Substitution> match_literals(std::string_view a_in, std::string_view b_in) {
  std::string a = without_blanks(a_in), b = without_blanks(b_in);
  Substitution out;
  if (a == b) {
    // Each argument of identical literals must still be plain text, so a double-bracket argument
    // raises TypeError here too.
    for (Arg& x : read_literal(a).args) {
      matched_text(x, a);
      out.emplace_back(x, x);
    }
    return out;
  }
  Literal la = read_literal(a), lb = read_literal(b);
  if (la.predicate != lb.predicate) return std::nullopt;
  return match_args(la.args, lb.args, a, b);
}

}  // namespace marvok::logic
