// Operations of abduction.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_Z9W64JG = nullptr;
inline constexpr Impl op_DIRND93 = nullptr;
inline constexpr Impl op_S10ABDS = nullptr;
inline constexpr Impl op_marvok_abduction = nullptr;

}  // namespace marvok::py
