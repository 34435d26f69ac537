// Stopping long engine work from the host.
//
// The host installs a check for the current thread while it runs engine code
// (InterruptScope); loops that can run long call an InterruptPoll once per
// iteration, which calls the check every `every` iterations. The check
// throws to stop the work (the binding's check asks the interpreter for
// pending signals and throws HostError when a signal handler raised), so
// engine code must only hold its state in values that unwind cleanly. The
// check runs on the thread that installed it, in the middle of engine work:
// it must not touch what that work reads. Without a check, polling does
// nothing.
#pragma once
#include <cstdint>

namespace marvok {

// Throws to stop the engine work in progress; returns to let it go on.
using InterruptCheck = void (*)();

namespace detail {
inline thread_local InterruptCheck g_interrupt_check = nullptr;
}

// Installs `check` for this thread while the scope lives; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck check) : previous_(detail::g_interrupt_check) {
    detail::g_interrupt_check = check;
  }
  ~InterruptScope() { detail::g_interrupt_check = previous_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck previous_;
};

// Calls the installed check, if any (it may throw).
inline void check_interrupt() {
  if (InterruptCheck check = detail::g_interrupt_check) check();
}

// Counts the iterations of one loop and calls the check every `every`-th.
class InterruptPoll {
 public:
  explicit InterruptPoll(uint32_t every = 1u << 14) : every_(every) {}
  // One iteration: the check runs on every `every`-th call.
  void operator()() {
    if (++count_ >= every_) {
      count_ = 0;
      check_interrupt();
    }
  }
  // `n` iterations at once, for loops whose steps differ much in cost.
  void add(uint64_t n) {
    if ((count_ += n) >= every_) {
      count_ = 0;
      check_interrupt();
    }
  }

 private:
  uint64_t count_ = 0;
  uint32_t every_;
};

}  // namespace marvok
