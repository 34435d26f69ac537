// Operations of learning runs and Prolog evaluation.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_marvok_learn = nullptr;
inline constexpr Impl op_marvok_cross_validation = nullptr;
inline constexpr Impl op_evaluate_theory_prolog_training = nullptr;
inline constexpr Impl op_evaluate_theory_prolog = nullptr;
inline constexpr Impl op_X1O1ETJ = nullptr;

}  // namespace marvok::py
