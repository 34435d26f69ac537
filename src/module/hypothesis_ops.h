// Operations of hypothesis space construction (with the bounded chain ordering).
// An operation listed as nullptr is not built yet: calling it raises
// NotImplementedError. Replace its line by a declaration when it is built:
//   PyObject* op_NAME(PyObject* const* args);
#pragma once
#include "module/operation.h"

namespace marvok::py {

PyObject* op_LDLCI4T(PyObject* const* args);
PyObject* op_CRFJZ0D(PyObject* const* args);
PyObject* op_MCBQIO7(PyObject* const* args);
PyObject* op_H93SMQK(PyObject* const* args);
PyObject* op_MT9GU2B(PyObject* const* args);
PyObject* op_GNW45FQ(PyObject* const* args);
PyObject* op_SSWHT1O(PyObject* const* args);
PyObject* op_EUSOTFW(PyObject* const* args);
PyObject* op_C33Y4E4(PyObject* const* args);
PyObject* op_RCCQ8G2(PyObject* const* args);
PyObject* op_RPCCZWV(PyObject* const* args);

}  // namespace marvok::py
