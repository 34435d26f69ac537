// Owned references, checked C-API calls, texts and raising: the ground
// every binding file stands on (module/helpers.h builds on it).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marvok::py {

// Threads that the interpreter ends. While it finalizes, the interpreter
// ends every other thread that tries to take the GIL (a daemon thread)
// with pthread_exit, whose forced unwinding (abi::__forced_unwind) runs
// the C++ cleanups of the frames it passes on a thread that holds no GIL,
// and calls std::terminate when it meets a noexcept frame (a destructor).
// Any interpreter call that can run Python code or release the GIL can be
// where that starts. So:
// - where the binding may run interpreter code in a destructor (releasing
//   a reference, closing a file, giving the GIL back), it catches the
//   unwinding and parks the thread (park_forever) instead;
// - a cleanup that runs while the unwinding passes touches no interpreter
//   state: references are kept once the interpreter exits (g_exiting),
//   and FileGuard, HoldGil and GcPause check that the thread still holds
//   the GIL (attached_state());
// - engine code lets the unwinding through at once, after stopping its
//   workers, and calls no host on its way (base/parallel.h);
// - `guarded`, around every operation body, parks the thread when the
//   unwinding reaches it.

// Set once the interpreter runs its exit functions, before it ends any
// thread: from then on references are no longer released (the process is
// ending and keeps what it holds), so that a thread being ended releases
// none without the GIL.
inline std::atomic<bool> g_exiting{false};

// Blocks this thread until the process ends: for a (daemon) thread that
// the interpreter ends or would end while it is inside the binding.
[[noreturn]] void park_forever();

// Py_XDECREF(p) unless the interpreter is exiting. A finalizer that the
// release runs may be where the interpreter ends the thread: it parks.
inline void release_ref(PyObject* p) {
  if (p == nullptr || g_exiting.load(std::memory_order_relaxed)) return;
  try {
    Py_DECREF(p);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// The thread state that this thread runs the interpreter with, or null
// (on 3.11, the one that holds the GIL, of whichever thread). A thread
// that held the GIL with state `s` still holds it when this is `s`; a
// thread being ended by the interpreter does not.
inline PyThreadState* attached_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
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
