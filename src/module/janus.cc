// The embedded SWI-Prolog bridge, bound as `janus` in the module. Prolog
// runs on the bridge's own thread; callers wait for it with the GIL
// released and stop on Ctrl-C. The arguments are read by the interpreter's
// own rules (PyArg_ParseTupleAndKeywords); each body runs under `guarded`.
#include "module/janus.h"

#include <cerrno>
#include <string>

#include "module/helpers.h"
#include "prolog/bridge.h"

namespace marvok::py {
namespace {

// janus.PrologError, made with the module; lives as long as the process.
PyObject* g_prolog_error = nullptr;

// Raises `type` with Prolog's UTF-8 `message`, undecodable bytes replaced.
[[noreturn]] void raise_text(PyObject* type, const std::string& message) {
  Ref text = check(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyErr_SetObject(type, text.get());
  throw HostError();
}

// Runs `work` with the GIL released; Ctrl-C raises KeyboardInterrupt (or
// what its handler raised), any other failure RuntimeError.
template <typename F>
void released(F&& work) {
  try {
    without_gil(work);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kHost) throw;
    raise_text(PyExc_RuntimeError, e.what());
  } catch (const std::exception& e) {
    raise_text(PyExc_RuntimeError, e.what());
  }
}

// consult(file): loads a Prolog source file into module user; loading a
// file again replaces its clauses.
Ref consult(PyObject* file) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(file, &encoded)) throw HostError();
  Ref bytes(encoded);
  std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  prolog::Status status;
  released([&] { status = prolog::consult(path); });
  switch (status.code) {
    case prolog::Code::kOk:
      return borrow(Py_None);
    case prolog::Code::kNotFound: {
      Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                              "Prolog source file not found", file));
      PyErr_SetObject(PyExc_FileNotFoundError, error.get());
      throw HostError();
    }
    case prolog::Code::kUnavailable:
      raise_text(PyExc_RuntimeError, status.message);
    case prolog::Code::kDamaged:
      raise_text(PyExc_ImportError, status.message);
    case prolog::Code::kLoadError:
      break;
  }
  raise_text(g_prolog_error, status.message);
}

// query_once(query): runs the goal once: {"truth": True} or {"truth":
// False}; Prolog errors raise janus.PrologError.
Ref query_once(PyObject* query) {
  std::string goal(utf8(query));
  prolog::Outcome outcome;
  released([&] { outcome = prolog::query_once(goal); });
  switch (outcome.truth) {
    case prolog::Truth::kTrue:
    case prolog::Truth::kFalse:
      return check(Py_BuildValue("{s:O}", "truth",
                                 outcome.truth == prolog::Truth::kTrue ? Py_True : Py_False));
    case prolog::Truth::kLimit:  // no limit is set here; kept for safety
      raise_text(g_prolog_error, "the Prolog inference limit was reached");
    case prolog::Truth::kError:
      break;
  }
  if (prolog::Status started = prolog::start(); started.code == prolog::Code::kDamaged)
    raise_text(PyExc_ImportError, started.message);
  raise_text(g_prolog_error, outcome.message);
}

// The entry point of consult: its one argument, then the body.
PyObject* consult_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", nullptr};
  PyObject* file = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:consult", const_cast<char**>(keywords), &file))
    return nullptr;
  return guarded([&] { return consult(file); });
}

// The entry point of query_once: its one text argument, then the body.
PyObject* query_once_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"query", nullptr};
  PyObject* query = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:query_once", const_cast<char**>(keywords),
                                   &query))
    return nullptr;
  return guarded([&] { return query_once(query); });
}

// METH_KEYWORDS functions take a third argument; the table stores them as
// PyCFunction, so go through a generic function pointer type.
template <typename F>
PyCFunction as_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef kMethods[] = {
    {"consult", as_method(consult_entry), METH_VARARGS | METH_KEYWORDS,
     "consult(file)\n--\n\n"
     "Load a Prolog source file (str or os.PathLike) into module user.\n"
     "Loading a file again replaces the clauses it defined. Raises\n"
     "FileNotFoundError for a missing file and PrologError listing\n"
     "Prolog's messages when the file has errors."},
    {"query_once", as_method(query_once_entry), METH_VARARGS | METH_KEYWORDS,
     "query_once(query)\n--\n\n"
     "Run a Prolog goal, given as text, once and return {'truth': True}\n"
     "or {'truth': False}. It runs in the program of the last evaluation\n"
     "when one was made since the last consult, else in module user.\n"
     "Raises PrologError with Prolog's message for syntax errors, unknown\n"
     "procedures and other exceptions."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref janus_module() {
  std::string problem = prolog::library_problem();
  if (!problem.empty()) raise_text(PyExc_ImportError, problem);
  if (g_prolog_error == nullptr)
    g_prolog_error = check(PyErr_NewExceptionWithDoc(
                               "Marvok.janus.PrologError",
                               "An error raised by the Prolog engine while it loaded a program or "
                               "ran\na goal; its text is Prolog's own message.",
                               PyExc_Exception, nullptr))
                         .release();
  Ref module = check(PyModule_New("Marvok.janus"));
  check(PyModule_SetDocString(module.get(),
                              "The embedded SWI-Prolog engine: consult files and run goals."));
  check(PyModule_AddFunctions(module.get(), kMethods));
  check(PyModule_AddObjectRef(module.get(), "PrologError", g_prolog_error));
  return module;
}

PyObject* janus_error() { return g_prolog_error != nullptr ? g_prolog_error : PyExc_RuntimeError; }

}  // namespace marvok::py
