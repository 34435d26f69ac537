// Operations of example input, bottom clauses, splits and folds.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

inline constexpr Impl op_read_example = nullptr;
inline constexpr Impl op_E1ATEDE = nullptr;
inline constexpr Impl op_read_pickle = nullptr;
inline constexpr Impl op_EE8JRAI = nullptr;
inline constexpr Impl op_A37410C = nullptr;
inline constexpr Impl op_bottom_clause_generation = nullptr;
inline constexpr Impl op_R4PQW0Y = nullptr;
inline constexpr Impl op_marvok_train_test_split = nullptr;
inline constexpr Impl op_marvok_folds_generation = nullptr;
inline constexpr Impl op_marvok_folds = nullptr;
inline constexpr Impl op_read_constants_bk = nullptr;

}  // namespace marvok::py
