#include "logic/match.h"

#include <string>

#include "logic/error.h"
#include "logic/text.h"

namespace marvok::logic {
namespace {

std::string without_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

const std::string& need_text(const Arg& a, std::string_view literal) {
  if (!is_text(a))
    throw Error(ErrorKind::kType,
                "literal matching takes text arguments, but " + without_blanks(literal) +
                    " has a double-bracket list argument");
  return text_of(a);
}

}  // namespace

std::optional<Substitution> match_literals(std::string_view a_in, std::string_view b_in) {
  std::string a = without_blanks(a_in), b = without_blanks(b_in);
  Substitution out;
  if (a == b) {
    for (Arg& x : read_literal(a).args) {
      need_text(x, a);
      out.emplace_back(x, x);
    }
    return out;
  }
  Literal la = read_literal(a), lb = read_literal(b);
  if (la.predicate != lb.predicate) return std::nullopt;
  return match_args(la.args, lb.args, a, b);
}

std::optional<Substitution> match_args(const ArgList& left, const ArgList& right,
                                       std::string_view a, std::string_view b) {
  if (left.size() != right.size()) return std::nullopt;
  Substitution out;
  for (size_t i = 0; i < left.size(); ++i) {
    const Arg& x = left[i];
    const Arg& y = right[i];
    if (x == y) {
      need_text(x, a);
      out.emplace_back(x, y);
      continue;
    }
    const std::string& xs = need_text(x, a);
    if (text::isdigit(xs) && text::isdigit(need_text(y, b))) return std::nullopt;
    if (text::isupper(xs)) {
      out.emplace_back(x, y);
    } else if (text::isupper(need_text(y, b))) {
      out.emplace_back(y, x);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace marvok::logic
