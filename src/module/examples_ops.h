// Operations of example input, bottom clauses, splits and folds.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

PyObject* op_read_example(PyObject* const* args);
PyObject* op_E1ATEDE(PyObject* const* args);
PyObject* op_read_pickle(PyObject* const* args);
PyObject* op_EE8JRAI(PyObject* const* args);
PyObject* op_A37410C(PyObject* const* args);
PyObject* op_bottom_clause_generation(PyObject* const* args);
PyObject* op_R4PQW0Y(PyObject* const* args);
PyObject* op_marvok_train_test_split(PyObject* const* args);
PyObject* op_marvok_folds_generation(PyObject* const* args);
PyObject* op_marvok_folds(PyObject* const* args);
PyObject* op_read_constants_bk(PyObject* const* args);

}  // namespace marvok::py
