// Signals in a host that embeds Prolog: the host keeps its handlers,
// Prolog threads get Prolog's SIGSEGV handler (its C-stack guard), and
// asynchronous signals go to the host's threads only.
#pragma once
#include <signal.h>

namespace marvok::prolog {

// Puts a router in front of the SIGSEGV handler Prolog installed, `host`
// being the handler Prolog replaced: faults on Prolog threads (those for
// which thread_self() >= 0) go to Prolog's, others to the host's.
void route_segv_from(const struct sigaction& host, int (*thread_self)());

// Someone (the host's faulthandler, say) may have taken SIGSEGV since
// route_segv_from: their handler becomes the host's and the routing is
// put back.
void keep_segv_routed();

// Blocks every asynchronous signal on the calling thread, so that they go
// to the host's threads.
void block_async_signals();

}  // namespace marvok::prolog
