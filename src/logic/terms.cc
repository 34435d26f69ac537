/*
 * Classifies argument terms, generates base-26 variable names and builds an example's head
 * template. head_template parses the example, keeps each argument the constants hold and replaces
 * every other argument with the variable name of its position.
 */
#include "logic/terms.h"

#include "base/text.h"
#include "logic/rule.h"

namespace marvok::logic {

const char* term_kind_name(TermKind k) {
  switch (k) {
    case TermKind::kVariable:
      return "variable";
    case TermKind::kNumeric:
      return "numeric";
    case TermKind::kConstant:
      return "constant";
  }
  // Reached only for a value outside the enum, which is reported as a constant.
  return "constant";
}

TermKind text_kind(std::string_view s) {
  // An upper-case text is classed as a variable before the numeric tests are tried.
  if (text::isupper(s)) return TermKind::kVariable;
  if (text::isnumeric(s) || text::float_accepts(s)) return TermKind::kNumeric;
  return TermKind::kConstant;
}

TermKind term_kind(const Arg& a) {
  if (!is_text(a)) return TermKind::kVariable;
  return text_kind(text_of(a));
}

std::string variable_name(int64_t n) {
  // Zero needs its own case because the loop would leave the string empty: 26 gives "AB" (digits 0
  // then 1) and 27 gives "BB".
  if (n == 0) return "A";
  std::string out;
  while (n > 0) {
    out += static_cast<char>('A' + n % 26);
    n /= 26;
  }
  return out;
}

bool TextConstants::contains(const Arg& a) const {
  if (is_text(a)) return set_.count(text_of(a)) > 0;
  // A sub-list raises the stored TypeError only after refuse_sub_lists was called; otherwise it is
  // not a member.
  if (unhashable_) throw Error(ErrorKind::kType, *unhashable_);
  return false;  // a list or tuple of texts holds no list
}

std::string head_template(std::string_view example, const Constants& constants) {
  Literal lit = read_literal(example);
  ArgList out;
  out.reserve(lit.args.size());
  for (size_t i = 0; i < lit.args.size(); ++i) {
    if (constants.contains(lit.args[i]))
      out.push_back(std::move(lit.args[i]));
    else
      out.emplace_back(variable_name(static_cast<int64_t>(i)));
  }
  return build_literal(lit.predicate, out);
}

}  // namespace marvok::logic
