/*
 * Runs one body on a fixed set of threads, with the calling thread as worker 0 and the others
 * started lazily. start() publishes a body pointer and bumps a generation counter under the mutex,
 * and each sleeping worker in serve() wakes, runs the body once and counts itself out of running_.
 * wait() sleeps on done_ until running_ is zero, polling the host's interrupt check between
 * timeouts, then rethrows the first recorded error. The atomic stop_ is shared: whoever sets it
 * first through exchange owns error_, and workers see it through StopCheck. Each start() must be
 * ended by wait() or abandon(), which clear body_ and error_.
 */
#include "base/parallel.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/interrupt.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace marvok::parallel {
namespace {

// What a worker thread's polls answer: stop once the pool says so.
class StopCheck final : public interrupt::Check {
 public:
  explicit StopCheck(const std::atomic<bool>& stop) : stop_(stop) {}
  void poll() override {
    // This throw is swallowed by serve(): stop_ is already set when it is raised, so only the
    // error that set stop_ reaches the caller.
    if (stop_.load(std::memory_order_relaxed)) throw Error(ErrorKind::kRuntime, "work stopped");
  }

 private:
  const std::atomic<bool>& stop_;
};

}  // namespace

unsigned default_threads() {
  if (const char* env = std::getenv("MARVOK_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    // The whole value must be digits and positive: "4x" or "0" fall through to the CPU count, and
    // "5000" is capped at 1024.
    if (end != env && *end == '\0' && n > 0) return static_cast<unsigned>(std::min(n, 1024L));
  }
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Pool::Pool(unsigned threads) : threads_(threads > 0 ? threads : 1) {}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // quit_ is set under the mutex so that no worker can test the predicate and then miss the
    // notify.
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

// Starts the worker threads 1 .. size()-1.
void Pool::launch() {
  // Worker 0 is the caller, so threads_ - 1 threads are started.
  workers_.reserve(threads_ - 1);
  for (unsigned w = 1; w < threads_; ++w) workers_.emplace_back([this, w] { serve(w); });
}

// The loop of worker thread `worker`: runs each body it is woken for.
void Pool::serve(unsigned worker) {
  StopCheck check(stop_);
  interrupt::Scope scope(&check);
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* body;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing with the last generation seen makes each start() run the body once per worker,
      // even across spurious wakeups.
      wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      body = body_;
    }
    std::exception_ptr error;
    try {
      (*body)(worker);
    } catch (forced_unwind&) {
      // This thread is being ended: counted out, the run fails.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stop_.exchange(true))
        error_ = std::make_exception_ptr(Error(ErrorKind::kRuntime, "a worker thread was ended"));
      // The worker counts itself out before rethrowing, or wait() and settle() would never see
      // running_ reach zero.
      if (--running_ == 0) done_.notify_all();
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A body's error is kept only when nothing stopped the run first.
    if (error && !stop_.exchange(true)) error_ = error;
    if (--running_ == 0) done_.notify_all();
  }
}

void Pool::settle(std::unique_lock<std::mutex>& lock, bool stop) noexcept {
  if (stop) stop_ = true;
  // Waits without polling the host, which a thread that is being ended may no longer call.
  done_.wait(lock, [&] { return running_ == 0; });
  body_ = nullptr;
  error_ = nullptr;
}

void Pool::abandon() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  settle(lock, true);
}

void Pool::start(const std::function<void(unsigned)>& body) {
  if (workers_.empty()) launch();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    // Only the started threads are counted; the caller's own part is reported to wait() through
    // `own`.
    running_ = threads_ - 1;
    stop_ = false;
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
}

void Pool::wait(std::exception_ptr own) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (own) {
    stop_ = true;
    error_ = own;
  }
  while (running_ > 0) {
    // The timed wait lets the host's check be polled every kPollInterval while workers run.
    if (done_.wait_for(lock, interrupt::kPollInterval, [&] { return running_ == 0; })) break;
    // The lock is released around the poll so that workers can finish and count themselves out
    // meanwhile.
    lock.unlock();
    try {
      interrupt::poll();
    } catch (forced_unwind&) {
      lock.lock();
      settle(lock, true);
      throw;
    } catch (...) {
      // Records the host's error as the first unless a worker's error came before; the loop keeps
      // waiting for workers to notice stop_.
      std::lock_guard<std::mutex> relock(mutex_);
      if (!stop_.exchange(true)) error_ = std::current_exception();
    }
    lock.lock();
  }
  body_ = nullptr;
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pool::run(const std::function<void(unsigned)>& body) {
  // With one thread there are no workers: the body runs inline and its errors propagate directly.
  if (threads_ == 1) {
    body(0);
    return;
  }
  start(body);
  std::exception_ptr own;
  try {
    body(0);
  } catch (forced_unwind&) {
    // The caller's thread is being ended, so the workers are stopped and awaited without the host
    // poll in wait().
    abandon();
    throw;
  } catch (...) {
    own = std::current_exception();
  }
  wait(own);
}

void Pool::start_each(size_t n, const Each& body) {
  each_next_.store(0, std::memory_order_relaxed);
  each_n_ = n;
  each_body_ = &body;
  if (!each_run_)
    each_run_ = [this](unsigned worker) { take(each_next_, each_n_, *each_body_, worker); };
  start(each_run_);
}

}  // namespace marvok::parallel
