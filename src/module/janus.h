// The embedded SWI-Prolog bridge, bound as `janus` in the module.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// 0 when libswipl can be used; else -1 with ImportError set, its text
// saying what was tried and how to install SWI-Prolog. Prolog itself starts
// later, on the first consult or query.
int marvok_janus_check(void);

// A new module object "Marvok.janus" (not entered in sys.modules) with
// consult(file), query_once(query) and the class PrologError.
PyObject* marvok_janus_new(void);

// The class janus.PrologError (borrowed), or RuntimeError before the
// module is made.
PyObject* marvok_janus_error(void);
