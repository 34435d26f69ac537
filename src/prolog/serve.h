// The callers' side of the bridge (serve.cc; internal to src/prolog/).
#pragma once
#include <memory>

#include "prolog/requests.h"

namespace marvok::prolog {

// This process's bridge, started on first use (a forked child starts one
// of its own).
Bridge* bridge();

// Queues `job` and waits until a worker has served it, calling
// interrupt::poll() every interrupt::kPollInterval. When that throws, the request is aborted
// (or dropped from the queue) and the exception is thrown on once the
// request has ended, or after kAbortGrace if Prolog does not stop: the
// worker is then given up and a new one serves the queue.
void perform(const std::shared_ptr<Job>& job);

// Queues `job` and returns at once, for a request nobody waits for (a
// load ahead); false, with nothing queued, when Prolog is not available.
bool submit(const std::shared_ptr<Job>& job);

// Stops a request queued with submit() unless it has ended: drops it from
// the queue, or has the worker abort it where it may (a request in a
// critical phase runs on). Does not wait.
void withdraw(const std::shared_ptr<Job>& job);

}  // namespace marvok::prolog
