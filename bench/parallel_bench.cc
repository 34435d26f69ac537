// The engine's worker pool (base/parallel.h) against the simplest library
// ways of spreading one batch over the cores, on the binding's pattern: a
// batch of items handed out by an atomic counter, all threads taking items
// until none is left, the calling thread one of them; then the next batch.
// Binding one batch of examples makes four such runs (literal lookup,
// literal reading, the walks, the merge by shard), batches start at 16
// examples per thread, and the bottom-clause builder overlaps one stretch
// of 256 examples with the calling thread's work (start / wait).
//
//   parallel_bench [--threads 4] [--batches 2000] [--repeat 3]
//
// For each item cost (none, about 1 us, 20 us, 200 us) and batch size, the
// time per batch of four ways, the fastest of R rounds each:
//   each    Pool::for_each, which hands the items out itself;
//   pool    Pool::run over the pool's threads, started once, the body
//           taking items off its own counter;
//   thread  std::thread for each worker but the calling one, started for
//           the batch and joined at its end;
//   async   std::async(std::launch::async) for each worker but the calling
//           one, its future waited for at the batch's end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"

namespace {

std::atomic<uint64_t> g_sink{0};

// About `units` tenths of a microsecond of work that the compiler keeps.
void work(uint32_t units) {
  uint64_t x = units + 1;
  for (uint32_t i = 0; i < units * 40; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  g_sink.fetch_add(x & 1, std::memory_order_relaxed);
}

// The body of one batch: items taken off a shared counter until none is left.
struct Batch {
  size_t items;
  uint32_t units;
  std::atomic<size_t> next{0};
  void body() {
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= items) return;
      work(units);
    }
  }
};

using Runner = std::function<void(Batch&)>;

// Seconds for `batches` batches of `items` items of `units` each through `run`.
double time_batches(const Runner& run, size_t batches, size_t items, uint32_t units) {
  auto start = std::chrono::steady_clock::now();
  for (size_t b = 0; b < batches; ++b) {
    Batch batch{items, units};
    run(batch);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 4;
  size_t batches = 2000;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(2, std::atoi(argv[++i])));
    } else if (arg == "--batches" && i + 1 < argc) {
      batches = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: parallel_bench [--threads T] [--batches B] [--repeat R]\n");
      return arg == "--help" ? 0 : 2;
    }
  }

  marvok::parallel::Pool pool(threads);
  const Runner by_each = [&](Batch& b) {
    pool.for_each(b.items, [&](size_t, unsigned) { work(b.units); });
  };
  const Runner by_pool = [&](Batch& b) { pool.run([&](unsigned) { b.body(); }); };
  const Runner by_thread = [&](Batch& b) {
    std::vector<std::thread> others;
    for (unsigned w = 1; w < threads; ++w) others.emplace_back([&] { b.body(); });
    b.body();
    for (std::thread& t : others) t.join();
  };
  const Runner by_async = [&](Batch& b) {
    std::vector<std::future<void>> others;
    for (unsigned w = 1; w < threads; ++w)
      others.push_back(std::async(std::launch::async, [&] { b.body(); }));
    b.body();
    for (auto& f : others) f.get();
  };

  std::printf("%u threads, %zu batches per figure, best of %d\n", threads, batches, repeat);
  std::printf(
      "item us: the work of one item; items: per batch; each, pool, thread, async: us per batch\n"
      "of each way; each/pool, thread/pool, async/pool: that way's time over the pool's (above\n"
      "1: slower than the pool)\n\n");
  std::printf("%8s %7s %12s %12s %12s %12s %10s %12s %11s\n", "item us", "items", "each us",
              "pool us", "thread us", "async us", "each/pool", "thread/pool", "async/pool");
  struct Case {
    uint32_t units;  // tenths of a microsecond per item
    size_t items;
  };
  const Case cases[] = {{0, 16 * threads},   {10, 16 * threads}, {10, 256},
                        {200, 16 * threads}, {200, 256},         {2000, 16 * threads}};
  for (const Case& c : cases) {
    // Fewer batches for the long items, so that each figure takes about as long.
    size_t n = c.units >= 2000  ? std::max<size_t>(1, batches / 20)
               : c.units >= 200 ? std::max<size_t>(1, batches / 4)
                                : batches;
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    for (int r = 0; r < repeat; ++r) {
      const Runner* runners[4] = {&by_each, &by_pool, &by_thread, &by_async};
      for (int k = 0; k < 4; ++k)
        best[k] = std::min(best[k], time_batches(*runners[k], n, c.items, c.units));
    }
    const double per = 1e6 / static_cast<double>(n);
    std::printf("%8.1f %7zu %12.1f %12.1f %12.1f %12.1f %9.2fx %11.2fx %10.2fx\n", c.units / 10.0,
                c.items, best[0] * per, best[1] * per, best[2] * per, best[3] * per,
                best[0] / best[1], best[2] / best[1], best[3] / best[1]);
    std::fflush(stdout);
  }
  return 0;
}
