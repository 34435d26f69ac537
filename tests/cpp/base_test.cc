// Engine tests of the base layer: the interner, the hash maps and the
// comparison of integers with a caller's numbers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/interner.h"
#include "base/interrupt.h"
#include "base/number.h"
#include "base/parallel.h"

using namespace marvok;

namespace {

TEST(Interner, DenseIdsInOrderOfFirstSight) {
  Interner in;
  EXPECT_EQ(in.intern("b"), 0u);
  EXPECT_EQ(in.intern("a"), 1u);
  EXPECT_EQ(in.intern("b"), 0u);
  EXPECT_EQ(in.intern(""), 2u);
  EXPECT_EQ(in.intern(""), 2u);
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.find("a"), 1u);
  EXPECT_EQ(in.find("c"), Interner::kNone);
  EXPECT_EQ(in.text(0), "b");
  EXPECT_EQ(in.text(2), "");
}

// Views stay where they are while the interner grows (many chunks, a text
// longer than a chunk) and when it is moved.
TEST(Interner, ViewsStayValidThroughGrowthAndMoves) {
  Interner in;
  std::vector<std::string_view> views;
  std::vector<std::string> texts;
  for (int i = 0; i < 200000; ++i) texts.push_back("t" + std::to_string(i * 7919));
  texts.push_back(std::string(3 << 20, 'x'));
  texts.push_back("after the long one");
  for (const std::string& t : texts) views.push_back(in.text(in.intern(t)));
  Interner moved = std::move(in);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(views[i], texts[i]);
    ASSERT_EQ(views[i].data(), moved.text(static_cast<uint32_t>(i)).data());
    ASSERT_EQ(moved.find(texts[i]), i);
  }
}

TEST(Interner, ClearStartsAgainFromIdZero) {
  Interner in;
  for (int i = 0; i < 10000; ++i) in.intern(std::to_string(i));
  in.clear();
  EXPECT_EQ(in.size(), 0u);
  EXPECT_EQ(in.find("5"), Interner::kNone);
  EXPECT_EQ(in.intern("5"), 0u);
  EXPECT_EQ(in.intern("x"), 1u);
  EXPECT_EQ(in.text(0), "5");
}

TEST(IdSeqInterner, SequencesOfIdsTellLengthAndOrderApart) {
  IdSeqInterner in;
  std::vector<uint32_t> a = {1, 2}, b = {2, 1}, c = {1, 2, 0}, empty;
  EXPECT_EQ(in.intern(a), 0u);
  EXPECT_EQ(in.intern(b), 1u);
  EXPECT_EQ(in.intern(c), 2u);
  EXPECT_EQ(in.intern(empty), 3u);
  EXPECT_EQ(in.intern(std::vector<uint32_t>{1, 2}), 0u);
  EXPECT_EQ(in.find(std::vector<uint32_t>{1}), IdSeqInterner::kNone);
  ASSERT_EQ(in.text(2).size(), 3u);
  EXPECT_EQ(in.text(2)[2], 0u);
}

TEST(FlatMap, TextKeysAreFoundByView) {
  FlatMap<std::string, int> m;
  m.emplace("ab", 1);
  std::string_view key = "ab";
  EXPECT_EQ(m.find(key)->second, 1);
  EXPECT_FALSE(m.contains(std::string_view("a")));
  FlatSet<std::vector<uint32_t>> s;
  s.insert({1, 2});
  EXPECT_TRUE(s.contains(std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(s.contains(std::vector<uint32_t>{2, 1}));
}

Number int_number(int64_t v) { return Number{Number::kInt, v, 0, nullptr}; }
Number real_number(double v) { return Number{Number::kReal, 0, v, nullptr}; }

TEST(Number, ComparesAnIntegerAsTheInterpreter) {
  EXPECT_TRUE(compare(2, Order::kGreaterEqual, int_number(2)));
  EXPECT_FALSE(compare(2, Order::kGreater, int_number(2)));
  EXPECT_TRUE(compare(1, Order::kLess, real_number(1.5)));
  EXPECT_FALSE(compare(1, Order::kEqual, real_number(1.5)));
  EXPECT_TRUE(compare(2, Order::kEqual, real_number(2.0)));
  for (Order op :
       {Order::kLess, Order::kLessEqual, Order::kEqual, Order::kGreater, Order::kGreaterEqual})
    EXPECT_FALSE(compare(0, op, real_number(NAN)));  // NaN is in no order
  EXPECT_TRUE(compare(INT64_MAX, Order::kLess, Number{Number::kAbove, 0, 0, nullptr}));
  EXPECT_TRUE(compare(INT64_MIN, Order::kGreater, Number{Number::kBelow, 0, 0, nullptr}));
  std::vector<std::pair<int64_t, Order>> asked;
  Number other{Number::kOther, 0, 0, [&](int64_t k, Order op) {
                 asked.emplace_back(k, op);
                 return k == 7;
               }};
  EXPECT_TRUE(compare(7, Order::kLessEqual, other));
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, Order>>{{7, Order::kLessEqual}}));
}

}  // namespace

// ---------------------------------------------------------------- worker pool

TEST(Pool, EveryWorkerRunsTheBodyOnceAndTheCallingThreadIsWorkerZero) {
  parallel::Pool pool(4);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::atomic<int>> runs(4);
    std::atomic<bool> zero_here{false};
    const auto caller = std::this_thread::get_id();
    pool.run([&](unsigned w) {
      runs[w]++;
      if (w == 0) zero_here = std::this_thread::get_id() == caller;
    });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_TRUE(zero_here);
  }
}

TEST(Pool, AnErrorStopsTheOthersAndIsRethrownAfterAllReturn) {
  parallel::Pool pool(3);
  std::atomic<int> returned{0};
  try {
    pool.run([&](unsigned w) {
      if (w == 1) throw Error(ErrorKind::kValue, "bad item");
      // Worker 2 polls as engine loops do, until its poll throws; the
      // calling thread (no check of its own here) asks stopping().
      interrupt::Ticker ticker(1);
      for (;;) {
        ticker.tick();
        if (w == 0 && pool.stopping()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      returned++;
    });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    EXPECT_STREQ(e.what(), "bad item");
  }
  EXPECT_EQ(returned.load(), 1);  // worker 0; worker 2 stopped at its poll
  std::atomic<int> again{0};
  pool.run([&](unsigned) { again++; });  // the pool is usable again
  EXPECT_EQ(again.load(), 3);
}

TEST(Pool, StartLetsTheCallingThreadWorkMeanwhile) {
  parallel::Pool pool(4);
  std::atomic<int> done{0};
  std::function<void(unsigned)> body = [&](unsigned w) {
    EXPECT_NE(w, 0u);
    done++;
  };
  pool.start(body);
  pool.wait();
  EXPECT_EQ(done.load(), 3);
}

// Where a thread is ended (pthread_exit, as an interpreter ends its daemon
// threads at exit) during a pool's work: inside the calling thread's part
// of run(), inside a worker's body, or in the calling thread's poll while
// it waits for start()'s workers.
enum class EndedIn { kCallerBody, kWorkerBody, kCallerPoll };

// A check that ends the thread that polls it.
class EndingCheck final : public interrupt::Check {
 public:
  void poll() override { pthread_exit(nullptr); }
};

std::string ended_in_name(const ::testing::TestParamInfo<EndedIn>& info) {
  static const char* const names[] = {"CallerBody", "WorkerBody", "CallerPoll"};
  return names[static_cast<int>(info.param)];
}

class PoolEnded : public ::testing::TestWithParam<EndedIn> {};

TEST_P(PoolEnded, TheThreadGoesAndTheOtherWorkersStopFirst) {
  const EndedIn where = GetParam();
  parallel::Pool pool(3);
  std::atomic<int> stopped{0};  // the workers that saw the stop and returned
  std::atomic<bool> returned{false}, failed{false};
  std::function<void(unsigned)> body = [&](unsigned w) {
    if ((w == 0 && where == EndedIn::kCallerBody) || (w == 1 && where == EndedIn::kWorkerBody))
      pthread_exit(nullptr);
    while (!pool.stopping()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    stopped++;
  };
  std::thread caller([&] {
    try {
      if (where == EndedIn::kCallerPoll) {
        EndingCheck check;
        interrupt::Scope scope(&check);
        pool.start(body);
        pool.wait();
      } else {
        pool.run(body);
      }
    } catch (const Error& e) {
      failed = std::string(e.what()) == "a worker thread was ended";
    }
    returned = true;
  });
  caller.join();
  // The calling thread went on only when a worker was ended, with an error.
  EXPECT_EQ(returned.load(), where == EndedIn::kWorkerBody);
  EXPECT_EQ(failed.load(), where == EndedIn::kWorkerBody);
  // The two workers that were not ended saw the stop before the caller
  // went on or went.
  EXPECT_EQ(stopped.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Where, PoolEnded,
                         ::testing::Values(EndedIn::kCallerBody, EndedIn::kWorkerBody,
                                           EndedIn::kCallerPoll),
                         ended_in_name);

TEST(Pool, ForEachRunsEveryItemOnceInAscendingHandOut) {
  for (unsigned threads : {1u, 4u}) {
    parallel::Pool pool(threads);
    for (size_t n : {size_t{0}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<size_t> order;  // items as the calling thread took them
      pool.for_each(n, [&](size_t item, unsigned w) {
        runs[item]++;
        if (w == 0) order.push_back(item);
      });
      for (auto& r : runs) EXPECT_EQ(r.load(), 1);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
  }
}

TEST(Pool, ForEachStopsHandingOutAfterAnError) {
  parallel::Pool pool(3);
  std::atomic<size_t> started{0};
  EXPECT_THROW(pool.for_each(100000,
                             [&](size_t item, unsigned) {
                               started++;
                               if (item == 10) throw Error(ErrorKind::kValue, "bad item");
                               std::this_thread::sleep_for(std::chrono::microseconds(20));
                             }),
               Error);
  EXPECT_LT(started.load(), 100000u);
}

TEST(Pool, StartEachLeavesTheCallingThreadFree) {
  parallel::Pool pool(4);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::atomic<int>> runs(50);
    parallel::Pool::Each body = [&](size_t item, unsigned w) {
      EXPECT_NE(w, 0u);
      runs[item]++;
    };
    pool.start_each(runs.size(), body);
    pool.wait();
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(Pool, OneThreadRunsOnTheCallingThreadAlone) {
  parallel::Pool pool(1);
  std::vector<unsigned> seen;
  pool.run([&](unsigned w) { seen.push_back(w); });
  EXPECT_EQ(seen, std::vector<unsigned>{0});
}
