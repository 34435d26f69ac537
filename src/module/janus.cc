// Placeholder until the SWI-Prolog bridge lands.
#include "module/janus.h"

int marvok_janus_check(void) { return 0; }
PyObject* marvok_janus_new(void) { return PyModule_New("Marvok.janus"); }
