// The worker's decisions to abort what it runs, as pure functions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace marvok::prolog {

// Where a request stands: Prolog may be aborted while it runs the user's
// program or goals, never while the bridge undoes what they changed.
enum class Phase : unsigned char { kCancellable, kCritical };

// Whether the worker, serving request `serving` in `phase`, aborts now on a
// signal sent for request `asked`: only the request whose caller stopped
// it (`cancelled`), and only when it may be aborted. A signal that arrives
// late, once its request has ended, is for a request no longer served.
bool abort_now(uint64_t asked, uint64_t serving, bool cancelled, Phase phase);

// The goal whose bounded call runs: which goal, and the worker's inference
// count when that call started (what the worker ran before it, reading and
// checking the goal, is not the goal's).
struct Watch {
  size_t goal = 0;  // 1 + the goal's index; 0 for none
  int64_t from = 0;
};

// Whether the goal being asked has overrun its inference bound `limit`,
// seen with inference count `count`; `asking` is 1 + the index of the
// goal handed out last, `answered` the number of goals answered, `watch`
// the bounded call started last, and `may_abort` whether the request may
// be aborted now. A goal overran when its bounded call has run more than
// `limit` inferences, which the bound would have stopped unless the
// program caught the bound's exception itself.
bool bound_overrun(const Watch& watch, size_t asking, size_t answered, int64_t count, long limit,
                   bool may_abort);

}  // namespace marvok::prolog
