// Operations of theory selection and body rewriting.
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

PyObject* op_J1VBG9R(PyObject* const* args);
PyObject* op_YEKK20O(PyObject* const* args);
PyObject* op_TRRZPYK(PyObject* const* args);
PyObject* op_HN5EI85(PyObject* const* args);
PyObject* op_SWFT5I5(PyObject* const* args);

}  // namespace marvok::py
