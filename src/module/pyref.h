// Owned references, checked C-API calls, texts and raising: the ground
// every binding file stands on (module/helpers.h builds on it).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marvok::py {

// Set once the interpreter runs its exit functions. From then on a daemon
// thread can be ended inside an interpreter call (pthread_exit, which
// unwinds through our frames without the GIL), so references are no
// longer released: the process is ending and keeps what it holds.
inline std::atomic<bool> g_exiting{false};

// Py_XDECREF(p) unless the interpreter is exiting.
inline void release_ref(PyObject* p) {
  if (!g_exiting.load(std::memory_order_relaxed)) Py_XDECREF(p);
}

// An owned reference, released on scope exit.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      release_ref(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { release_ref(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Throws the pending host error when `p` is null, else owns it.
inline Ref check(PyObject* p) {
  if (p == nullptr) throw HostError();
  return Ref(p);
}
// Throws the pending host error when `rc` is negative, else returns it.
inline int check(int rc) {
  if (rc < 0) throw HostError();
  return rc;
}

// len(obj), throwing the pending host error.
inline Py_ssize_t check_size(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) throw HostError();
  return n;
}

// The interpreter's truth test.
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) == 1; }

// A new owned reference to `p` (which may be null).
inline Ref borrow(PyObject* p) {
  Py_XINCREF(p);
  return Ref(p);
}

// An interned str made once per process, for attribute and method names.
#define MARVOK_NAME(text)                                               \
  ([]() -> PyObject* {                                                  \
    static PyObject* const interned = PyUnicode_InternFromString(text); \
    if (interned == nullptr) throw HostError();                         \
    return interned;                                                    \
  }())

// Raises the Python exception of the engine error, unless one is pending.
void set_error(const Error& e);

// Raises `type` with the message `msg`: sets it and throws the host error.
// The one way binding code raises.
[[noreturn]] void raise(PyObject* type, const std::string& msg);

// The interpreter's AttributeError for a missing method on `obj`.
[[noreturn]] void no_attribute(PyObject* obj, const char* attr);

// UTF-8 view of a str object (valid as long as the object lives).
std::string_view utf8(PyObject* s);
// A new str from UTF-8 text.
Ref str(std::string_view s);
// A str object's text. Any other value gets the interpreter's own error of
// the step that first uses it as a text, a call of the str method `method`
// ("replace", "partition", "split", "index") with texts as arguments: bytes
// and bytearray have these methods and refuse texts with TypeError, other
// values get the AttributeError of the missing method.
std::string_view text_arg(PyObject* obj, const char* method);
// Raises that error of text_arg for `obj`, a value that is not a str.
[[noreturn]] void not_text(PyObject* obj, const char* method);
// The error that text_arg raises for `obj`, a value that is not a str, as
// an engine error to raise later.
Error text_error(PyObject* obj, const char* method);
// Asks `needle in obj` of a value that is not a str, as the caller's step
// would: raises the interpreter's error (TypeError for bytes, bytearray and
// values that are not containers), else returns.
void contains_step(PyObject* obj, const char* needle);
// The pending Python exception, taken and cleared, as an engine error.
Error take_error();

}  // namespace marvok::py
