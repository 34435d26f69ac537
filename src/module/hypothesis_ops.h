// Operations of hypothesis space construction (with the bounded chain ordering).
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_LDLCI4T = nullptr;
inline constexpr Impl op_CRFJZ0D = nullptr;
inline constexpr Impl op_MCBQIO7 = nullptr;
inline constexpr Impl op_H93SMQK = nullptr;
inline constexpr Impl op_MT9GU2B = nullptr;
inline constexpr Impl op_GNW45FQ = nullptr;
inline constexpr Impl op_SSWHT1O = nullptr;
inline constexpr Impl op_EUSOTFW = nullptr;
inline constexpr Impl op_C33Y4E4 = nullptr;
inline constexpr Impl op_RCCQ8G2 = nullptr;
inline constexpr Impl op_RPCCZWV = nullptr;

}  // namespace marvok::py
