// Operations of theory selection and body rewriting.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_J1VBG9R = nullptr;
inline constexpr Impl op_YEKK20O = nullptr;
inline constexpr Impl op_TRRZPYK = nullptr;
inline constexpr Impl op_HN5EI85 = nullptr;
inline constexpr Impl op_SWFT5I5 = nullptr;

}  // namespace marvok::py
