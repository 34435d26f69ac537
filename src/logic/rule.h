// Rule text: splitting a RuleString and the clause builders.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "logic/literal.h"

namespace marvok::logic {

struct RuleParts {
  std::string_view head;  // before the first ":-" (all of the text without one)
  std::string_view body;  // after it (empty without one)
};
RuleParts split_rule(std::string_view rule);

// The body split at every "&", empty pieces kept; never empty.
std::vector<std::string_view> body_literals(std::string_view body);

// The text form of one argument: a text as it is, a sub-list as the
// interpreter prints a list.
std::string arg_text(const Arg& a);

// predicate(arg,arg,...)
std::string build_literal(std::string_view predicate, const ArgList& args);

// head:-l1<sep>l2...
template <class Seq>
std::string build_rule(std::string_view head, const Seq& body, std::string_view sep = "&") {
  std::string out(head);
  out += ":-";
  bool first = true;
  for (const auto& lit : body) {
    if (!first) out += sep;
    out += lit;
    first = false;
  }
  return out;
}

}  // namespace marvok::logic
