// Chain ordering of rule bodies: from the body literal whose first argument
// sorts lowest, each further literal starting at the last argument of the
// one before, up to a literal that ends in the head's last argument.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/literal.h"

namespace marvok::selection {

// How far the search for the chain goes.
enum class ChainPasses {
  kUntilStuck,  // passes go on while each appends a literal
  kTwo,         // at most two passes; the first literal alone is also the
                // whole body when its arguments form the same set as the
                // head's
};

// Called when the first arguments of a body mix texts and sub-lists, which
// have no order. It must throw; the binding lets the interpreter raise its
// own TypeError for the same keys. Without one a TypeError is thrown that
// names the types as the interpreter's sort names them.
using MixedKeys = std::function<void(const std::vector<logic::Arg>& keys)>;

// The rule with its body in chain order, or nullopt when the chain from the
// body literal whose first argument sorts lowest never reaches the head's
// last argument (the rule is dropped).
//
// The body literals are ordered by first argument (stable); the first one
// starts the chain. A first literal with exactly the head's arguments (with
// kTwo also: the same set of arguments) is the whole body. Otherwise passes
// over the remaining literals (each text once, in sorted order) append
// every literal whose first argument is the chain's end, until the end
// equals the head's last argument after an append; a pass that appends
// nothing ends the search. A pass is finished even after the chain has
// closed.
//
// A body literal without arguments (also an empty body, or a rule without
// ":-") or a head without arguments raises IndexError. With kTwo, the set
// comparison raises TypeError when it meets a double-bracket list.
std::optional<std::string> chain_order(std::string_view rule, ChainPasses passes,
                                       const MixedKeys& mixed = {});

inline std::optional<std::string> chain_order(std::string_view rule, const MixedKeys& mixed = {}) {
  return chain_order(rule, ChainPasses::kUntilStuck, mixed);
}

}  // namespace marvok::selection
