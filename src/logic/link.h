// Link tests of rule bodies.
#pragma once
#include <string_view>
#include <vector>

#include "logic/terms.h"

namespace marvok::logic {

// The step named when a link variable is a double-bracket list (TypeError).
inline constexpr std::string_view kLinkTest = "the link test";

// Every body literal shares a variable (not a constant) with the head or
// an earlier literal. An empty body is linked.
bool linked(std::string_view head, const std::vector<std::string_view>& body,
            const Constants& constants);

// Every body literal's first argument is a variable bound by the head or
// an earlier literal.
bool chain_linked(std::string_view head, const std::vector<std::string_view>& body,
                  const Constants& constants);

}  // namespace marvok::logic
