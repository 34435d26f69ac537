// The embedded SWI-Prolog bridge, bound as `janus` in the module. Prolog
// runs on the bridge's own thread; callers wait for it with the GIL
// released and stop on Ctrl-C.
#include "module/janus.h"

#include <cerrno>
#include <string>

#include "learning/prolog.h"
#include "module/helpers.h"

namespace {

namespace prolog = marvok::prolog;

// janus.PrologError, made with the module; lives as long as the process.
PyObject* g_prolog_error = nullptr;

// Raises `type` with the UTF-8 `message` (undecodable bytes replaced).
void set_error(PyObject* type, const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// Runs `work` with the GIL released; false with KeyboardInterrupt (or
// the error its handler raised) pending when it was interrupted.
template <typename F>
bool released(F&& work) {
  try {
    marvok::py::without_gil(work);
  } catch (const marvok::Error& e) {
    if (e.kind() != marvok::ErrorKind::kHost) set_error(PyExc_RuntimeError, e.what());
    return false;
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
    return false;
  }
  return true;
}

// consult(file): loads a Prolog source file into module user; loading a
// file again replaces its clauses.
PyObject* janus_consult(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", nullptr};
  PyObject* file = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:consult", const_cast<char**>(keywords),
                                   &file)) {
    return nullptr;
  }
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(file, &encoded)) return nullptr;
  std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);

  prolog::Status status;
  if (!released([&] { status = prolog::consult(path); })) {
    return nullptr;
  }
  switch (status.code) {
    case prolog::Code::kOk:
      Py_RETURN_NONE;
    case prolog::Code::kNotFound: {
      PyObject* error = PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                              "Prolog source file not found", file);
      if (error != nullptr) {
        PyErr_SetObject(PyExc_FileNotFoundError, error);
        Py_DECREF(error);
      }
      return nullptr;
    }
    case prolog::Code::kUnavailable:
      set_error(PyExc_RuntimeError, status.message);
      return nullptr;
    case prolog::Code::kLoadError:
      break;
  }
  set_error(g_prolog_error, status.message);
  return nullptr;
}

// query_once(query): runs the goal once and returns {"truth": True} or
// {"truth": False}; Prolog errors raise janus.PrologError.
PyObject* janus_query_once(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"query", nullptr};
  PyObject* query = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:query_once", const_cast<char**>(keywords),
                                   &query)) {
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(query, &size);
  if (text == nullptr) return nullptr;
  std::string goal(text, static_cast<size_t>(size));

  prolog::Outcome outcome;
  if (!released([&] { outcome = prolog::query_once(goal); })) {
    return nullptr;
  }
  switch (outcome.truth) {
    case prolog::Truth::kTrue:
    case prolog::Truth::kFalse:
      return Py_BuildValue("{s:O}", "truth",
                           outcome.truth == prolog::Truth::kTrue ? Py_True : Py_False);
    case prolog::Truth::kLimit:  // no limit is set here; kept for safety
      set_error(g_prolog_error, "the Prolog inference limit was reached");
      return nullptr;
    case prolog::Truth::kError:
      break;
  }
  set_error(g_prolog_error, outcome.message);
  return nullptr;
}

// METH_KEYWORDS functions take a third argument; the table stores them as
// PyCFunction, so go through a generic function pointer type.
template <typename F>
PyCFunction as_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef kMethods[] = {
    {"consult", as_method(janus_consult), METH_VARARGS | METH_KEYWORDS,
     "consult(file)\n--\n\n"
     "Load a Prolog source file (str or os.PathLike) into module user.\n"
     "Loading a file again replaces the clauses it defined. Raises\n"
     "FileNotFoundError for a missing file and PrologError listing\n"
     "Prolog's messages when the file has errors."},
    {"query_once", as_method(janus_query_once), METH_VARARGS | METH_KEYWORDS,
     "query_once(query)\n--\n\n"
     "Run a Prolog goal, given as text, once and return {'truth': True}\n"
     "or {'truth': False}. It runs in the program of the last evaluation\n"
     "when one was made since the last consult, else in module user.\n"
     "Raises PrologError with Prolog's message for syntax errors, unknown\n"
     "procedures and other exceptions."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int marvok_janus_check(void) {
  std::string problem = prolog::library_problem();
  if (problem.empty()) return 0;
  set_error(PyExc_ImportError, problem);
  return -1;
}

PyObject* marvok_janus_error(void) {
  return g_prolog_error != nullptr ? g_prolog_error : PyExc_RuntimeError;
}

PyObject* marvok_janus_new(void) {
  if (g_prolog_error == nullptr) {
    g_prolog_error = PyErr_NewExceptionWithDoc(
        "Marvok.janus.PrologError",
        "An error raised by the Prolog engine while it loaded a program or ran\n"
        "a goal; its text is Prolog's own message.",
        PyExc_Exception, nullptr);
    if (g_prolog_error == nullptr) return nullptr;
  }
  PyObject* module = PyModule_New("Marvok.janus");
  if (module == nullptr) return nullptr;
  if (PyModule_SetDocString(module,
                            "The embedded SWI-Prolog engine: consult files "
                            "and run goals.") < 0 ||
      PyModule_AddFunctions(module, kMethods) < 0 ||
      PyModule_AddObjectRef(module, "PrologError", g_prolog_error) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
