// The bridge's threads: the worker's loop and how it serves each request,
// the control thread that starts Prolog and the workers, and the callers'
// side, which queues a request and waits for it (see requests.h).
#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "base/interrupt.h"
#include "prolog/calls.h"
#include "prolog/requests.h"
#include "prolog/serve.h"
#include "prolog/signals.h"

namespace marvok::prolog {

// The bridge's Prolog program (generated from src/prolog/*.pl), and the
// same compiled to quick-load format (no bytes where swipl was not found at
// build time) with the digest of its bytes.
extern const char* const kBridgeProgram;
extern const char kBridgeCompiled[];
extern const size_t kBridgeCompiled_size;
extern const uint64_t kBridgeCompiled_digest;

thread_local ThreadRole t_role;

namespace {

// The status of a Prolog that could not start, saying why.
Status fail_start(std::string message) {
  return {Code::kUnavailable, "SWI-Prolog could not start: " + message};
}

// Never destroyed: threads may still use them while the process exits.
std::mutex* g_start = new std::mutex;
Bridge* g_bridge = nullptr;   // this process's bridge
Bridge* g_serving = nullptr;  // the bridge whose workers run in this process

void serve_one(Bridge& b, Job& job);
void serve_take_over(const Api& a, Bridge& b, Job& job);

// Notes the CPU the calling thread runs on and the CPUs it may use. The
// control thread starts on that CPU, which the caller leaves free while it
// waits, and keeps to it while it starts Prolog; so does the first worker
// until it runs (unpin). A new thread is otherwise placed beside whatever
// runs on the others, such as the threads numpy's BLAS starts at import,
// which spin for a while: the first evaluation then takes up to twice as
// long. The threads Prolog itself starts inherit the CPUs they may use
// from the control thread, which has them back by then.
void note_boot_cpu(Bridge& b) {
  CPU_ZERO(&b.boot_mask);
  const int cpu = sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE &&
      pthread_getaffinity_np(pthread_self(), sizeof b.boot_mask, &b.boot_mask) == 0 &&
      CPU_ISSET(cpu, &b.boot_mask)) {
    b.boot_cpu = cpu;
  }
}

// Gives the calling thread back the CPUs the bridge's first caller may
// use (see bridge()).
void unpin(const Bridge& b) {
  if (b.boot_cpu >= 0) pthread_setaffinity_np(pthread_self(), sizeof b.boot_mask, &b.boot_mask);
}

// The next request for worker `self`, or null once it has been abandoned.
std::shared_ptr<Job> next_job(Bridge& b, Worker& self) {
  spin_until(kWorkerSpin, [&] { return b.queued.load() > 0 || self.abandoned; });
  std::unique_lock<std::mutex> lock(b.mutex);
  b.wake_worker.wait(lock, [&] { return !b.queue.empty() || self.abandoned; });
  if (self.abandoned) return nullptr;
  std::shared_ptr<Job> job = std::move(b.queue.front());
  b.queue.pop_front();
  b.queued = b.queue.size();
  job->worker = &self;
  b.busy = true;
  b.watching = job->limit > 0;
  if (b.watching) b.wake_control.notify_one();
  return job;
}

// '$marvok_serve': a worker's loop; returns once the worker is abandoned
// and its request has ended, which ends its thread.
}  // namespace

foreign_t pl_serve(term_t, int, control_t) {
  Bridge& b = *g_serving;
  unpin(b);
  block_async_signals();
  auto* self = new Worker;  // kept: callers may still point at it
  t_role.worker = self;
  std::shared_ptr<Job> taken_over;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    taken_over = std::move(b.take_over);
  }
  if (taken_over) serve_one(b, *taken_over);
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.worker = self;
  }
  b.wake_callers.notify_all();
  while (std::shared_ptr<Job> job = next_job(b, *self)) {
    serve_one(b, *job);
    give_undo(true);  // never held between requests, however an undo ended
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      job->done = true;
      job->finished = true;
      b.watching = false;
      b.busy = false;
    }
    b.wake_callers.notify_all();
  }
  t_role.worker = nullptr;
  return TRUE;
}

namespace {

// The status of a load from the bridge's reply.
Status load_status(const Reply& reply) {
  if (reply.tag == "ok") return {};
  if (reply.tag == "missing") return {Code::kNotFound, reply.message};
  return {Code::kLoadError, reply.message};
}

// After a call that ended in an abort: when the goal being asked was
// stopped at its inference bound (see '$marvok_limit_aborted'), answers it
// with kLimit and says whether goals remain to be asked.
bool limit_answered(Job& job, const Reply& r) {
  if (!r.aborted || !job.limit_abort || job.cancel) return false;
  job.limit_abort = false;
  if (job.truths.size() < job.next) job.truths.push_back(Truth::kLimit);
  return job.next < job.goals.size();
}

// Serves a goal list: a goal that aborts is answered with an error (or
// kLimit, see limit_answered) and the batch goes on from the next goal.
void serve_goals(const Api& a, Bridge& b, Job& job) {
  while (job.next < job.goals.size() && !job.cancel) {
    Reply r = call(a, b.run_goals, {{Arg::kInteger, {}, job.limit}}, 0);
    if (r.tag == "true") break;
    if (limit_answered(job, r)) continue;
    if (job.truths.size() < job.next) {
      record_error(job, r.message);
    } else {
      break;
    }
  }
}

// After a call of the evaluation's: when its undo could not run to its end
// (see undoing/1), runs it again, where nothing aborts it.
void finish_undo(const Api& a, Bridge& b, Job& job) {
  if (!job.undo_due) return;
  job.phase = Phase::kCritical;
  call(a, b.finish_undo, {{Arg::kInteger, {}, job.stack_limit}}, 0);
  job.undo_due = false;
}

// Serves an evaluation: after a goal stopped at its bound by an abort,
// the program's goals go on (resume/1) from the next one. It also reports
// what a take-over before it could not set back.
void serve_evaluation(const Api& a, Bridge& b, Job& job) {
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.left_unrestored.empty())
      job.unrestored =
          "after Ctrl-C gave up an earlier evaluation:\n" + std::move(b.left_unrestored);
    b.left_unrestored.clear();
  }
  Reply r = call(a, b.evaluate, {{Arg::kAtom, job.key}, {Arg::kInteger, {}, job.limit}}, 0);
  finish_undo(a, b, job);
  while (limit_answered(job, r)) {
    r = call(a, b.resume, {{Arg::kInteger, {}, job.limit}}, 0);
    finish_undo(a, b, job);
  }
  if (r.tag != "true" && !(job.cancel && r.aborted)) {
    if (!job.loaded) {
      job.loaded = true;
      job.status = {Code::kLoadError, r.message};
    } else if (job.truths.size() < job.next) {
      record_error(job, r.message);
    }
  }
}

// The bytes of the regular file at `path` into `out`; false for anything
// else (a pipe or a device is never read: reading would take its bytes
// from its owner) and on any error.
bool read_regular_file(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
    char extra;  // a file that grew is read again at the evaluation anyway
    ok = ok && read(fd, &extra, 1) == 0;
  }
  close(fd);
  return ok;
}

// Serves a load ahead: reads the background file and, when it is facts
// only, has the bridge's Prolog load and keep it (preload/1).
void serve_preload(const Api& a, Bridge& b, Job& job) {
  std::string& bytes = job.program.background;
  if (!read_regular_file(job.file, &bytes)) return;
  if (bytes.starts_with(job.text)) bytes.erase(0, job.text.size());
  job.key = background_key(bytes);
  job.facts = facts_kind(bytes);
  if (*job.facts != Facts::kOther && !job.cancel) call(a, b.preload, {{Arg::kAtom, job.key}}, 0);
  std::string().swap(bytes);
}

// Serves a take-over (kTakeOver), on a new worker before any request:
// undoes what the request of the abandoned worker changed (its process
// environment too, which `job` carries), as far as it can be undone while
// that request still runs, once the abandoned worker has ended an undo it
// had begun. What it could not set back is kept for the next evaluation to
// report.
void serve_take_over(const Api& a, Bridge& b, Job& job) {
  call(a, b.take_over_from, {{Arg::kAtom, job.of_evaluation ? "true" : "false"}}, 0);
  give_undo(true);  // never held past the call, however its undo ended
  std::lock_guard<std::mutex> lock(b.mutex);
  b.left_unrestored = std::move(job.unrestored);
}

// Notes the process environment an evaluation starts from, when its worker
// starts serving it: an evaluation served before it (on another host
// thread's behalf) has set back what it changed by then, where the
// caller, noting it when it queued the request, took in what that one had
// set and the undo then set it again. Under Bridge::undo, so never while
// a worker given up sets it back; under Bridge::mutex, which a caller
// giving the worker up holds to copy it (abandon).
void note_environment(Bridge& b, Job& job) {
  Environment env;
  std::lock_guard<std::timed_mutex> undoing(b.undo);
  env.take();
  std::lock_guard<std::mutex> lock(b.mutex);
  job.env = std::move(env);
}

// Serves one request on the worker. Prolog takes relative file names from
// the working directory the host has now: it would otherwise keep the one
// it saw last, whatever chdir() the host made since.
void serve_one(Bridge& b, Job& job) {
  const Api& a = api();
  a.changed_cwd();
  t_role.job = &job;
  job.phase =
      job.kind == Kind::kConsult || job.kind == Kind::kConsultText || job.kind == Kind::kGoals
          ? Phase::kCancellable
          : Phase::kCritical;
  switch (job.kind) {
    case Kind::kConsult:
      job.status = load_status(call(a, b.consult_file, {{Arg::kAtom, job.file}}));
      break;
    case Kind::kConsultText:
      job.status = load_status(call(a, b.consult_text, {{Arg::kAtom, job.file}}));
      break;
    case Kind::kGoals:
      serve_goals(a, b, job);
      break;
    case Kind::kEvaluate:
      note_environment(b, job);
      serve_evaluation(a, b, job);
      break;
    case Kind::kPreload:
      serve_preload(a, b, job);
      break;
    case Kind::kTakeOver:
      serve_take_over(a, b, job);
      break;
  }
  t_role.job = nullptr;
}

// PL_initialise with Prolog's signal handling on, which its C-stack guard
// needs; every handler it installs except SIGSEGV's is then given back to
// the host, and SIGSEGV is routed (see route_segv).
bool initialise(const Library& lib) {
  const Api& api = lib.api;
  // Leave GMP's allocation functions alone: other extension modules in the
  // same interpreter may use GMP too.
  api.action(PL_GMP_SET_ALLOC_FUNCTIONS, 0);
  // Prolog keeps argv, so it lives as long as the process. No alert
  // signal (SIGUSR2), no banner, no terminal control, no packs or init
  // file of the user. An unknown flag would make libswipl exit, so only
  // flags that SWI-Prolog 9 accepts go here.
  static std::string home_flag = "--home=" + lib.home;
  static char* argv[] = {const_cast<char*>("marvok"),
                         home_flag.data(),
                         const_cast<char*>("--sigalert=0"),
                         const_cast<char*>("--no-tty"),
                         const_cast<char*>("--quiet"),
                         const_cast<char*>("--no-packs"),
                         const_cast<char*>("-f"),
                         const_cast<char*>("none"),
                         nullptr};
  constexpr int argc = sizeof argv / sizeof argv[0] - 1;
  static struct sigaction saved[NSIG];
  static bool have[NSIG];
  for (int s = 1; s < NSIG; ++s) have[s] = sigaction(s, nullptr, &saved[s]) == 0;
  const bool ok = api.initialise(argc, argv);
  for (int s = 1; s < NSIG; ++s) {
    if (have[s] && s != SIGSEGV && s != SIGKILL && s != SIGSTOP) sigaction(s, &saved[s], nullptr);
  }
  if (ok && have[SIGSEGV]) route_segv_from(saved[SIGSEGV], api.thread_self);
  return ok;
}

// Starts (or joins) Prolog on the control thread, loads the bridge and
// starts the worker (without waiting for it to run).
Status boot(Bridge& b) {
  const Library& lib = library();
  if (!lib.problem.empty()) return {Code::kUnavailable, lib.problem};
  const Api& api = lib.api;
  block_async_signals();
  const bool own = !api.is_initialised(nullptr, nullptr);
  if (own) {
    if (!initialise(lib)) return fail_start("PL_initialise failed (home " + lib.home + ")");
    block_async_signals();
  } else if (api.thread_self() < 0 && api.thread_attach_engine(nullptr) < 0) {
    return fail_start("no Prolog engine for the bridge's thread");
  }
  if (!run_text_goal(api, "current_predicate(marvok_bridge:evaluate/2)").empty()) {
    std::string problem =
        load_program(api, {{kBridgeCompiled, kBridgeCompiled_size}, kBridgeCompiled_digest},
                     kBridgeProgram, "marvok_bridge", &b.compiled);
    if (!problem.empty()) return {Code::kDamaged, unloadable_program(problem)};
    if (!register_foreign(api)) return fail_start("registering the bridge's foreign predicates");
  }
  // In a Prolog the bridge started itself nothing but the bridge runs
  // Prolog code: it may keep what it knows of Prolog's state from one
  // request to the next. In a host's Prolog, or a forked child's, it may not.
  run_text_goal(api, own ? "marvok_bridge:note_start" : "marvok_bridge:note_joined");
  b.consult_file = api.predicate("consult_file", 3, "marvok_bridge");
  b.consult_text = api.predicate("consult_text", 3, "marvok_bridge");
  b.run_goals = api.predicate("run_goals", 1, "marvok_bridge");
  b.evaluate = api.predicate("evaluate", 2, "marvok_bridge");
  b.signal_worker = api.predicate("signal_worker", 1, "marvok_bridge");
  b.start_worker = api.predicate("start_worker", 1, "marvok_bridge");
  b.resume = api.predicate("resume", 1, "marvok_bridge");
  b.finish_undo = api.predicate("finish_undo", 1, "marvok_bridge");
  b.watch_worker = api.predicate("watch_worker", 0, "marvok_bridge");
  b.take_over_from = api.predicate("take_over", 1, "marvok_bridge");
  b.preload = api.predicate("preload", 1, "marvok_bridge");
  g_serving = &b;
  // Callers may queue requests at once: the worker serves them once it runs.
  Reply r = call(api, b.start_worker, {{Arg::kInteger, {}, int64_t{kWorkerCStack}}}, 0);
  if (r.tag != "true") return fail_start("starting the bridge's Prolog thread: " + r.message);
  return {};
}

// The control thread: starts everything, then relays interruptions to the
// worker (thread_signal/2 needs a Prolog engine, which callers lack).
void* control_main(void* arg) {
  Bridge& b = *static_cast<Bridge*>(arg);
  t_role.control = true;
  Status status = boot(b);
  unpin(b);
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.status = status;
    b.started = true;
  }
  b.wake_callers.notify_all();
  if (!status.ok()) return nullptr;
  const Api& api = library().api;
  for (;;) {
    uint64_t id = 0;
    bool spawn = false;
    {
      std::unique_lock<std::mutex> lock(b.mutex);
      auto ready = [&] { return !b.interrupts.empty() || b.spawn; };
      if (b.watching) {
        b.wake_control.wait_for(lock, kWatchEvery, ready);
      } else {
        b.wake_control.wait(lock, [&] { return ready() || b.watching; });
      }
      spawn = b.spawn;
      b.spawn = false;
      if (!spawn && !b.interrupts.empty()) {
        id = b.interrupts.front();
        b.interrupts.pop_front();
      }
    }
    if (id == 0 && !spawn) {
      call(api, b.watch_worker, {}, 0);
    } else if (spawn) {
      call(api, b.start_worker, {{Arg::kInteger, {}, int64_t{kWorkerCStack}}}, 0);
    } else {
      call(api, b.signal_worker, {{Arg::kInteger, {}, static_cast<int64_t>(id)}}, 0);
    }
  }
}

// Held by the collector thread while it works on a message (see
// '$marvok_collecting'), and by a host thread that forks meanwhile: the
// collector runs between the host's calls, and a child forked while it
// held one of Prolog's locks or the C library's would wait for it for
// good. A Prolog thread that forks (shell/1, process_create/3) does not
// wait: its child runs another program at once, and the collector may be
// waiting for that very thread's request to end.
std::mutex* g_collecting = new std::mutex;
thread_local bool t_fork_waited = false;

// Before a fork: on a host thread, waits until the collector is between
// two messages.
void before_fork() {
  t_fork_waited = g_serving != nullptr && api().thread_self() < 0;
  if (t_fork_waited) g_collecting->lock();
}

// After a fork, in the parent.
void after_fork() {
  if (t_fork_waited) g_collecting->unlock();
  t_fork_waited = false;
}

// A forked child has none of the parent's threads: it starts a bridge of
// its own on first use.
void forked_child() {
  g_start = new std::mutex;
  g_collecting = new std::mutex;
  t_role = ThreadRole{};
}

// Gives up the worker serving `job`, which did not stop when asked to
// (Bridge::mutex held): the control thread starts a new one, which
// serves the queue from now on.
void abandon(Bridge& b, Job& job) {
  Worker* worker = job.worker;
  if (worker == nullptr || worker != b.worker || worker->abandoned) return;
  worker->abandoned = true;
  b.worker = nullptr;
  b.take_over = std::make_shared<Job>();
  b.take_over->kind = Kind::kTakeOver;
  b.take_over->of_evaluation = job.kind == Kind::kEvaluate;
  b.take_over->env = job.env;
  b.spawn = true;
  b.wake_control.notify_one();
  b.wake_worker.notify_all();
}

// Starts the control thread, detached; when `pinned`, on the CPU the
// caller runs on (see note_boot_cpu).
bool start_control(Bridge* b, bool pinned) {
  if (pinned && b->boot_cpu < 0) return false;
  if (!pinned) b->boot_cpu = -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  if (pinned) CPU_SET(b->boot_cpu, &one);
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return false;
  bool made = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              (!pinned || pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0) &&
              pthread_create(&thread, &attr, control_main, b) == 0;
  pthread_attr_destroy(&attr);
  return made;
}

// With b.mutex held: marks `job` cancelled, and takes it off the queue if
// it is still there (true) or asks the control thread to interrupt it
// (false).
bool cancel_locked(Bridge& b, const std::shared_ptr<Job>& job) {
  job->cancel = true;
  auto queued = std::find(b.queue.begin(), b.queue.end(), job);
  if (queued != b.queue.end()) {
    b.queue.erase(queued);
    b.queued = b.queue.size();
    return true;
  }
  b.interrupts.push_back(job->id);
  b.wake_control.notify_one();
  return false;
}

// Queues `job` for the worker, numbering it.
void enqueue(Bridge& b, const std::shared_ptr<Job>& job) {
  keep_segv_routed();
  std::lock_guard<std::mutex> lock(b.mutex);
  job->id = ++b.last_id;
  b.queue.push_back(job);
  b.queued = b.queue.size();
  b.wake_worker.notify_one();
}

}  // namespace

Bridge* bridge() {
  static const bool hooked = pthread_atfork(before_fork, after_fork, forked_child) == 0;
  (void)hooked;
  std::lock_guard<std::mutex> lock(*g_start);
  if (g_bridge != nullptr && g_bridge->pid == getpid()) return g_bridge;
  auto* b = new Bridge;
  b->pid = getpid();
  note_boot_cpu(*b);
  bool made = start_control(b, true) || start_control(b, false);
  if (!made) {
    b->status = fail_start("could not create the bridge's thread");
    b->started = true;
  }
  std::unique_lock<std::mutex> wait(b->mutex);
  b->wake_callers.wait(wait, [&] { return b->started; });
  g_bridge = b;
  return b;
}

void perform(const std::shared_ptr<Job>& job) {
  Bridge* b = bridge();
  if (!b->status.ok()) {
    job->status = b->status;
    job->unavailable = true;
    return;
  }
  enqueue(*b, job);
  spin_until(kCallerSpin, [&] { return job->finished.load(); });
  std::unique_lock<std::mutex> lock(b->mutex);
  const bool polled = interrupt::current() != nullptr;
  std::exception_ptr stop;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (!job->done) {
    if (stop) {
      if (b->wake_callers.wait_until(lock, deadline) == std::cv_status::timeout) {
        abandon(*b, *job);
        break;
      }
      continue;
    }
    if (!polled) {
      b->wake_callers.wait(lock);
      continue;
    }
    b->wake_callers.wait_for(lock, interrupt::kPollInterval);
    if (job->done) break;
    lock.unlock();
    try {
      interrupt::poll();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it go
    } catch (...) {
      stop = std::current_exception();
    }
    lock.lock();
    if (!stop) continue;
    if (cancel_locked(*b, job)) break;
    deadline = std::chrono::steady_clock::now() + kAbortGrace;
  }
  if (stop) std::rethrow_exception(stop);
}

const Bridge* serving_bridge() { return g_serving; }

void collecting(bool begin) {
  if (begin) {
    g_collecting->lock();
  } else {
    g_collecting->unlock();
  }
}

bool take_undo() {
  Worker* self = t_role.worker;
  if (self == nullptr) return false;
  if (self->undo_depth > 0) {
    ++self->undo_depth;
    return true;
  }
  std::timed_mutex& undo = g_serving->undo;
  while (!undo.try_lock_for(kUndoSlice)) {
    if (api().handle_signals() < 0) return false;
  }
  self->undo_depth = 1;
  return true;
}

void give_undo(bool all) {
  Worker* self = t_role.worker;
  if (self == nullptr || self->undo_depth == 0) return;
  self->undo_depth = all ? 0 : self->undo_depth - 1;
  if (self->undo_depth == 0) g_serving->undo.unlock();
}

bool submit(const std::shared_ptr<Job>& job) {
  Bridge* b = bridge();
  if (!b->status.ok()) return false;
  enqueue(*b, job);
  return true;
}

void withdraw(const std::shared_ptr<Job>& job) {
  Bridge* b = g_bridge;                            // set before `job` was submitted
  if (b == nullptr || b->pid != getpid()) return;  // a forked child has none of it
  std::lock_guard<std::mutex> lock(b->mutex);
  if (job->done || job->cancel || job->id == 0) return;
  cancel_locked(*b, job);
}

}  // namespace marvok::prolog
