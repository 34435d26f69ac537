// Chain ordering of rule bodies.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/literal.h"

namespace marvok::selection {

// Called when the first arguments of a body mix texts and sub-lists, which
// have no order. It must throw; the binding lets the interpreter raise its
// own TypeError for the same keys. Without one a TypeError is thrown.
using MixedKeys = std::function<void(const std::vector<logic::Arg>& keys)>;

// The rule with its body in chain order, or nullopt when the chain from the
// body literal whose first argument sorts lowest never reaches the head's
// last argument (the rule is dropped).
//
// The body literals are ordered by first argument (stable); the first one
// starts the chain. A first literal with exactly the head's arguments is
// the whole body. Otherwise passes over the remaining literals (each text
// once, in sorted order) append every literal whose first argument is the
// chain's end, until the end equals the head's last argument after an
// append; a pass that appends nothing ends the search. A pass is finished
// even after the chain has closed.
//
// A body literal without arguments (also an empty body, or a rule without
// ":-") or a head without arguments raises IndexError.
std::optional<std::string> chain_order(std::string_view rule, const MixedKeys& mixed = {});

}  // namespace marvok::selection
