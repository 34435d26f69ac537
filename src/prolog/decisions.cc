/*
 * Decides, as pure checks, when the worker aborts a cancelled request or an overrun bounded goal.
 */
#include "prolog/decisions.h"

namespace marvok::prolog {

bool abort_now(uint64_t asked, uint64_t serving, bool cancelled, Phase phase) {
  return asked == serving && cancelled && phase == Phase::kCancellable;
}

bool bound_overrun(const Watch& watch, size_t asking, size_t answered, int64_t count, long limit,
                   bool may_abort) {
  // No limit, no right to abort, all goals answered, or a watch on another goal all mean no
  // overrun.
  if (limit <= 0 || !may_abort || answered >= asking || watch.goal != asking) return false;
  return count - watch.from > limit;
}

}  // namespace marvok::prolog
