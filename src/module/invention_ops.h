// Operations of predicate invention.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_V2AIT1W = nullptr;
inline constexpr Impl op_EAKWW64 = nullptr;
inline constexpr Impl op_PSUQZA8 = nullptr;

}  // namespace marvok::py
