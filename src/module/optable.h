// The table of the module's operations and class methods.
#pragma once
#include <vector>

#include "module/operation.h"

namespace marvok::py {

// The 61 module-level operations, in definition order.
const std::vector<OpSpec>& module_operations();

// The constructor (named after the class) and methods of one class.
std::vector<const OpSpec*> class_methods(const char* class_name);

}  // namespace marvok::py
