/*
 * Tests whether a rule's body literals connect to its head through variables. Both tests seed a
 * set with the head's variables and then walk the body in order, adding each literal's variables
 * as they go. linked accepts a literal that shares any variable with the set. chain_linked
 * requires a literal's first argument to be in the set already. Head variables held by the
 * constants are left out, and a double-bracket variable raises TypeError naming the link test.
 */
#include "logic/link.h"

#include <string>

#include "base/error.h"
#include "base/hash.h"

namespace marvok::logic {
namespace {

using VarSet = FlatSet<std::string>;

// A double-bracket argument cannot be collected as a link variable.
const std::string& variable_text(const Arg& a, std::string_view literal) {
  return plain_text(a, ErrorKind::kType, kLinkTest, literal);
}

void add_link_variables(std::string_view literal, const ArgList& args, const Constants& constants,
                        VarSet& out) {
  // A sub-list counts as a variable, so unless the constants hold it, variable_text raises;
  // holds_or_refused keeps a set-backed ConstantList from raising its own error first.
  for (const Arg& a : args)
    if (!holds_or_refused(constants, a) && term_kind(a) == TermKind::kVariable)
      out.insert(variable_text(a, literal));
}

}  // namespace

bool linked(std::string_view head, const std::vector<std::string_view>& body,
            const Constants& constants) {
  VarSet bound;
  add_link_variables(head, read_literal(head).args, constants, bound);
  for (std::string_view lit : body) {
    VarSet own;
    add_link_variables(lit, read_literal(lit).args, constants, own);
    bool shared = false;
    for (const std::string& v : own)
      if (bound.count(v)) {
        shared = true;
        break;
      }
    // A literal that shares nothing with what is bound so far fails the test even when a later
    // literal would connect it: with head p(X), the body q(Y)&r(X,Y) fails at q(Y).
    if (!shared) return false;
    // Variables are added only after the check passes, so a literal's own variables never link it.
    bound.insert(own.begin(), own.end());
  }
  return true;
}

bool chain_linked(std::string_view head, const std::vector<std::string_view>& body,
                  const Constants& constants) {
  VarSet bound;
  add_link_variables(head, read_literal(head).args, constants, bound);
  for (std::string_view lit : body) {
    ArgList args = read_literal(lit).args;
    // A literal without arguments has no first argument to chain on.
    if (args.empty()) return false;
    // A constant first argument is never in the bound set, so it fails; a sub-list there raises
    // TypeError.
    if (!bound.count(variable_text(args[0], lit))) return false;
    // Unlike linked, body variables are added here without consulting the constants.
    for (const Arg& a : args)
      if (term_kind(a) == TermKind::kVariable) bound.insert(variable_text(a, lit));
  }
  return true;
}

}  // namespace marvok::logic
