// The bridge's requests, its workers and the state they share (internal to
// src/prolog/).
//
// Threads: callers (any host thread, no Prolog engine) queue a Job and wait;
// the worker (a Prolog thread) serves the queue, one Job at a time; the
// control thread (a Prolog engine of its own) starts Prolog and the workers
// and sends the worker Prolog signals (interrupts, watches). A worker whose
// request cannot be stopped is abandoned: it ends once that request does,
// and a new worker serves the queue.
//
// Who owns each shared field:
//
// | field                                   | owner                                      |
// |-----------------------------------------|--------------------------------------------|
// | Job inputs (kind .. limit)              | caller, before queueing; read-only after    |
// |                                         | (kPreload: program and key the worker's)    |
// | Job::env                                | the worker serving it, under Bridge::undo   |
// |                                         | and Bridge::mutex; read by a caller giving  |
// |                                         | the worker up (abandon), under Bridge::mutex |
// | Job::id                                 | caller, under Bridge::mutex when queued      |
// | Job worker-side fields (next .. facts)  | the worker serving it (t_role.job), only   |
// | Job answers (status .. errors)          | that worker; the caller reads them once     |
// |                                         | `done` (read under Bridge::mutex)            |
// | Job::worker, Job::done                  | Bridge::mutex                              |
// | Job::finished, Job::cancel              | atomics: set by worker / caller, read by any |
// | Bridge queue, interrupts, last_id,      | Bridge::mutex                              |
// | worker, spawn, take_over,               |                                            |
// | left_unrestored, watching, started,     |                                            |
// | status                                  |                                            |
// | Bridge::queued                          | atomic mirror of queue.size(), for spinning |
// | Bridge::busy                            | atomic: set by the worker under             |
// |                                         | Bridge::mutex, read by the collector        |
// | Bridge predicates (consult_file ..),    | written once at start, before any worker   |
// | Bridge::compiled                        |                                            |
// | Bridge::boot_cpu, boot_mask             | the first caller, before the control thread |
// | the undos of the state outside the     | Bridge::undo (taken from Prolog through    |
// | programs, the process environment       | '$marvok_undo_lock')                       |
// | Worker::abandoned                       | atomic: set by a caller under Bridge::mutex |
// | t_role                                  | thread-local to each thread                |
// | Worker::undo_depth                      | that worker's thread                       |
// | atoms (foreign.cc)                      | written once at start, before any worker   |
// | functor cache (foreign.cc)              | thread-local to each worker                |
#pragma once
#include <SWI-Prolog.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prolog/bridge.h"
#include "prolog/decisions.h"
#include "prolog/environment.h"
#include "prolog/goal_text.h"
#include "prolog/library.h"

namespace marvok::prolog {

// C stack of a worker: deep enough for terms nested some 100,000 deep;
// deeper ones meet Prolog's stack guard and raise resource_error(c_stack).
constexpr size_t kWorkerCStack = size_t{64} << 20;

// How long a caller that asked for an interruption waits for Prolog to
// stop before it gives the worker up (see abandon()).
constexpr std::chrono::milliseconds kAbortGrace{900};

// How often the control thread has the worker check that the goal it asks
// keeps to its inference bound (see '$marvok_watch').
constexpr std::chrono::milliseconds kWatchEvery{250};

// kTakeOver: what a new worker serves before any request, when the worker
// before it was given up (see take_over/1).
enum class Kind { kConsult, kConsultText, kGoals, kEvaluate, kPreload, kTakeOver };

struct Worker;

// One request: its inputs, what the worker found, and the handshake.
struct Job {
  Kind kind = Kind::kGoals;
  uint64_t id = 0;

  std::string file;  // kConsult, kPreload: the path; kConsultText: the source identity
  std::string text;  // kConsultText; kPreload: what to drop from the start of the file's bytes
  Program program;   // kEvaluate; kPreload: the background, read by the worker
  std::string key;   // kEvaluate, kPreload: identifies the background's bytes
  long theory_lines = 0;
  std::vector<std::string> goals;
  long limit = 0;
  Environment env;             // kEvaluate: the process environment before it, noted by its worker;
                               // kTakeOver: the one the given-up evaluation noted
  bool of_evaluation = false;  // kTakeOver: the given-up request was an evaluation

  // Worker-side state while the request is served.
  size_t next = 0;                    // the next goal to hand out
  bool fast = false;                  // simple goals may be built without the reader
  Phase phase = Phase::kCancellable;  // whether an interruption may abort Prolog now
  const char* refused = nullptr;      // the text of a call refused on the worker (halt/1,
                                      // thread_exit/1), until reported
  bool loaded = false;                // kEvaluate: the program's load was reported
  bool limit_abort = false;           // the goal asked was aborted at its inference bound
  Watch watch;                        // the bounded call started last ('$marvok_bounded')
  std::string whole;                  // kEvaluate: theory and background, made when asked
  std::optional<Facts> facts;         // what the background is, once asked
  bool touched = false;               // may have changed the state outside its program,
  std::string touched_by;             // for this reason (the first, written with writeq/1)
  std::string unrestored;             // the parts of that state not set back, one per line
  bool undo_due = false;              // an evaluation's undo has not run to its end,
  int64_t stack_limit = 0;            // and the worker's stack limit before it
  std::string checked_name;           // the predicate of the goal last checked as closed
  size_t checked_arity = SIZE_MAX;    // (see '$marvok_next')

  // Answers.
  Status status;
  std::vector<Truth> truths;        // per goal asked, in order
  std::vector<std::string> errors;  // goals that raised, in order
  bool unavailable = false;

  // Caller and worker meet here, under Bridge::mutex; `finished` mirrors
  // `done` for a caller that spins before it sleeps.
  Worker* worker = nullptr;  // the worker serving it, once taken
  bool done = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> cancel{false};
};

// A Prolog thread that serves the queue. One serves it at a time; a worker
// whose request cannot be stopped is abandoned (and ends once its request
// does) and the next one serves the queue instead. Never freed: callers may
// still point at it.
struct Worker {
  std::atomic<bool> abandoned{false};
  int undo_depth = 0;  // how many times over it holds Bridge::undo (take_undo)
};

// The bridge of this process: the request queue, the threads' meeting
// points and the bridge predicates.
struct Bridge {
  pid_t pid = 0;
  std::mutex mutex;
  std::condition_variable wake_worker;
  std::condition_variable wake_callers;
  std::condition_variable wake_control;
  std::deque<std::shared_ptr<Job>> queue;
  std::atomic<size_t> queued{0};    // queue.size(), for a worker that spins before it sleeps
  std::atomic<bool> busy{false};    // the worker serves a request (see '$marvok_worker_idle')
  std::deque<uint64_t> interrupts;  // requests to abort, for the control thread
  uint64_t last_id = 0;
  bool started = false;  // status is final
  Status status;
  Worker* worker = nullptr;  // the worker serving the queue; null while one starts
  bool spawn = false;        // the control thread is to start a new worker
  bool watching = false;     // the worker asks goals under an inference bound
  // What the next worker serves before any request, when one was given up
  // (kTakeOver), else null; and what it could not set back, for the next
  // evaluation to report.
  std::shared_ptr<Job> take_over;
  std::string left_unrestored;

  bool compiled = false;  // the bridge's program was loaded in its compiled form

  // Held while a worker undoes what an evaluation changed outside its
  // program, the process environment included (undo/1 in undo.pl,
  // through '$marvok_undo_lock'). An abandoned worker
  // and the one taking over never undo at once, and no program can take
  // it (a Prolog mutex can be taken by name).
  std::timed_mutex undo;

  // The CPU the first caller ran on, where the control thread starts
  // Prolog (-1: anywhere), and the CPUs it may use once Prolog has started.
  int boot_cpu = -1;
  cpu_set_t boot_mask;

  // The bridge's Prolog entry points (module marvok_bridge).
  predicate_t consult_file = nullptr;
  predicate_t consult_text = nullptr;
  predicate_t run_goals = nullptr;
  predicate_t evaluate = nullptr;
  predicate_t resume = nullptr;
  predicate_t finish_undo = nullptr;
  predicate_t signal_worker = nullptr;
  predicate_t watch_worker = nullptr;
  predicate_t start_worker = nullptr;
  predicate_t take_over_from = nullptr;
  predicate_t preload = nullptr;
};

// What the calling thread is to the bridge: on a worker, that worker and
// the request it serves (a take-over too); on the control thread, control.
// Empty on every other thread (the host's, a program's).
struct ThreadRole {
  Worker* worker = nullptr;
  Job* job = nullptr;
  bool control = false;
};
extern thread_local ThreadRole t_role;

// How long a worker waits for Bridge::undo between two looks for Prolog
// signals.
constexpr std::chrono::milliseconds kUndoSlice{10};

// On a worker inside a foreign predicate: takes Bridge::undo (again, when
// this thread holds it already), answering Prolog signals while it waits;
// false, with the signal's exception pending, when one raised (an abort),
// and on any other thread.
bool take_undo();

// Gives back Bridge::undo once (`all`: however often this thread took it);
// nothing when this thread does not hold it.
void give_undo(bool all = false);

// The bridge whose workers run in this process, once Prolog has started
// (else null).
const Bridge* serving_bridge();

// On the collector thread: it begins (true) or ends (false) emptying a
// module, which a fork waits for (serve.cc).
void collecting(bool begin);

// '$marvok_serve': a worker's loop (serve.cc).
foreign_t pl_serve(term_t a0, int arity, control_t context);

// Defines the foreign predicates '$marvok_*' in module marvok_bridge and
// makes the atoms they compare with (foreign.cc).
bool register_foreign(const Api& api);

// Records that the goal last handed out raised; whether to ask on.
bool record_error(Job& job, std::string message);

// What identifies a background: a hash of its bytes and their number
// (bridge.cc).
std::string background_key(std::string_view bytes);

// How long a worker that has served a request spins for the next one
// before it sleeps: callers that ask in a loop queue it well within this.
constexpr std::chrono::microseconds kWorkerSpin{200};

// How long a caller spins for its request before it sleeps: waking a
// sleeping thread takes 0.05-0.5 ms on an idle machine, as long as a small
// evaluation takes to serve.
constexpr std::chrono::microseconds kCallerSpin{1000};

// Waits up to `spin` for `ready` without sleeping, but for threads that
// wait for the same CPU: a thread put to sleep takes far longer to wake
// than a short request takes to serve.
template <typename F>
void spin_until(std::chrono::microseconds spin, F ready) {
  const auto until = std::chrono::steady_clock::now() + spin;
  while (!ready()) {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() > until) return;
    sched_yield();  // a thread waiting for this CPU (the worker, say) runs first
  }
}

}  // namespace marvok::prolog
