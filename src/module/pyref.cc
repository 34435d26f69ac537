#include "module/pyref.h"

#include <cerrno>

#include "module/janus.h"

namespace marvok::py {

// One engine error kind, one Python exception type.
void set_error(const Error& e) {
  PyObject* type = PyExc_RuntimeError;
  switch (e.kind()) {
    case ErrorKind::kHost:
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
    case ErrorKind::kProlog:
      type = marvok_janus_error();
      break;
  }
  PyErr_SetString(type, e.what());
}

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw HostError();
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw HostError();
  return std::string_view(p, static_cast<size_t>(n));
}

Ref str(std::string_view s) {
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

void no_attribute(PyObject* obj, const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(obj)->tp_name,
               attr);
  throw HostError();
}

std::string_view text_arg(PyObject* obj, const char* method) {
  if (!PyUnicode_Check(obj)) no_attribute(obj, method);
  return utf8(obj);
}

}  // namespace marvok::py
