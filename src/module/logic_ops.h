// Operations of the logic text model and the classes.
#pragma once
#include "module/operation.h"

namespace marvok::py {

// Entry points matched by code to the bindings of logic_ops.cc: BWMATGO builds the RuleString,
// ZQ5ZYI5 matches two literals, and T07T82W and VR6D4WH run the two link tests.
PyObject* op_BWMATGO(PyObject* const* args);
PyObject* op_ZQ5ZYI5(PyObject* const* args);
PyObject* op_T07T82W(PyObject* const* args);
PyObject* op_VR6D4WH(PyObject* const* args);
PyObject* op_EBNWM93(PyObject* const* args);
PyObject* op_G5ZJ0RH(PyObject* const* args);
PyObject* op_I61TSJ3(PyObject* const* args);
PyObject* op_CWJWYWS(PyObject* const* args);
PyObject* op_AV4FZ3L(PyObject* const* args);
PyObject* op_HOMJ8NW(PyObject* const* args);
PyObject* op_Z4AR5FE(PyObject* const* args);
PyObject* op_V83WF3M(PyObject* const* args);
PyObject* op_XKDTQQP(PyObject* const* args);
// Class members, named Class_method after the class attribute they serve; as class attributes they
// bind to the instance like methods.
PyObject* op_Clause_args(PyObject* const* args);
PyObject* op_Clause_init(PyObject* const* args);
PyObject* op_Meta_init(PyObject* const* args);
PyObject* op_Meta_get_body_clauses(PyObject* const* args);
PyObject* op_Marvok_init(PyObject* const* args);
PyObject* op_MarvokFold_init(PyObject* const* args);

}  // namespace marvok::py
