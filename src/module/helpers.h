// The binding's helpers, used by every operation body instead of
// hand-written C-API loops: import and call, iterate, print through
// sys.stdout, progress bars, read an integer, release the GIL, poll for
// Ctrl-C, and the one exception translator. Raising is `raise` and
// `check` of module/pyref.h.
#pragma once
#include <cxxabi.h>

#include <chrono>
#include <type_traits>
#include <utility>

#include "base/interrupt.h"
#include "module/pyref.h"

namespace marvok::py {

// ---------------------------------------------------------------- calling

// `module` imported, or its attribute `attr` when given.
Ref import_attr(const char* module, const char* attr = nullptr);

// callable(args...), each argument a PyObject*.
template <class... A>
Ref call(PyObject* callable, A... args) {
  static_assert((std::is_convertible_v<A, PyObject*> && ...), "arguments are PyObject*");
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return check(PyObject_Vectorcall(callable, argv + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...), each argument a PyObject*.
template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
  static_assert((std::is_convertible_v<A, PyObject*> && ...), "arguments are PyObject*");
  Ref method = check(PyUnicode_InternFromString(name));
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return check(PyObject_VectorcallMethod(
      method.get(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- signals and the GIL

// Throws what a pending signal's handler raised (KeyboardInterrupt for
// Ctrl-C); returns at once when no signal is pending.
void check_signals();

// PyEval_RestoreThread(state), except while the interpreter shuts down:
// then the thread parks (park_forever) instead of being ended.
void take_gil(PyThreadState* state);

// The binding's answer to interrupt::poll(): with the GIL held it asks
// the interpreter at once; while without_gil() has released the GIL it
// takes the GIL back, at most once per interrupt::kPollInterval, to ask.
// The process-wide fallback (no GIL released) asks only on a thread that
// holds the GIL.
class SignalCheck final : public interrupt::Check {
 public:
  explicit SignalCheck(PyThreadState* released = nullptr) : released_(released) {}
  void poll() override;

 private:
  PyThreadState* released_;
  interrupt::Throttle<> throttle_;
};

// Releases the GIL for the scope and polls as above meanwhile.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()), check_(state_), scope_(&check_) {}
  ~GilRelease() { take_gil(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
  SignalCheck check_;
  interrupt::Scope scope_;
};

// f() with the GIL released, then what a signal that arrived meanwhile
// raises (KeyboardInterrupt for Ctrl-C) instead of the result or of the
// engine's failure: the interpreter looks for pending signals only between
// its own instructions, so a caller in C (map, say) would go on to its
// next call first, and an except clause would meet the failure first.
template <class F>
decltype(auto) released_then_signals(F&& f) {
  using R = decltype(f());
  auto run = [&]() -> R {
    try {
      GilRelease release;
      return f();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!PyErr_Occurred()) check_signals();
      throw;
    }
  };
  if constexpr (std::is_void_v<R>) {
    run();
    check_signals();
  } else {
    R result = run();
    check_signals();
    return result;
  }
}

// Runs `f` with the GIL released, Ctrl-C stopping it at its next poll or,
// at the latest, as it returns.
// `f` is engine work on plain C++ values: it must not create, destroy or
// touch Python objects (callbacks that do take the GIL with HoldGil).
template <class F>
decltype(auto) without_gil(F&& f) {
  return released_then_signals(f);
}

// without_gil(f) when `release`, else f() with the GIL held; for engine
// work that calls back into the caller's objects unless its inputs are
// native.
template <class F>
decltype(auto) maybe_without_gil(bool release, F&& f) {
  if (!release) return f();
  return released_then_signals(f);
}

// Holds the GIL for the scope whether or not the thread held it: for
// engine callbacks into the interpreter (the text fallback, the caller's
// ConstantList) that may run inside without_gil().
// A thread that the interpreter ends meanwhile gives nothing back.
class HoldGil {
 public:
  HoldGil();   // PyGILState_Ensure(), parking during shutdown as take_gil does
  ~HoldGil();  // PyGILState_Release(), if this thread still holds the GIL
  HoldGil(const HoldGil&) = delete;
  HoldGil& operator=(const HoldGil&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* held_;  // the thread state the GIL was held with
};

// Pauses the interpreter's cyclic garbage collector for the scope, while
// an operation builds large result lists (a full collection would walk
// them again and again), then puts back the setting it found, on every
// path out but that of a thread the interpreter ends.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0), held_(attached_state()) {}
  ~GcPause() {
    if (attached_state() != held_) return;
    if (was_enabled_)
      PyGC_Enable();
    else
      PyGC_Disable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
  PyThreadState* held_;
};

// A pending Python exception kept aside while other interpreter work runs
// (closing a file, printing), then made pending again.
class SavedError {
 public:
  SavedError() = default;
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() {
    release_ref(type_);
    release_ref(value_);
    release_ref(tb_);
  }
  // Takes the pending exception, if any, clearing it.
  void save() { PyErr_Fetch(&type_, &value_, &tb_); }
  // Whether an exception was saved.
  explicit operator bool() const { return type_ != nullptr; }
  // Makes the saved exception pending again, replacing any raised
  // meanwhile; nothing when none was saved.
  void restore() {
    if (type_ == nullptr) return;
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
  }
  // Raises the saved exception again.
  [[noreturn]] void raise_again() {
    restore();
    throw HostError();
  }

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// ---------------------------------------------------------------- iterating

namespace detail {
// One step of iterate(): f(item), and whether to go on.
template <class F>
inline bool iterate_step(F& f, PyObject* item) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, PyObject*>, bool>) {
    return f(item);
  } else {
    f(item);
    return true;
  }
}
}  // namespace detail

// Calls f(item) for each item of `iterable`, as the interpreter's for loop
// walks it (a list's length is read again at each step), holding the item
// while f runs and polling for Ctrl-C every few hundred items. When f
// returns bool, false stops the walk.
template <class F>
void iterate(PyObject* iterable, F&& f) {
  interrupt::Ticker ticker(256);
  if (PyList_CheckExact(iterable)) {
    Ref hold = borrow(iterable);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
      ticker.tick();
      Ref item = borrow(PyList_GET_ITEM(iterable, i));
      if (!detail::iterate_step(f, item.get())) return;
    }
    return;
  }
  if (PyTuple_CheckExact(iterable)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iterable); ++i) {
      ticker.tick();
      if (!detail::iterate_step(f, PyTuple_GET_ITEM(iterable, i))) return;
    }
    return;
  }
  Ref it = check(PyObject_GetIter(iterable));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    ticker.tick();
    if (!detail::iterate_step(f, item.get())) return;
  }
  if (PyErr_Occurred()) throw HostError();
}

// ---------------------------------------------------------------- building

// A new list of `n` items, item i being make(i) (a Ref).
template <class F>
Ref new_list(size_t n, F&& make) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(i).release());
  return list;
}

// A new tuple of `n` items, item i being make(i) (a Ref).
template <class F>
Ref new_tuple(size_t n, F&& make) {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), make(i).release());
  return tuple;
}

// The binding's own copy of a caller's sequence, which user code run
// meanwhile cannot change: tuple(iterable).
Ref own_copy(PyObject* iterable);
// PySequence_Fast(obj, message) where user code may run while the items
// are read: a caller's list is copied (into a tuple), so the items stay.
Ref own_fast(PyObject* obj, const char* message);
// The same for a sequence that the engine reads as stored: a list or tuple
// (a subclass too) gives its items without calling its __iter__; any other
// iterable gives tuple(iterable).
Ref own_items(PyObject* sequence);

// ---------------------------------------------------------------- printing and progress

// print(value) with the builtin print, so the text goes through sys.stdout.
void print(PyObject* value);
void print(std::string_view text);

// tqdm(iterable, disable=disable): walk the result to show the bar.
Ref progress(PyObject* iterable, PyObject* disable);

// ---------------------------------------------------------------- integers

// An exact int or bool read natively: its value, or the side on which it
// overflows a long long; kOther for every other value.
struct IntRead {
  enum Kind { kOther, kValue, kAbove, kBelow } kind = kOther;
  long long value = 0;
  bool fits() const { return kind == kValue; }
};
IntRead read_int(PyObject* obj);

// A new int.
Ref py_int(long long v);

// ---------------------------------------------------------------- translating errors

// Installs the process-wide Ctrl-C check (SignalCheck with the GIL held);
// once, when the module loads.
void install_signal_check();

// Runs `f` (returning a Ref) and turns every engine error into its Python
// exception: the one translator. Engine loops inside poll for Ctrl-C
// through the check installed by install_signal_check(). When the
// interpreter ends this (daemon) thread during shutdown from inside a
// call it made (pthread_exit's forced unwinding), the thread parks here
// rather than unwinding on through the interpreter without the GIL.
template <class F>
PyObject* guarded(F&& f) {
  try {
    Ref result = f();
    if (!result) throw HostError();  // a body that gave nothing must have raised
    return result.release();
  } catch (abi::__forced_unwind&) {
    park_forever();
  } catch (const Error& e) {
    set_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace marvok::py
