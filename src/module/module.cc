// The module Marvok: multi-phase initialisation that fills the namespace
// once per process, in a fixed order: the imports, the classes and the
// operations of the table.
#include <cstring>

#include "module/classes.h"
#include "module/convert.h"
#include "module/janus.h"
#include "module/operation.h"

namespace marvok::py {
namespace {

// The loaded module. A repeated import, an import after removal from
// sys.modules and a reload all give back this object unchanged.
PyObject* g_loaded = nullptr;

struct Import {
  const char* module;
  const char* attr;  // nullptr: the module itself
  const char* bound_as;
};

const Import kImports[] = {
    {"tqdm", "tqdm", "tqdm"},
    {"string", nullptr, "string"},
    {"pickle", nullptr, "pickle"},
    {"shutil", nullptr, "shutil"},
    {"random", nullptr, "random"},
    {"time", nullptr, "time"},
    {"itertools", nullptr, "itertools"},
    {"itertools", "groupby", "groupby"},
    {"numpy", nullptr, "np"},
    {"more_itertools", "locate", "locate"},
    {"collections", "Counter", "Counter"},
    {nullptr, nullptr, "janus"},  // the embedded SWI-Prolog bridge
    {"texttable", "Texttable", "Texttable"},
    {"os", nullptr, "os"},
};

// Binds `value` (a new reference, or null after an error) as m.name.
int add(PyObject* m, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  int rc = PyModule_AddObjectRef(m, name, value);
  Py_DECREF(value);
  return rc;
}

// One line of the import table: the module, or its attribute.
PyObject* import_one(const Import& imp) {
  if (imp.module == nullptr) return guarded([] { return janus_module(); });
  Ref mod(PyImport_ImportModule(imp.module));
  if (!mod) return nullptr;
  if (imp.attr == nullptr) return mod.release();
  return PyObject_GetAttrString(mod.get(), imp.attr);
}

// The imports, then the classes and operations in table order.
// atexit callback: marks the interpreter as exiting (see g_exiting).
PyObject* note_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_marvok_note_exit", note_exit, METH_NOARGS, nullptr};

// Registers note_exit with the interpreter's atexit; 0 or -1 with an error.
int register_exit_note() {
  Ref fn(PyCFunction_New(&note_exit_def, nullptr));
  if (!fn) return -1;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return done ? 0 : -1;
}

int fill(PyObject* m) {
  if (operation_type_ready() < 0) return -1;
  if (PyModule_SetDocString(m, operation_doc("__module__")) < 0) return -1;
  if (register_exit_note() < 0) return -1;
  install_text_fallback();
  install_signal_check();
  for (const Import& imp : kImports)
    if (add(m, imp.bound_as, import_one(imp)) < 0) return -1;
  for (const Entry& e : module_table()) {
    if (e.kind == Entry::kClass && add(m, e.attr, class_new(e.attr)) < 0) return -1;
    if (e.kind == Entry::kOperation && add(m, e.attr, operation_new(e.spec, e.attr)) < 0) return -1;
  }
  return 0;
}

// The module object: the loaded one again, or a new one to fill. Only the
// main interpreter may load the module: its objects and the engine's
// process-wide state are shared, and a sub-interpreter would tear them down
// for everyone when it ends.
PyObject* create(PyObject* spec, PyModuleDef*) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "Marvok cannot be loaded in a sub-interpreter; import it in the main "
                    "interpreter");
    return nullptr;
  }
  if (g_loaded != nullptr) return Py_NewRef(g_loaded);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

// Fills a new module once; a module already filled is left as it is.
int exec(PyObject* m) {
  if (m == g_loaded) return 0;  // already filled: nothing is defined again
  if (fill(m) < 0) return -1;   // the interpreter drops the half-filled module
  g_loaded = Py_NewRef(m);
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "Marvok", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace marvok::py

PyMODINIT_FUNC PyInit_Marvok(void) { return PyModuleDef_Init(&marvok::py::def); }
