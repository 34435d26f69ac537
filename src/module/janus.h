// The embedded SWI-Prolog bridge, bound as `janus` in the module.
#pragma once
#include "module/pyref.h"

namespace marvok::py {

// A new module object "Marvok.janus" (not entered in sys.modules) with
// consult(file), query_once(query) and the class PrologError; ImportError,
// its text saying what was tried and how to install SWI-Prolog, when
// libswipl cannot be used. Prolog itself starts later, on the first
// consult or query.
Ref janus_module();

// The class janus.PrologError (borrowed), or RuntimeError before the
// module is made.
PyObject* janus_error();

}  // namespace marvok::py
