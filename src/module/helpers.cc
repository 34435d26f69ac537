/*
 * Implements the binding's helpers: imports, signal polling, taking the GIL during shutdown,
 * copies of caller sequences, printing, progress bars and integer reads. take_gil and HoldGil
 * never let a thread run on once the interpreter is finalizing; they park it instead.
 * SignalCheck::poll asks the interpreter directly when the GIL is held, and otherwise briefly
 * retakes the GIL that GilRelease released, at most once per throttle period.
 */
#include "module/helpers.h"

#include <cxxabi.h>

#include <thread>

namespace marvok::py {

Ref import_attr(const char* module, const char* attr) {
  Ref mod = check(PyImport_ImportModule(module));
  if (attr == nullptr) return mod;
  return check(PyObject_GetAttrString(mod.get(), attr));
}

void check_signals() { check(PyErr_CheckSignals()); }

namespace {

// Whether the interpreter is shutting down.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

}  // namespace

void park_forever() {
  // Never returns: the thread sleeps in one-hour steps and never touches the interpreter again.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void take_gil(PyThreadState* state) {
  if (finalizing()) park_forever();
  try {
    // During finalization this call can end the thread by forced unwinding; catching it and
    // parking stops the unwind.
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_forever();  // shutdown began while this thread waited for the GIL
  }
}

HoldGil::HoldGil() {
  if (!PyGILState_Check() && finalizing()) park_forever();
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
  // Recorded so the destructor can tell whether the interpreter replaced this thread's state.
  held_ = attached_state();
}

HoldGil::~HoldGil() {
  if (attached_state() != held_) return;  // ended by the interpreter: the GIL is not ours
  try {
    PyGILState_Release(state_);  // clearing a thread state of our own can run finalizers
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

void SignalCheck::poll() {
  if (released_ == nullptr) {
    if (PyGILState_Check()) check_signals();
    return;
  }
  if (!throttle_.due()) return;
  take_gil(released_);
  // The result is read while the GIL is held, and the GIL is released again before throwing.
  int rc = PyErr_CheckSignals();
  released_ = PyEval_SaveThread();
  if (rc < 0) throw HostError();  // the exception waits on the thread state
}

void install_signal_check() {
  static SignalCheck with_gil;
  interrupt::set_fallback(&with_gil);
}

Ref own_copy(PyObject* iterable) { return check(PySequence_Tuple(iterable)); }

Ref own_fast(PyObject* obj, const char* message) {
  Ref seq = check(PySequence_Fast(obj, message));
  // A caller's list comes back from PySequence_Fast as the same object, so it is copied into a
  // tuple.
  if (seq.get() == obj && PyList_CheckExact(obj)) return check(PyList_AsTuple(obj));
  return seq;
}

Ref own_items(PyObject* sequence) {
  if (PyTuple_Check(sequence)) return borrow(sequence);
  if (PyList_Check(sequence)) return check(PyList_AsTuple(sequence));
  return own_copy(sequence);
}

void print(PyObject* value) {
  Ref print = import_attr("builtins", "print");
  call(print.get(), value);
}

void print(std::string_view text) { print(str(text).get()); }

Ref progress(PyObject* iterable, PyObject* disable) {
  Ref tqdm = import_attr("tqdm", "tqdm");
  Ref args = check(PyTuple_Pack(1, iterable));
  Ref kwargs = check(PyDict_New());
  check(PyDict_SetItemString(kwargs.get(), "disable", disable));
  return check(PyObject_Call(tqdm.get(), args.get(), kwargs.get()));
}

IntRead read_int(PyObject* obj) {
  // bool passes as an int, so True reads as 1; any other int subclass gives kOther.
  if (!PyLong_CheckExact(obj) && !PyBool_Check(obj)) return {};
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // -1 is a valid value, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) throw HostError();
  if (overflow > 0) return {IntRead::kAbove, 0};
  if (overflow < 0) return {IntRead::kBelow, 0};
  return {IntRead::kValue, v};
}

Ref py_int(long long v) { return check(PyLong_FromLongLong(v)); }

}  // namespace marvok::py
