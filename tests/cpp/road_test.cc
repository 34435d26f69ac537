// Engine tests of the road of a learning run and of a cross-validation
// run, over a host that records every call.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/error.h"
#include "base/interrupt.h"
#include "learning/road.h"

using namespace marvok;
using namespace marvok::learning;

namespace {

// Every Value made by RecordingHost is a Label, which lets name() read its text back.
struct Label final : HostValue {
  explicit Label(std::string t) : text(std::move(t)) {}
  std::string text;
};

// An unchecked downcast: valid only for non-null Values made by RecordingHost::v.
const std::string& name(const Value& v) { return static_cast<const Label&>(*v).text; }

// Answers every step with a labelled value and writes one line per call.
class RecordingHost final : public Host {
 public:
  // One line per recorded call, in order, compared whole by the road tests. fold, new_table,
  // metric and list_of record nothing; their results show up only inside the names passed to later
  // calls.
  std::vector<std::string> calls;
  // size() gives 3 for pos, 2 for neg and 1 for any other name, so every fold table has size 1 and
  // each fold selects with select(1,1).
  std::map<std::string, int64_t> sizes = {{"pos", 3}, {"neg", 2}};
  // Returned by rule_lengths. longest_first turns {5,9,5,9} into the order 1 3 0 2 seen in the
  // reordered theory.
  std::vector<int64_t> lengths = {5, 9, 5, 9};
  bool meta_rules_given = false;
  bool is_quiet = false;
  int64_t k = 2;
  // -1 matches no fold number, so fold() raises only when a test sets this.
  int64_t missing_fold = -1;  // fold() raises KeyError for this number

  Value v(const std::string& text) { return std::make_shared<Label>(text); }
  // Records the line and returns a value named by it, so later calls show which step produced
  // their argument, as in head_template(first_key pos).
  Value log(const std::string& line) {
    calls.push_back(line);
    return v(line);
  }

  // The fake clock advances 10 per call. clock() at 10 gives "10", and a later since() at 20 gives
  // 20 − 10 = "10", the time passed to record.
  Value clock() override {
    calls.push_back("clock");
    return v(std::to_string(now_ += 10));
  }
  Value since(const Value& start) override {
    calls.push_back("clock");
    return v(std::to_string((now_ += 10) - std::stoi(name(start))));
  }
  int64_t size(const Value& t) override {
    calls.push_back("size " + name(t));
    auto it = sizes.find(name(t));
    return it == sizes.end() ? 1 : it->second;
  }
  Value first_key(const Value& t) override { return log("first_key " + name(t)); }
  std::vector<int64_t> rule_lengths(const Value& t) override {
    calls.push_back("rule_lengths " + name(t));
    return lengths;
  }
  Value reordered(const Value& t, const std::vector<size_t>& order) override {
    std::string line = "reordered " + name(t);
    for (size_t i : order) line += " " + std::to_string(i);
    return log(line);
  }
  bool quiet() override {
    calls.push_back("quiet");
    return is_quiet;
  }
  void load_background() override { calls.push_back("load_background"); }
  Value head_template(const Value& e) override { return log("head_template(" + name(e) + ")"); }
  Value arity_table(const Value& p, const Value& n, int64_t s1, int64_t s2) override {
    return log("arity_table(" + name(p) + "," + name(n) + "," + std::to_string(s1) + "," +
               std::to_string(s2) + ")");
  }
  Value predicate_relation(const Value& p, int64_t s) override {
    return log("predicate_relation(" + name(p) + "," + std::to_string(s) + ")");
  }
  // A null result stands for no given meta-rules; true makes the road skip generate_meta_rules.
  Value given_meta_rules() override {
    calls.push_back("given_meta_rules");
    return meta_rules_given ? v("given") : nullptr;
  }
  Value generate_meta_rules(const Value& p) override {
    return log("generate_meta_rules(" + name(p) + ")");
  }
  // Records only the meta-rules' name and always returns "theory".
  Value candidate_theory(const Value& h, const Value& m, const Value&, const Value&) override {
    calls.push_back("candidate_theory(" + name(m) + ")");
    return v("theory");
  }
  Value new_caches() override { return log("caches"); }
  // Records the table, theory, caches and the last flag, and returns "hypo <table>" for the
  // coverage calls.
  Value bind(const Value& t, const Value&, const Value& theory, const Value&, const Value& caches,
             bool last) override {
    calls.push_back("bind(" + name(t) + "," + name(theory) + "," + name(caches) +
                    (last ? ",last)" : ")"));
    return v("hypo " + name(t));
  }
  Value positive_coverage(const Value& h) override {
    return log("positive_coverage(" + name(h) + ")");
  }
  Value negative_coverage(const Value& m, const Value& h) override {
    calls.push_back("negative_coverage(" + name(h) + ")");
    return v("negative map");
  }
  // Each selection gets the next name, H1, H2 and so on.
  Value select(const Value&, const Value&, int64_t p, int64_t n) override {
    calls.push_back("select(" + std::to_string(p) + "," + std::to_string(n) + ")");
    return v("H" + std::to_string(++selections_));
  }
  Value evaluate(const Value& h, const Value& p, const Value& n, Banner b) override {
    return log(std::string(b == Banner::kTraining ? "training" : "testing") + "(" + name(h) + "," +
               name(p) + "," + name(n) + ")");
  }
  // Not recorded. The name "<result>.<metric as integer>" lets record show which metrics it
  // received.
  Value metric(const Value& r, Metric m) override {
    return v(name(r) + "." + std::to_string(static_cast<int>(m)));
  }
  // Each FoldField is mapped to a name through its underlying integer.
  Value fold_field(FoldField f) override {
    static const char* const names[] = {"pos_fold", "neg_fold", "pos", "neg"};
    calls.push_back(std::string("field ") + names[static_cast<int>(f)]);
    return v(names[static_cast<int>(f)]);
  }
  int64_t fold_count() override {
    calls.push_back("fold_count");
    return k;
  }
  // Throws a kKey Error for `missing_fold`; otherwise names the part as "<table>[<number>]".
  Value fold(const Value& t, int64_t number) override {
    if (number == missing_fold) throw Error(ErrorKind::kKey, std::to_string(number));
    return v(name(t) + "[" + std::to_string(number) + "]");
  }
  // Tables are numbered in creation order, which the update lines reveal.
  Value new_table() override { return v("table" + std::to_string(++tables_)); }
  void update(const Value& t, const Value& part) override {
    calls.push_back("update " + name(t) + " " + name(part));
  }
  // Joins names with commas inside brackets; an empty list gives [].
  Value list_of(const std::vector<Value>& values) override {
    std::string line = "[";
    for (const Value& x : values) line += (line.size() > 1 ? "," : "") + name(x);
    return v(line + "]");
  }
  // Shows the hypothesis, the first and fifth metrics and the learning time.
  Value record(const Value& h, const std::array<Value, 5>& m, const Value& time_learn) override {
    return log("record(" + name(h) + "," + name(m[0]) + "," + name(m[4]) + "," + name(time_learn) +
               ")");
  }

 private:
  int now_ = 0;
  int selections_ = 0;
  int tables_ = 0;
};

}  // namespace

// Indices sorted by length, longest first, with ties in index order: {5,9,5,9,12} gives 4, then 1
// and 3 for the nines, then 0 and 2 for the fives. An empty input gives an empty order.
TEST(Road, LongestFirstKeepsTheOrderOfEqualLengths) {
  EXPECT_EQ(longest_first({5, 9, 5, 9, 12}), (std::vector<size_t>{4, 1, 3, 0, 2}));
  EXPECT_TRUE(longest_first({}).empty());
  // 40 rules of three lengths (an unstable sort keeps ties in order only up
  // to 16 items): the longest first, each length's rules in their order.
  std::vector<int64_t> lengths;
  // Index i has length 5 + i % 3, so the lengths cycle 5, 6, 7.
  for (int i = 0; i < 40; ++i) lengths.push_back(5 + i % 3);
  // Scans for lengths 7, 6 and 5 in turn, giving 2, 5, 8, … then 1, 4, … then 0, 3, ….
  std::vector<size_t> expected;
  for (int64_t length : {7, 6, 5})
    for (size_t i = 0; i < lengths.size(); ++i)
      if (lengths[i] == length) expected.push_back(i);
  EXPECT_EQ(longest_first(lengths), expected);
}

TEST(Road, LearningRunTakesItsStepsInOrder) {
  RecordingHost host;
  Value result = learn(host, host.v("pos"), host.v("neg"));
  const std::vector<std::string> expected = {
      "clock",
      "load_background",
      "first_key pos",
      "head_template(first_key pos)",
      "size pos",
      "arity_table(pos,neg,3,3)",
      "size pos",
      "predicate_relation(pos,3)",
      "given_meta_rules",
      "generate_meta_rules(pos)",
      "candidate_theory(generate_meta_rules(pos))",
      "rule_lengths theory",
      "reordered theory 1 3 0 2",
      "caches",
      "bind(pos,reordered theory 1 3 0 2,caches)",
      "bind(neg,reordered theory 1 3 0 2,caches,last)",
      "size pos",
      "size neg",
      "positive_coverage(hypo pos)",
      "negative_coverage(hypo neg)",
      "select(3,2)",
      "clock",
      "training(H1,pos,neg)",
      "record(H1,training(H1,pos,neg).0,training(H1,pos,neg).4,10)",
  };
  // The whole recorded road of one learning run. The order 1 3 0 2 comes from `lengths`, only the
  // neg binding is marked last, select gets the sizes 3 and 2, and the record's time is 10.
  EXPECT_EQ(host.calls, expected);
  // The run returns the record value, whose name is the last recorded line.
  EXPECT_EQ(name(result), expected.back());
}

// With meta-rules given, the candidate theory is built from them once and generate_meta_rules is
// never called.
TEST(Road, LearningRunUsesGivenMetaRules) {
  RecordingHost host;
  host.meta_rules_given = true;
  learn(host, host.v("pos"), host.v("neg"));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "candidate_theory(given)"), 1);
  for (const std::string& c : host.calls)
    EXPECT_EQ(c.find("generate_meta_rules"), std::string::npos);
}

// With k = 2, setup runs once and then each fold builds four tables: training pos, testing pos,
// training neg and testing neg, numbered 1–4 for fold 0 and 5–8 for fold 1. The result records the
// last hypothesis and, per fold, the testing metrics 0 and 4.
TEST(Road, CrossValidationBuildsOnceAndTestsEachFold) {
  RecordingHost host;
  Value result = cross_validate(host);
  const std::vector<std::string> expected = {
      "clock",
      "load_background",
      "field pos",
      "first_key pos",
      "head_template(first_key pos)",
      "fold_count",
      "field pos_fold",
      "field neg_fold",
      "field neg",
      "size pos",
      "size neg",
      "arity_table(pos,neg,3,2)",
      "size pos",
      "predicate_relation(pos,3)",
      "given_meta_rules",
      "generate_meta_rules(pos)",
      "candidate_theory(generate_meta_rules(pos))",
      "caches",
      // fold 0: trained on fold 1
      "update table1 pos_fold[1]",
      "update table2 pos_fold[0]",
      "update table3 neg_fold[1]",
      "update table4 neg_fold[0]",
      "bind(table1,theory,caches)",
      "bind(table3,theory,caches)",
      "size table1",
      "size table3",
      "positive_coverage(hypo table1)",
      "negative_coverage(hypo table3)",
      "select(1,1)",
      "quiet",
      "training(H1,table1,table3)",
      "testing(H1,table2,table4)",
      // fold 1: trained on fold 0
      "update table5 pos_fold[0]",
      "update table6 pos_fold[1]",
      "update table7 neg_fold[0]",
      "update table8 neg_fold[1]",
      "bind(table5,theory,caches)",
      "bind(table7,theory,caches)",
      "size table5",
      "size table7",
      "positive_coverage(hypo table5)",
      "negative_coverage(hypo table7)",
      "select(1,1)",
      "quiet",
      "training(H2,table5,table7)",
      "testing(H2,table6,table8)",
      "clock",
  };
  // The last recorded call is the record itself, whose name is checked below, so it is left out of
  // the comparison.
  ASSERT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.end() - 1), expected);
  EXPECT_EQ(name(result),
            "record(H2,[testing(H1,table2,table4).0,testing(H2,table6,table8).0],"
            "[testing(H1,table2,table4).4,testing(H2,table6,table8).4],10)");
}

// Quiet runs make no training evaluation. With k = 3, fold 0 trains on folds 1 and 2, so table1
// receives pos_fold[2] exactly once.
TEST(Road, QuietCrossValidationSkipsTheTrainingEvaluation) {
  RecordingHost host;
  host.is_quiet = true;
  host.k = 3;
  cross_validate(host);
  for (const std::string& c : host.calls) EXPECT_EQ(c.rfind("training", 0), std::string::npos);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "update table1 pos_fold[2]"), 1);
}

// k of 0 or −2 raises kUnboundLocal right after fold_count, before any table is made. A missing
// fold 2 with k = 3 raises from fold(); the last recorded call is then field neg_fold, with no
// update recorded.
TEST(Road, CrossValidationChecksTheFoldsBeforeAnyDraw) {
  for (int64_t k : {0, -2}) {
    RecordingHost host;
    host.k = k;
    try {
      cross_validate(host);
      FAIL() << "no error for k_fold " << k;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kUnboundLocal);
    }
    EXPECT_EQ(host.calls.back(), "fold_count");
  }
  RecordingHost host;
  host.k = 3;
  host.missing_fold = 2;
  EXPECT_THROW(cross_validate(host), Error);
  EXPECT_EQ(host.calls.back(), "field neg_fold");
}

// With no check installed, poll() does nothing. A Ticker of 3 polls on its third tick, so only
// that tick throws.
TEST(Interrupt, TickerPollsTheInstalledCheck) {
  interrupt::poll();  // no check installed: nothing happens
  struct Stop final : interrupt::Check {
    void poll() override { throw Error(ErrorKind::kRuntime, "stop"); }
  } stop;
  interrupt::Scope scope(&stop);
  EXPECT_THROW(interrupt::poll(), Error);
  interrupt::Ticker ticker(3);
  ticker.tick();
  ticker.tick();
  EXPECT_THROW(ticker.tick(), Error);
}

// Polls go, in order, to the fallback, to the scoped check, to the fallback again, and to nothing
// once the fallback is cleared: fallback 2, own 1.
TEST(Interrupt, FallbackServesThreadsWithoutTheirOwnCheck) {
  struct Count final : interrupt::Check {
    int polls = 0;
    void poll() override { ++polls; }
  } fallback, own;
  interrupt::set_fallback(&fallback);
  interrupt::poll();
  {
    interrupt::Scope scope(&own);
    interrupt::poll();
  }
  interrupt::poll();
  interrupt::set_fallback(nullptr);
  interrupt::poll();
  EXPECT_EQ(fallback.polls, 2);
  EXPECT_EQ(own.polls, 1);
}

// A clock that moves only when the test moves it.
struct TestClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  // Shared static time that the test sets before each question.
  static inline time_point at{};
  static time_point now() { return at; }
};

// Ctrl-C reaches work whose host is asked through a Throttle within the
// documented 20 ms: the first question goes through, then one each time
// 20 ms have passed since the last that went through, none sooner.
TEST(Interrupt, AThrottleLetsAQuestionThroughEvery20Milliseconds) {
  using std::chrono::milliseconds;
  interrupt::Throttle<TestClock> throttle;
  // Steps are offsets from `start`. 0 is due, 20 is due (20 after 0), 47 is due (27 after 20), 66
  // is not (19 after 47), and 67 is due (20 after 47).
  const TestClock::time_point start = TestClock::at = TestClock::time_point(std::chrono::hours(1));
  struct Step {
    int ms;
    bool due;
  } steps[] = {{0, true},   {1, false}, {19, false}, {20, true}, {21, false},
               {39, false}, {47, true}, {66, false}, {67, true}};
  for (const Step& step : steps) {
    TestClock::at = start + milliseconds(step.ms);
    EXPECT_EQ(throttle.due(), step.due) << step.ms << " ms";
  }
}

// Engine loops poll through a Ticker, by default once per 1024 steps.
TEST(Interrupt, ATickerPollsOncePer1024StepsByDefault) {
  struct Count final : interrupt::Check {
    int polls = 0;
    void poll() override { ++polls; }
  } count;
  interrupt::Scope scope(&count);
  interrupt::Ticker ticker;
  // 10 × 1024 + 1023 = 11263 ticks give 10 polls; the eleventh would come at tick 11264.
  for (int i = 0; i < 10 * 1024 + 1023; ++i) ticker.tick();
  EXPECT_EQ(count.polls, 10);
}
