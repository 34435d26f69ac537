/*
 * Translates between engine errors and Python exceptions and gives the binding its text helpers.
 * `set_error` maps an engine error kind onto an exception type, and `raise` does the opposite
 * step: it sets an exception and throws `HostError` to signal that one is now pending.
 * `take_error` fetches and clears a pending exception, turning it into an engine `Error`. For a
 * value that is not a str, `not_text` reproduces the interpreter's own error by really calling the
 * str method on bytes or bytearray, and `text_error` captures that same error for raising later.
 */
#include "module/pyref.h"

#include <cerrno>

#include "module/janus.h"

namespace marvok::py {

// One engine error kind, one Python exception type.
void set_error(const Error& e) {
  // RuntimeError is the fallback; each case below overrides it or returns.
  PyObject* type = PyExc_RuntimeError;
  switch (e.kind()) {
    case ErrorKind::kHost:
      // A host error means an exception should already be pending, so it is kept; SystemError is
      // set only when nothing is pending.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "engine error without message");
      return;
    case ErrorKind::kValue:
      type = PyExc_ValueError;
      break;
    case ErrorKind::kType:
      type = PyExc_TypeError;
      break;
    case ErrorKind::kIndex:
      type = PyExc_IndexError;
      break;
    case ErrorKind::kKey:
      type = PyExc_KeyError;
      break;
    case ErrorKind::kAttribute:
      type = PyExc_AttributeError;
      break;
    case ErrorKind::kFileNotFound:
      type = PyExc_FileNotFoundError;
      break;
    case ErrorKind::kOS:
      if (e.os_errno() != 0) {
        PyObject* name = PyUnicode_DecodeFSDefaultAndSize(
            e.filename().data(), static_cast<Py_ssize_t>(e.filename().size()));
        // PyErr_SetFromErrnoWithFilenameObject reads errno, so errno is set just before the call.
        // The interpreter then picks the OSError subclass for that errno. If decoding the filename
        // fails, the decode error stays pending instead.
        errno = e.os_errno();
        if (name != nullptr) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
        Py_XDECREF(name);
        return;
      }
      type = PyExc_OSError;
      break;
    case ErrorKind::kRuntime:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::kNotImplemented:
      type = PyExc_NotImplementedError;
      break;
    case ErrorKind::kUnboundLocal:
      type = PyExc_UnboundLocalError;
      break;
    case ErrorKind::kImport:
      type = PyExc_ImportError;
      break;
    case ErrorKind::kProlog:
      type = janus_error();
      break;
  }
  PyErr_SetString(type, e.what());
}

void raise(PyObject* type, const std::string& msg) {
  // Throwing after setting tells every frame up to the translator that a Python exception is
  // pending.
  PyErr_SetString(type, msg.c_str());
  throw HostError();
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // A null result, for example on lone surrogates, leaves the encoding error pending.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw HostError();
  return std::string_view(p, static_cast<size_t>(n));
}

Ref str(std::string_view s) {
  // A null error handler means strict decoding, so invalid UTF-8 raises UnicodeDecodeError.
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

void no_attribute(PyObject* obj, const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(obj)->tp_name,
               attr);
  throw HostError();
}

namespace {

// The texts that the caller's step passes to the str method `method`; for
// bytes and bytearray only their type matters.
Ref step_args(std::string_view method) {
  // A bytes method refuses str arguments, so the call raises the same TypeError the caller's step
  // would meet.
  if (method == "replace") return check(Py_BuildValue("(ss)", "[[", "$["));
  if (method == "partition") return check(Py_BuildValue("(s)", ":-"));
  if (method == "index") return check(Py_BuildValue("(s)", "]"));
  return check(Py_BuildValue("(s)", ","));
}

}  // namespace

void not_text(PyObject* obj, const char* method) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    // Keeps `obj` alive across the method call, which may run Python code.
    Ref hold = borrow(obj);
    Ref bound = check(PyObject_GetAttrString(obj, method));
    Ref args = step_args(method);
    check(PyObject_Call(bound.get(), args.get(), nullptr));
    // Only a subclass that takes texts gets here: the step would go on with
    // whatever its method gave, which is no text to parse.
    raise(PyExc_TypeError, std::string("a text is required, not '") + Py_TYPE(obj)->tp_name + "'");
  }
  // Values without these methods get the missing-method AttributeError.
  no_attribute(obj, method);
}

std::string_view text_arg(PyObject* obj, const char* method) {
  if (!PyUnicode_Check(obj)) not_text(obj, method);
  return utf8(obj);
}

Error take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes `value` an exception instance, so its str() gives the message; the traceback
  // is dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  // Only TypeError, AttributeError and ValueError keep their kind; any other exception becomes a
  // runtime error.
  ErrorKind kind = ErrorKind::kRuntime;
  if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_TypeError))
    kind = ErrorKind::kType;
  else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_AttributeError))
    kind = ErrorKind::kAttribute;
  else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_ValueError))
    kind = ErrorKind::kValue;
  std::string message;
  if (value != nullptr) {
    Ref s(PyObject_Str(value));
    if (s) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (p != nullptr) message.assign(p, static_cast<size_t>(n));
    }
    // Discards any error raised while turning the value into text, so that nothing stays pending.
    PyErr_Clear();
  }
  return Error(kind, message);
}

Error text_error(PyObject* obj, const char* method) {
  try {
    not_text(obj, method);
  } catch (const Error& e) {
    // An engine error that is not a host error is returned as is. A host error left its exception
    // pending, and take_error takes it and clears it.
    if (e.kind() != ErrorKind::kHost) return e;
  }
  return take_error();
}

void contains_step(PyObject* obj, const char* needle) {
  Ref hold = borrow(obj);
  Ref text = str(needle);
  // Only whether the test raises matters; its result is discarded.
  check(PySequence_Contains(obj, text.get()));
}

}  // namespace marvok::py
