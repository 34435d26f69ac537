// Stopping long engine work at the host's request.
//
// The host sets one fallback check for the process and may install a check
// of its own for the calling thread (Scope); loops that can run long call
// poll() every so often, usually through a Ticker. The check returns to let
// the work go on, or throws to stop it (the Python binding throws the host
// error once KeyboardInterrupt is pending). Without a check, poll() does
// nothing, so engine code and its tests run unchanged.
//
// Asking the host can cost (the binding takes the interpreter's lock back
// to ask), so a check that is asked often lets a question through a
// Throttle; a thread that waits for others asks once per kPollInterval.
// Either way Ctrl-C stops work within about kPollInterval of its arrival.
#pragma once
#include <chrono>
#include <cstdint>

namespace marvok::interrupt {

// The host's question "should this work stop?".
class Check {
 public:
  virtual ~Check() = default;
  // Returns to go on; throws to stop the running work.
  virtual void poll() = 0;
};

namespace detail {
inline thread_local Check* current = nullptr;
inline Check* fallback = nullptr;
}  // namespace detail

// Sets the check of every thread that installed none (the host sets it
// once, before any engine work; it must be safe to ask from any thread).
inline void set_fallback(Check* check) { detail::fallback = check; }

// The check installed for this thread, else the fallback, or nullptr.
inline Check* current() {
  Check* c = detail::current;
  return c != nullptr ? c : detail::fallback;
}

// Asks the current check, if any; may throw.
inline void poll() {
  if (Check* c = current()) c->poll();
}

// Installs a check for this thread while the scope lives, then restores
// the one installed before.
class Scope {
 public:
  explicit Scope(Check* check) : previous_(detail::current) { detail::current = check; }
  ~Scope() { detail::current = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Check* previous_;
};

// The longest that a thread waiting for others, or a Throttle, goes
// without asking the host.
inline constexpr std::chrono::milliseconds kPollInterval{20};

// Lets a question to the host through at most once per kPollInterval of
// `Clock` (std::chrono::steady_clock, or a test's own), the first at once:
// the one interval of every question, which no user of it can change.
template <class Clock = std::chrono::steady_clock>
class Throttle {
 public:
  // Whether a question may go through now; if so, the next may one interval on.
  bool due() {
    const typename Clock::time_point now = Clock::now();
    if (started_ && now < next_) return false;
    started_ = true;
    next_ = now + kInterval;
    return true;
  }

 private:
  static constexpr typename Clock::duration kInterval = kPollInterval;
  typename Clock::time_point next_{};
  bool started_ = false;
};

// Counts the steps of a loop and polls at every `every`-th step.
class Ticker {
 public:
  explicit Ticker(uint32_t every = 1024) : every_(every) {}
  // One step of the loop; may throw from the check.
  void tick() {
    if (++count_ >= every_) {
      count_ = 0;
      poll();
    }
  }

 private:
  uint32_t every_;
  uint32_t count_ = 0;
};

}  // namespace marvok::interrupt
