// The embedded SWI-Prolog bridge, bound as `janus` in the module.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// 0 when libswipl can be used; else -1 with ImportError set.
int marvok_janus_check(void);
// A new bridge object offering consult(file) and query_once(goal).
PyObject* marvok_janus_new(void);
