// Chain ordering of rule bodies: from the body literal whose first argument
// sorts lowest, each further literal starting at the last argument of the
// one before, up to a literal that ends in the head's last argument.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace marvok::hypothesis {

enum class ChainPasses {
  kUntilStuck,  // passes go on while each appends a literal
  kTwo,         // at most two passes; the first literal alone is also kept
                // when its arguments form the same set as the head's
};

// The rule with its body in chain order, or nullopt when the chain does not
// reach the head's last argument. Raises IndexError for a body literal or
// head without arguments (and an empty body), TypeError when first
// arguments mix texts and double-bracket lists, and, with kTwo, when the
// set comparison meets a double-bracket list.
std::optional<std::string> chain_order(std::string_view rule, ChainPasses passes);

}  // namespace marvok::hypothesis
