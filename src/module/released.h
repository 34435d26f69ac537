// Engine work with the interpreter's lock released.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/interrupt.h"

namespace marvok::py {

// Releases the GIL for its lifetime, so other Python threads run while the
// engine works. As the engine's Interrupt it takes the GIL back for a
// moment to run the interpreter's signal handlers: a Ctrl-C then leaves
// KeyboardInterrupt pending and asks the work to stop.
class GilReleased final : public Interrupt {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() override { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Runs pending signal handlers; true when one raised.
  bool stop_requested() override {
    PyEval_RestoreThread(state_);
    const bool stop = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    return stop;
  }

 private:
  PyThreadState* state_;
};

}  // namespace marvok::py
