// Worker threads for engine work that is spread over the cores.
//
// A Pool runs one body on every worker at once, the calling thread being
// worker 0, and returns when all are done. Work over numbered items goes
// through for_each(), which hands the items out in ascending order; results
// are merged by the caller afterwards, in item order, so they never depend
// on the number of threads or on which thread did what.
//
// Against a std::thread (or std::async) per worker for each run
// (bench/parallel_bench.cc, 4 threads): 60 us against 125 us per run of an
// empty batch of 64 items, 220 us against 280 us for 64 items of 20 us;
// 8 threads: 135 us against 375 us; equal once items take 200 us. Binding
// 10^4 examples at max_literals 2 on 4 threads (bench/bench_binding.py):
// 0.58 s against 0.68 s; 10^3 at max_literals 3: 0.98 s against 1.07 s.
//
// Stopping: the calling thread keeps the check installed by its host
// (interrupt.h) and polls it while it waits; when the check throws, the
// other workers stop at their next poll and the error is rethrown once all
// have returned. An error thrown by a body on any worker does the same.
//
// A thread being ended (pthread_exit or cancellation: the forced unwinding
// abi::__forced_unwind, as a host's interpreter does to its daemon threads
// at exit) is never caught and kept: the pool stops the other workers,
// waits for them without asking the host anything (the ended thread may no
// longer call it), and lets the unwinding go on. A worker ended inside a
// body is counted out, and the run fails with an error. Engine code that
// catches everything follows the same rule (forced_unwind below).
#pragma once
#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace marvok::parallel {

// A cell of a plain array that several threads read and write, each
// writing the same value or its own flag: relaxed atomic access without
// std::atomic_ref, which not every standard library has yet.
template <class T>
T relaxed_load(const T& cell) {
  return __atomic_load_n(&cell, __ATOMIC_RELAXED);
}
template <class T>
void relaxed_store(T& cell, T value) {
  __atomic_store_n(&cell, value, __ATOMIC_RELAXED);
}

// The forced unwinding that ends a thread: catch it before `...` and let
// it go at once (`throw;`), calling no host on the way.
using forced_unwind = abi::__forced_unwind;

// How engine work that runs on the pool is handed to its host: released(work)
// runs `work` with the host's lock (the interpreter's GIL) released.
using Released = std::function<void(const std::function<void()>&)>;

// The number of threads to use: the environment variable MARVOK_THREADS
// when it holds a positive integer, else the number of CPUs this process
// may run on (sched_getaffinity where the system has it).
unsigned default_threads();

class Pool {
 public:
  // A pool of `threads` workers (at least 1), the calling thread included;
  // the other threads start when first needed.
  explicit Pool(unsigned threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return threads_; }
  // Whether the running work is being stopped: bodies test it between items.
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

  // Runs body(worker) on workers 0 .. size()-1 at once, 0 on the calling
  // thread; returns when every one has returned, rethrowing the first error.
  void run(const std::function<void(unsigned)>& body);

  // Runs body(item, worker) once for each item 0 .. n-1 over the workers
  // (worker 0 the calling thread), handing the items out in ascending
  // order; once the work is being stopped no further item starts. Returns
  // when all are done, rethrowing the first error.
  template <class Body>
  void for_each(size_t n, const Body& body) {
    if (n == 0) return;
    std::atomic<size_t> next{0};
    run([&](unsigned worker) { take(next, n, body, worker); });
  }

  // The body of start_each(): body(item, worker).
  using Each = std::function<void(size_t, unsigned)>;
  // for_each() on workers 1 .. size()-1 only, returning at once; wait()
  // ends it, and `body` must live until then. Needs size() > 1.
  void start_each(size_t n, const Each& body);

  // Starts body(worker) on workers 1 .. size()-1 only and returns at once,
  // so that the calling thread can do other work meanwhile; `body` must
  // live until wait() returns. Needs size() > 1.
  void start(const std::function<void(unsigned)>& body);
  // Waits for the workers that start() set going, answering the host's
  // check meanwhile; rethrows the first error. `own` is an error of the
  // calling thread's part, if any, reported as the first.
  void wait(std::exception_ptr own = nullptr);
  // Stops the workers that start() set going and waits for them without
  // polling: for a calling thread that is being ended (forced_unwind).
  void abandon() noexcept;

 private:
  void launch();
  void serve(unsigned worker);
  // Waits, holding `lock`, until no worker runs; `stop` first asks them to.
  void settle(std::unique_lock<std::mutex>& lock, bool stop) noexcept;
  // The items of a for_each() that `worker` takes from `next`, one at a time.
  template <class Body>
  void take(std::atomic<size_t>& next, size_t n, const Body& body, unsigned worker) {
    for (;;) {
      if (stopping()) return;
      const size_t item = next.fetch_add(1, std::memory_order_relaxed);
      if (item >= n) return;
      body(item, worker);
    }
  }

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(unsigned)>* body_ = nullptr;
  uint64_t generation_ = 0;
  unsigned running_ = 0;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  // The running start_each(): its items, its body and what the workers run.
  std::atomic<size_t> each_next_{0};
  size_t each_n_ = 0;
  const Each* each_body_ = nullptr;
  std::function<void(unsigned)> each_run_;
};

}  // namespace marvok::parallel
