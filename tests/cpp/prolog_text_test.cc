// The bridge's checks that need no Prolog: flat goals, fact-only
// backgrounds, the decisions to abort, and the environment set back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prolog/decisions.h"
#include "prolog/environment.h"
#include "prolog/goal_text.h"

namespace marvok::prolog {
namespace {

// A flat goal written back: name(kind:text, ...), kinds a(tom), i(nteger),
// v(ariable) and _ (anonymous).
std::string shape(const FlatGoal& goal) {
  std::string out(goal.name);
  for (size_t i = 0; i < goal.arity; ++i) {
    out += i == 0 ? "(" : ",";
    const GoalArg& a = goal.args[i];
    switch (a.kind) {
      case GoalArg::kAtom:
        out += "a:" + std::string(a.text);
        break;
      case GoalArg::kInteger:
        out += "i:" + std::to_string(a.value);
        break;
      case GoalArg::kVariable:
        out += "v:" + std::string(a.text);
        break;
      case GoalArg::kAnonymous:
        out += "_";
        break;
    }
  }
  return goal.arity > 0 ? out + ")" : out;
}

TEST(FlatGoal, ReadsWhatTheReaderReadsAsOneFlatTerm) {
  struct Case {
    std::string_view text, shape;
  } cases[] = {
      {"t", "t"},
      {"t.", "t"},
      {"t(a)", "t(a:a)"},
      {"t(a).", "t(a:a)"},
      {"t(X,X,_,_Y)", "t(v:X,v:X,_,v:_Y)"},
      {"t(-1,0,7,123456789012345678)", "t(i:-1,i:0,i:7,i:123456789012345678)"},
      {"t('a b','')", "t(a:a b,a:)"},
      {"t('Hello',aB_c)", "t(a:Hello,a:aB_c)"},
      {"p_1(x1)", "p_1(a:x1)"},
  };
  for (const Case& c : cases) {
    FlatGoal goal;
    ASSERT_TRUE(read_flat_goal(c.text, &goal)) << c.text;
    EXPECT_EQ(shape(goal), c.shape) << c.text;
  }
}

TEST(FlatGoal, LeavesEveryOtherTextToTheReader) {
  // clang-format off
  const std::string_view texts[] = {
      "", ".", "T", "_", "end_of_file", "end_of_file.", "1", "'t'(a)", "t()", "t(a", "t(a,)",
      "t( a)", "t(a) ", "t (a)", "t(007)", "t(1234567890123456789)", "t(1.5)", "t(- 1)",
      "t('a\\'b')", "t('a''b')", "t('\x01')", "t(f(a))", "t([])", "t(\"s\")", "t(0x1F)",
      "t(1_000)", "t(a)(b)", "a:t(b)", "t(a),u(b)"};
  // clang-format on
  for (std::string_view text : texts) {
    FlatGoal goal;
    EXPECT_FALSE(read_flat_goal(text, &goal)) << text;
  }
}

TEST(FlatGoal, AtMostThirtyTwoArguments) {
  std::string args = "a";
  for (int i = 1; i < 32; ++i) args += ",a";
  FlatGoal goal;
  EXPECT_TRUE(read_flat_goal("t(" + args + ")", &goal));
  EXPECT_EQ(goal.arity, 32u);
  EXPECT_FALSE(read_flat_goal("t(" + args + ",a)", &goal));
}

TEST(FactsOnly, FlatFactsCommentsAndBlankLines) {
  struct Case {
    std::string_view text;
    bool facts;
  } cases[] = {
      {"", true},
      {"p(a).\np(b).\n", true},
      {"p(a).", true},
      {"  p(a, 1, -2, X) .  \r\n\n% a comment\n\tq.\n", false},  // blank before "."
      {"  p(a, 1, -2, X).  \r\n\n% a comment\n\tq.\n", true},
      {"p(a).\np(b) :- q.\n", false},
      {":- dynamic q/1.\n", false},
      {"p(f(a)).\n", false},
      {"p('a').\n", false},
      {"m:p(a).\n", false},
      {"term_expansion(a, b).\n", false},
      {"goal_expansion(a, b).\n", false},
      {"p(a), q(b).\n", false},
      {"P(a).\n", false},
      {"p(a)\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(facts_only(c.text), c.facts) << c.text;
}

TEST(AbortNow, OnlyTheStoppedRequestAndOnlyWhenItMayBe) {
  struct Case {
    uint64_t asked, serving;
    bool cancelled;
    Phase phase;
    bool abort;
  } cases[] = {
      {7, 7, true, Phase::kCancellable, true},
      {7, 7, true, Phase::kCritical, false},      // undoing what the request changed
      {7, 7, false, Phase::kCancellable, false},  // its caller did not stop it
      {6, 7, true, Phase::kCancellable, false},   // a late signal for an earlier request
      {7, 0, true, Phase::kCancellable, false},   // nothing served
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abort_now(c.asked, c.serving, c.cancelled, c.phase), c.abort)
        << c.asked << " " << c.serving << " " << c.cancelled << " " << int(c.phase);
  }
}

TEST(BoundOverrun, JudgedFromTheStartOfTheGoalsBoundedCall) {
  // goal 1 handed out (asking 1, none answered): reading and checking it
  // runs any number of inferences before its bounded call starts
  EXPECT_FALSE(bound_overrun(Watch{}, 1, 0, 5000000, 1000, true));
  const Watch first{1, 100};                                   // its bounded call started at 100
  EXPECT_FALSE(bound_overrun(first, 1, 0, 1100, 1000, true));  // exactly its bound
  EXPECT_TRUE(bound_overrun(first, 1, 0, 1101, 1000, true));
  // the next goal, before its own call starts and after
  EXPECT_FALSE(bound_overrun(first, 2, 1, 9000, 1000, true));
  const Watch second{2, 8000};
  EXPECT_FALSE(bound_overrun(second, 2, 1, 9000, 1000, true));
  EXPECT_TRUE(bound_overrun(second, 2, 1, 9001, 1000, true));
}

TEST(BoundOverrun, NeverWithoutABoundBetweenGoalsOrWhenNotToBeAborted) {
  struct Case {
    size_t asking, answered;
    long limit;
    bool may_abort;
  } cases[] = {
      {1, 0, 0, true},     // no bound
      {1, 1, 1000, true},  // the goal handed out is answered: between goals
      {0, 0, 1000, true},  // none handed out yet
      {1, 0, 1000, false},
  };
  for (const Case& c : cases) {
    const Watch started{c.asking, 0};
    EXPECT_FALSE(bound_overrun(started, c.asking, c.answered, 1000000, c.limit, c.may_abort));
  }
}

TEST(Environment, SetsBackWhatChanged) {
  setenv("MARVOK_TEST_KEPT", "1", 1);
  setenv("MARVOK_TEST_CHANGED", "before", 1);
  setenv("MARVOK_TEST_REMOVED", "there", 1);
  unsetenv("MARVOK_TEST_ADDED");
  Environment env;
  env.take();
  setenv("MARVOK_TEST_CHANGED", "after", 1);
  unsetenv("MARVOK_TEST_REMOVED");
  setenv("MARVOK_TEST_ADDED", "new", 1);
  env.restore();
  EXPECT_STREQ(getenv("MARVOK_TEST_KEPT"), "1");
  EXPECT_STREQ(getenv("MARVOK_TEST_CHANGED"), "before");
  EXPECT_STREQ(getenv("MARVOK_TEST_REMOVED"), "there");
  EXPECT_EQ(getenv("MARVOK_TEST_ADDED"), nullptr);
  for (const char* name :
       {"MARVOK_TEST_KEPT", "MARVOK_TEST_CHANGED", "MARVOK_TEST_REMOVED", "MARVOK_TEST_ADDED"})
    unsetenv(name);
}

}  // namespace
}  // namespace marvok::prolog
