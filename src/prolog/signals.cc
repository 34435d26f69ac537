#include "prolog/signals.h"

#include <pthread.h>

#include <atomic>

namespace marvok::prolog {
namespace {

// Prolog catches C-stack overflow with its SIGSEGV handler (on an
// alternate stack) and turns it into resource_error(c_stack). It gets
// SIGSEGV from Prolog threads only; other threads keep the host's handler.
struct sigaction g_host_segv;
struct sigaction g_prolog_segv;
struct sigaction g_our_segv;
std::atomic<bool> g_segv_routed{false};
int (*g_thread_self)() = nullptr;

// The SIGSEGV handler: Prolog's for Prolog threads, the host's otherwise.
void route_segv(int sig, siginfo_t* info, void* context) {
  bool prolog = g_thread_self != nullptr && g_thread_self() >= 0;
  const struct sigaction& next = prolog ? g_prolog_segv : g_host_segv;
  if (next.sa_flags & SA_SIGINFO) {
    next.sa_sigaction(sig, info, context);
    return;
  }
  if (next.sa_handler == SIG_DFL || next.sa_handler == SIG_IGN) {
    // The fault repeats on return and ends the process as it would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    return;
  }
  next.sa_handler(sig);
}

}  // namespace

void route_segv_from(const struct sigaction& host, int (*thread_self)()) {
  struct sigaction now {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0) return;
  if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == host.sa_handler) return;  // not Prolog's
  g_prolog_segv = now;
  g_host_segv = host;
  g_thread_self = thread_self;
  g_our_segv = {};
  g_our_segv.sa_sigaction = route_segv;
  g_our_segv.sa_flags = SA_SIGINFO | SA_ONSTACK;
  g_our_segv.sa_mask = now.sa_mask;
  if (sigaction(SIGSEGV, &g_our_segv, nullptr) == 0) g_segv_routed = true;
}

void keep_segv_routed() {
  if (!g_segv_routed) return;
  struct sigaction now {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == route_segv) return;
  g_host_segv = now;
  sigaction(SIGSEGV, &g_our_segv, nullptr);
}

void block_async_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace marvok::prolog
