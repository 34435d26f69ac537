// Operations of tabular data conversion and rule rendering.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_IVL7O4I = nullptr;
inline constexpr Impl op_W9E2CED = nullptr;
inline constexpr Impl op_prepare_logic_rules = nullptr;
inline constexpr Impl op_prepare_examples = nullptr;
inline constexpr Impl op_read_constants_meta_info = nullptr;
inline constexpr Impl op_O0UYXHW = nullptr;
inline constexpr Impl op_VWRREN6 = nullptr;
inline constexpr Impl op_print_rules = nullptr;

}  // namespace marvok::py
