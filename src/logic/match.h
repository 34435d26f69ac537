// Positional matching of two literals into a Substitution.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "logic/literal.h"

namespace marvok::logic {

// One entry per argument position: (key, value).
using Substitution = std::vector<std::pair<Arg, Arg>>;

// The text with every blank (U+0020) removed.
std::string without_blanks(std::string_view s);

// nullopt when the literals do not match ("false"). A double-bracket
// argument where a text is required raises TypeError naming the literal.
std::optional<Substitution> match_literals(std::string_view a, std::string_view b);

// The text of argument `x` of `literal`; a double-bracket list raises the
// TypeError of matching.
inline const std::string& matched_text(const Arg& x, std::string_view literal) {
  return plain_text(x, ErrorKind::kType, "literal matching", literal);
}

// The argument part of match_literals, for literals already parsed whose
// predicates are equal: nullopt when the arities differ or the arguments
// do not match. `a` and `b` are the literal texts named (without blanks)
// in the TypeError. Inline, for literal pruning's inner loop.
inline std::optional<Substitution> match_args(const ArgList& left, const ArgList& right,
                                              std::string_view a, std::string_view b) {
  if (left.size() != right.size()) return std::nullopt;
  Substitution out;
  out.reserve(left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    const Arg& x = left[i];
    const Arg& y = right[i];
    if (x == y) {
      matched_text(x, a);
      out.emplace_back(x, y);
      continue;
    }
    const std::string& xs = matched_text(x, a);
    if (text::isdigit(xs) && text::isdigit(matched_text(y, b))) return std::nullopt;
    if (text::isupper(xs)) {
      out.emplace_back(x, y);
    } else if (text::isupper(matched_text(y, b))) {
      out.emplace_back(y, x);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace marvok::logic
