// Engine tests of the background index and the bottom-clause engine, on
// ASCII text (the differential test against the term-by-term scan is in
// tests/test_examples_engine.py).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "examples/background.h"
#include "examples/bottom_clause.h"
#include "examples/table_fill.h"

using namespace marvok;
using namespace marvok::examples;

namespace {

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  LineSplitter s;
  std::vector<std::string> out;
  auto emit = [&](std::string_view line) { out.emplace_back(line); };
  for (const auto& c : chunks) s.feed(c, emit);
  s.finish(emit);
  return out;
}

TEST(LineSplitter, BoundariesLikeSplitlines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_all({"a\nb\r\nc\rd"}), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_all({"a\n\nb\n"}), (V{"a", "", "b"}));
  EXPECT_EQ(split_all({"a\vb\fc\x1c"
                       "d\x1d"
                       "e\x1e"
                       "f"}),
            (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_all({"a\xc2\x85"
                       "b\xe2\x80\xa8"
                       "c\xe2\x80\xa9"
                       "d\xe2\x80\xaa"}),
            (V{"a", "b", "c", "d\xe2\x80\xaa"}));
  EXPECT_EQ(split_all({""}), V{});
}

TEST(LineSplitter, LinesAcrossChunks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_all({"has_", "car(e", "_0,c1).\nsh", "ort(c1)."}),
            (V{"has_car(e_0,c1).", "short(c1)."}));
  // CR LF split between two chunks is one boundary.
  EXPECT_EQ(split_all({"a\r", "\nb"}), (V{"a", "b"}));
  EXPECT_EQ(split_all({"a\r", "b"}), (V{"a", "b"}));
}

struct Fixture {
  logic::TextConstants constants;
  Background bg;
  std::unique_ptr<BottomClauseEngine> engine;

  Fixture(const std::vector<std::string>& lines, std::vector<std::string> c = {})
      : constants(c.begin(), c.end()) {
    BackgroundBuilder b(constants);
    for (const auto& l : lines) b.add_line(l);
    bg = b.finish();
    engine = std::make_unique<BottomClauseEngine>(bg);
  }
  std::vector<std::string> run(const char* example, int64_t passes) {
    return engine->build(example, passes);
  }
};

using V = std::vector<std::string>;

TEST(BottomClause, ChainInFileOrderTakesOnePass) {
  Fixture f({"has_car(e_0,c1).", "short(c1).", "has_load(c1,l1).", "load_count(l1,3)."});
  EXPECT_EQ(f.run("target(e_0).", 1),
            (V{"has_car(A,B)", "short(B)", "has_load(B,C)", "load_count(C,3)"}));
}

TEST(BottomClause, EarlierFactWaitsForTheNextPass) {
  Fixture f({"short(c1).", "has_car(e_0,c1).", "has_load(c1,l1).", "load_count(l1,3)."});
  EXPECT_EQ(f.run("target(e_0).", 1), (V{"has_car(A,B)", "has_load(B,C)", "load_count(C,3)"}));
  EXPECT_EQ(f.run("target(e_0).", 2),
            (V{"has_car(A,B)", "has_load(B,C)", "load_count(C,3)", "short(B)"}));
}

TEST(BottomClause, FirstArgumentMustBeKnownOrConstant) {
  Fixture plain({"owns(x,e_0).", "has_car(e_10,c3)."});
  EXPECT_EQ(plain.run("target(e_0).", 2), V{});
  EXPECT_EQ(plain.run("target(e_1).", 2), V{});
  Fixture with_x({"owns(x,e_0)."}, {"x"});
  EXPECT_EQ(with_x.run("target(e_0).", 1), (V{"owns(x,A)"}));
}

TEST(BottomClause, ConstantsNumbersAndUpperCaseStayAsWritten) {
  Fixture f({"has_car(e_0,c1).", "short(c1).", "colour(e_0,RED).", "q(3,z)."}, {"c1"});
  EXPECT_EQ(f.run("target(e_0).", 3), (V{"has_car(A,c1)", "colour(A,RED)"}));
  Fixture g({"load_count(e_0,3).", "q(3,z)."});
  EXPECT_EQ(g.run("target(e_0).", 3), (V{"load_count(A,3)"}));
}

TEST(BottomClause, RepeatedTermsAndLines) {
  Fixture f({"p(e_0,x,x).", "p(e_0,x,x).", "r(a,b)."});
  EXPECT_EQ(f.run("target(e_0).", 1), (V{"p(A,B,B)"}));
  EXPECT_EQ(f.run("p(a,a).", 1), (V{"r(A,C)"}));
  EXPECT_EQ(f.run("t().", 2), V{});
}

TEST(BottomClause, SubListsAreNumberedByTheirTextForm) {
  Fixture f({"q(e_0,d,[[x]]).", "r(d,[[x]],[[x]])."});
  EXPECT_EQ(f.run("target(e_0).", 1), (V{"q(A,B,C)", "r(B,C,C)"}));
}

TEST(BottomClause, SubListExampleArgumentIsRefused) {
  Fixture f({"p(a)."});
  try {
    f.run("p([[a]]).", 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    EXPECT_EQ(std::string(e.what()),
              "building a bottom clause takes plain-text arguments, but p([[a]]). has a "
              "double-bracket argument");
  }
}

TEST(BottomClause, MalformedLineRaisesOnlyWhenReached) {
  // The bad line holds "e_0" only; the scan reaches it with "e_0" known.
  Fixture f({"p(e_0,[[b).", "q(z)."});
  EXPECT_THROW(f.run("target(e_0).", 1), Error);
  EXPECT_EQ(f.run("target(y).", 3), V{});
  // Known only after the line has been passed: raised in the next pass.
  Fixture g({"bad(c1,[[x).", "has_car(e_0,c1)."});
  EXPECT_EQ(g.run("target(e_0).", 1), (V{"has_car(A,B)"}));
  EXPECT_THROW(g.run("target(e_0).", 2), Error);
}

TEST(BottomClause, SubListsAreAskedAboutOnlyWhereTheScanLooks) {
  // A set of texts refuses a sub-list: raised for a line the scan takes or
  // looks at (a term met occurs in its text), never for the others.
  auto refusing = [](const std::vector<std::string>& lines) {
    auto f = std::make_unique<Fixture>(lines);
    f->constants.refuse_sub_lists("unhashable type: 'list'");
    return f;
  };
  EXPECT_EQ(refusing({"q(zz,[[x]]).", "r([[x]],zz)."})->run("target(e_0).", 2), V{});
  EXPECT_THROW(refusing({"q(e_0,[[x]])."})->run("target(e_0).", 1), Error);
  EXPECT_THROW(refusing({"r([[x]],zz,e_0x)."})->run("target(e_0).", 1), Error);
  EXPECT_EQ(refusing({"r([[x]],zz,e_0x)."})->run("target(y).", 1), V{});
}

TEST(BottomClause, RefusedLineRaisesOnceATermIsMet) {
  logic::TextConstants none;
  BackgroundBuilder b(none);
  b.add_line("q(e_0,c1).");
  b.add_refused(ErrorKind::kType, "not a text");
  Background bg = b.finish();
  BottomClauseEngine engine(bg);
  EXPECT_EQ(engine.build("t().", 2), V{});
  EXPECT_THROW(engine.build("target(e_0).", 1), Error);
}

TEST(BottomClause, NewGenerationForgetsThePreviousExample) {
  Fixture f({"has_car(e_0,c1).", "has_car(e_1,c2).", "short(c1)."});
  EXPECT_EQ(f.run("target(e_0).", 2), (V{"has_car(A,B)", "short(B)"}));
  EXPECT_EQ(f.run("target(e_1).", 2), (V{"has_car(A,B)"}));
  EXPECT_EQ(f.run("target(e_0).", 2), (V{"has_car(A,B)", "short(B)"}));
}

TEST(BottomClause, LongChainsGrowTheTables) {
  // Thousands of terms and literals: the term pool and the literal set
  // grow while the chain is followed.
  std::vector<std::string> lines;
  const int n = 3000;
  for (int k = 0; k < n; ++k)
    lines.push_back("next(n" + std::to_string(k) + ",n" + std::to_string(k + 1) + ").");
  Fixture forward(lines);
  auto body = forward.run("t(n0).", 1);
  ASSERT_EQ(body.size(), static_cast<size_t>(n));
  EXPECT_EQ(body.back(),
            "next(" + logic::variable_name(n - 1) + "," + logic::variable_name(n) + ")");
  std::reverse(lines.begin(), lines.end());
  Fixture backward(lines);
  EXPECT_EQ(backward.run("t(n0).", 5).size(), 5u);
  EXPECT_EQ(backward.run("t(n0).", n + 10).size(), static_cast<size_t>(n));
}

TEST(Background, UnstrippedLinesAndBlanks) {
  // Arguments are read with blanks removed; only those that occur in the
  // line take it.
  Fixture f({"  has(e_0, c1)  ", "p(c 1,x)", "s(c1)"});
  EXPECT_EQ(f.run("t(e_0).", 1), (V{"has(A,B)", "s(B)"}));
}

// ---------------------------------------------------------------- filling a table

Number int_number(int64_t v) {
  Number n;
  n.kind = Number::kInt;
  n.integer = v;
  return n;
}

Number real_number(double v) {
  Number n;
  n.kind = Number::kReal;
  n.real = v;
  return n;
}

TEST(Depth, PassesAsTheInterpreterCountsThem) {
  EXPECT_EQ(passes_for(int_number(3), 10), 3);
  EXPECT_EQ(passes_for(int_number(30), 10), 10);
  EXPECT_EQ(passes_for(int_number(-2), 10), 0);
  Number above;
  above.kind = Number::kAbove;
  Number below;
  below.kind = Number::kBelow;
  EXPECT_EQ(passes_for(above, 10), 10);
  EXPECT_EQ(passes_for(below, 10), 0);
  EXPECT_EQ(passes_for(real_number(2.5), 10), 3);
  EXPECT_EQ(passes_for(real_number(2.0), 10), 2);
  EXPECT_EQ(passes_for(real_number(0.25), 10), 1);
  EXPECT_EQ(passes_for(real_number(-1.0), 10), 0);
  EXPECT_EQ(passes_for(real_number(1e300), 10), 10);
  EXPECT_EQ(passes_for(real_number(std::nan("")), 10), 0);
  // A value of another type: k < depth asked of the host, k counted up.
  Number other;
  std::vector<int64_t> asked;
  other.host = [&](int64_t k, Order op) {
    EXPECT_EQ(op, Order::kLess);
    asked.push_back(k);
    return k < 4;
  };
  EXPECT_EQ(passes_for(other, 10), 4);
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(depth_is_zero(real_number(0.0)));
  EXPECT_FALSE(depth_is_zero(above));
  EXPECT_TRUE(any_pass(above));
  EXPECT_FALSE(any_pass(real_number(std::nan(""))));
}

// A list of examples and a bar over it: the bar can give another object
// than the one read (`swapped`); examples that are no text (`no_text`) and
// every example built in its turn are built by the engine here too, in
// the calling thread, so the table must be the same either way.
class ListFill : public TableFill {
 public:
  ListFill(Builders& builders, std::vector<std::string> examples, int64_t passes)
      : builders_(builders), examples_(std::move(examples)), passes_(passes) {}

  std::set<size_t> no_text, swapped;
  std::vector<std::pair<std::string, std::vector<std::string>>> table;
  size_t in_turn = 0;

  std::optional<std::string_view> text(size_t k) override {
    if (no_text.count(k)) return std::nullopt;
    return std::string_view(examples_[k]);
  }
  size_t end = SIZE_MAX;  // the bar ends after this many examples

  Next next(size_t k) override {
    if (given_ == examples_.size() || given_ == end) return Next::kEnd;
    const size_t i = given_++;
    current_ = i;
    return k == i && !swapped.count(i) ? Next::kAsRead : Next::kOther;
  }
  void build_in_turn() override {
    ++in_turn;
    table.emplace_back(examples_[current_], builders_.engine().build(examples_[current_], passes_));
  }
  void put(const std::vector<std::string_view>& literals) override {
    table.emplace_back(examples_[current_],
                       std::vector<std::string>(literals.begin(), literals.end()));
  }
  // The first example, built in its turn.
  void first() {
    next(0);
    build_in_turn();
  }

 private:
  Builders& builders_;
  std::vector<std::string> examples_;
  int64_t passes_;
  size_t given_ = 0, current_ = 0;
};

TEST(TableFill, SameTableAsOneAfterTheOther) {
  std::vector<std::string> lines, examples;
  for (int k = 0; k < 700; ++k) {
    lines.push_back("has_car(e_" + std::to_string(k) + ",c" + std::to_string(k % 37) + ").");
    lines.push_back("short(c" + std::to_string(k % 11) + ").");
    examples.push_back("target(e_" + std::to_string(k) + ").");
  }
  examples.push_back("target([[x]]).");  // raises in its turn
  logic::TextConstants none;
  BackgroundBuilder b(none);
  for (const auto& l : lines) b.add_line(l);
  Builders builders(b.finish());
  const int64_t passes = builders.passes(int_number(2));
  ASSERT_EQ(passes, 2);
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  for (size_t i = 0; i + 1 < examples.size(); ++i)
    expected.emplace_back(examples[i], builders.engine().build(examples[i], passes));
  for (unsigned threads : {2u, 4u}) {
    ListFill fill(builders, examples, passes);
    fill.no_text = {5, 300};
    fill.swapped = {6, 511};
    fill.first();
    parallel::Pool pool(threads);
    EXPECT_THROW(fill_ahead(fill, examples.size(), 1, builders, passes, pool,
                            [](const std::function<void()>& work) { work(); }),
                 Error);
    EXPECT_EQ(fill.table, expected) << threads << " threads";
    // The first, the ones not read, the swapped ones and the failing one.
    EXPECT_EQ(fill.in_turn, 6u);
  }
}

// A bar that ends its thread (pthread_exit, as an interpreter ends its
// daemon threads at exit) when asked for example `at`.
class EndingFill : public ListFill {
 public:
  EndingFill(Builders& builders, std::vector<std::string> examples, int64_t passes, size_t at)
      : ListFill(builders, std::move(examples), passes), at_(at) {}
  bool ending = false;
  Next next(size_t k) override {
    if (k == at_) {
      ending = true;
      pthread_exit(nullptr);
    }
    return ListFill::next(k);
  }

 private:
  size_t at_;
};

TEST(TableFill, AThreadEndedByTheBarStopsTheWorkersWithoutTheHost) {
  std::vector<std::string> examples;
  logic::TextConstants none;
  BackgroundBuilder b(none);
  for (int k = 0; k < 2000; ++k) {
    b.add_line("has_car(e_" + std::to_string(k) + ",c" + std::to_string(k % 37) + ").");
    examples.push_back("target(e_" + std::to_string(k) + ").");
  }
  Builders builders(b.finish());
  const int64_t passes = builders.passes(int_number(2));
  for (size_t at : {size_t{1}, size_t{300}}) {  // the first stretch, a later one
    EndingFill fill(builders, examples, passes, at);
    fill.first();
    parallel::Pool pool(4);
    bool returned = false;
    int released_after_end = 0;
    std::thread caller([&] {
      fill_ahead(fill, examples.size(), 1, builders, passes, pool,
                 [&](const std::function<void()>& work) {
                   if (fill.ending) ++released_after_end;
                   work();
                 });
      returned = true;
    });
    caller.join();
    EXPECT_FALSE(returned) << at;
    EXPECT_EQ(released_after_end, 0) << at;
    EXPECT_EQ(fill.table.size(), at) << at;
  }
}

// A bar that ends before the examples do (the caller's code shortened the
// list): the table holds what the bar gave, and the stretch being built
// ahead is let go before fill_ahead returns.
TEST(TableFill, BarEndingEarly) {
  std::vector<std::string> lines, examples;
  for (int k = 0; k < 900; ++k) {
    lines.push_back("has_car(e_" + std::to_string(k) + ",c" + std::to_string(k % 37) + ").");
    examples.push_back("target(e_" + std::to_string(k) + ").");
  }
  logic::TextConstants none;
  BackgroundBuilder b(none);
  for (const auto& l : lines) b.add_line(l);
  Builders builders(b.finish());
  const int64_t passes = builders.passes(int_number(2));
  for (size_t end : {size_t{300}, size_t{513}}) {
    ListFill fill(builders, examples, passes);
    fill.end = end;
    fill.first();
    {
      parallel::Pool pool(4);
      fill_ahead(fill, examples.size(), 1, builders, passes, pool,
                 [](const std::function<void()>& work) { work(); });
      std::atomic<int> ran{0};
      pool.run([&](unsigned) { ran++; });
      EXPECT_EQ(ran.load(), 4);
    }
    ASSERT_EQ(fill.table.size(), end);
    EXPECT_EQ(fill.table.back().first, examples[end - 1]);
  }
}

// A ConstantList that holds nothing and holds back each thread that asks
// it about a sub-list until `threads` threads are asking (or a thousand
// yields have passed): they then keep their answers in the background at
// the same moment, which is where threads that share it could collide.
class Gathering : public logic::Constants {
 public:
  explicit Gathering(int threads) : threads_(threads) {}
  bool contains(const logic::Arg& a) const override {
    if (logic::is_text(a)) return false;
    const unsigned round = round_.load();
    if (waiting_.fetch_add(1) + 1 >= threads_) {
      waiting_ = 0;
      ++round_;
      return false;
    }
    for (int spin = 0; spin < 1000 && round_.load() == round; ++spin) std::this_thread::yield();
    return false;
  }

 private:
  const int threads_;
  mutable std::atomic<int> waiting_{0};
  mutable std::atomic<unsigned> round_{0};
};

// Examples that meet sub-lists no example before them met: the workers
// building them ahead ask the ConstantList about those sub-lists at once
// (in a line they take, and in a line they only look at), and every answer
// is kept in the background they share. Repeated, each time on a new
// background, with the workers held together as they keep their answers:
// without the lock on those answers, most repeats end in a crash (a map
// grown by two threads at once: "double free"), a hang (which CTest's
// timeout ends) or a wrong table: 18 in 20 on a busy 8-core machine,
// where 8 in 20 did without the holding, and 5 in 500 on a quiet one.
TEST(TableFill, WorkersAskAboutNewSubListsAtOnce) {
  auto background = [](const logic::Constants& constants) {
    BackgroundBuilder b(constants);
    for (int k = 0; k < 64; ++k)
      for (int j = 0; j < 40; ++j) {
        const std::string e = "e_" + std::to_string(k),
                          s = std::to_string(k) + "_" + std::to_string(j);
        b.add_line("has(" + e + ",[[s" + s + "]]).");
        b.add_line("r([[t" + s + "]]," + e + ").");
      }
    return b.finish();
  };
  std::vector<std::string> examples;
  for (int k = 0; k < 64; ++k) examples.push_back("target(e_" + std::to_string(k) + ").");
  logic::TextConstants none;
  // One after the other, on a background of its own.
  Background alone = background(none);
  BottomClauseEngine engine(alone);
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  for (const auto& e : examples) expected.emplace_back(e, engine.build(e, 1));
  ASSERT_EQ(expected.back().second.size(), 40u);
  parallel::Pool pool(8);
  Gathering gathering(static_cast<int>(pool.size()) - 1);  // the workers building ahead
  for (int repeat = 0; repeat < 10; ++repeat) {
    Builders builders(background(gathering));
    ListFill fill(builders, examples, 1);
    fill.first();
    fill_ahead(fill, examples.size(), 1, builders, 1, pool,
               [](const std::function<void()>& work) { work(); });
    ASSERT_EQ(fill.table, expected) << "repeat " << repeat;
    ASSERT_EQ(fill.in_turn, 1u);
  }
}

}  // namespace
