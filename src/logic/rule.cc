/*
 * Splits a rule text into head and body and rebuilds literals from a predicate and arguments,
 * printing sub-lists in the interpreter's list form through text::list_repr.
 */
#include "logic/rule.h"

#include "base/text.h"

namespace marvok::logic {

RuleParts split_rule(std::string_view rule) {
  size_t at = rule.find(":-");
  if (at == std::string_view::npos) return {rule, std::string_view()};
  // Only the first ":-" splits the rule; any later one stays in the body.
  return {rule.substr(0, at), rule.substr(at + 2)};
}

std::vector<std::string_view> body_literals(std::string_view body) {
  return text::split(body, '&');
}

std::string arg_text(const Arg& a) {
  if (is_text(a)) return text_of(a);
  return text::list_repr(std::get<SubList>(a));
}

std::string build_literal(std::string_view predicate, const ArgList& args) {
  std::string out(predicate);
  // The parentheses are written even without arguments, giving p().
  out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    if (is_text(args[i]))
      out += text_of(args[i]);
    else
      out += arg_text(args[i]);
  }
  out += ')';
  return out;
}

}  // namespace marvok::logic
