// Operations of tabular data conversion and rule rendering.
#pragma once
#include "module/operation.h"

namespace marvok::py {

PyObject* op_IVL7O4I(PyObject* const* args);
PyObject* op_W9E2CED(PyObject* const* args);
PyObject* op_prepare_logic_rules(PyObject* const* args);
PyObject* op_prepare_examples(PyObject* const* args);
PyObject* op_read_constants_meta_info(PyObject* const* args);
PyObject* op_O0UYXHW(PyObject* const* args);
PyObject* op_VWRREN6(PyObject* const* args);
PyObject* op_print_rules(PyObject* const* args);

}  // namespace marvok::py
