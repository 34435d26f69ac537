// Operations of learning runs and Prolog evaluation.
#pragma once
#include "module/operation.h"

namespace marvok::py {

PyObject* op_marvok_learn(PyObject* const* args);
PyObject* op_marvok_cross_validation(PyObject* const* args);
PyObject* op_evaluate_theory_prolog_training(PyObject* const* args);
PyObject* op_evaluate_theory_prolog(PyObject* const* args);
PyObject* op_X1O1ETJ(PyObject* const* args);

}  // namespace marvok::py
