// How long engine work asks its host whether to stop.
//
// Engine code never talks to the host interpreter, so it cannot see a
// pending Ctrl-C itself. Work that can run for more than a fraction of a
// second takes an Interrupt and asks it every kInterruptPoll or so; when
// the host wants the work to end (the binding: a KeyboardInterrupt became
// pending), the work stops, leaves its own state consistent and throws
// HostError(), so the host's own exception reaches the caller.
#pragma once
#include <chrono>

#include "base/error.h"

namespace marvok {

// How often long work should ask: often enough that Ctrl-C feels instant.
inline constexpr std::chrono::milliseconds kInterruptPoll{20};

class Interrupt {
 public:
  virtual ~Interrupt() = default;

  // True when the host wants the work to stop; the host has then recorded
  // why. Called from the thread that started the work.
  virtual bool stop_requested() = 0;

  // Throws HostError() when stop_requested() is true.
  void check() {
    if (stop_requested()) throw HostError();
  }
};

// For tight loops: check() at most once per kInterruptPoll, reading the
// clock only every `stride` calls of tick().
class InterruptTicker {
 public:
  // Asks `interrupt` (which may be null: never stop) from tick().
  explicit InterruptTicker(Interrupt* interrupt, unsigned stride = 1024)
      : interrupt_(interrupt), stride_(stride), left_(stride) {}

  // Counts one step; now and then asks the host and throws HostError() when
  // it wants the work to stop.
  void tick() {
    if (interrupt_ == nullptr || --left_ != 0) return;
    left_ = stride_;
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kInterruptPoll;
    interrupt_->check();
  }

 private:
  Interrupt* interrupt_;
  unsigned stride_;
  unsigned left_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace marvok
