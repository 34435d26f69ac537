// Engine tests of abduction: agreement of substitutions, taking abducible
// literals out of rules, grounding, and whole runs.
#include <gtest/gtest.h>

#include "abduction/agreement.h"
#include "abduction/grounding.h"
#include "abduction/run.h"
#include "base/error.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::abduction;
using V = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, int64_t>>;

namespace {

// A Substitution of the given (key, value) entries.
logic::Substitution sub(std::vector<std::pair<const char*, const char*>> entries) {
  // Entries are appended in the order given, so a key listed twice stays as two separate entries,
  // which the agreement cases below depend on.
  logic::Substitution out;
  for (auto [k, v] : entries) out.emplace_back(std::string(k), std::string(v));
  return out;
}

// The name becomes the suffix of the test's name, so each one has to be unique and usable as an
// identifier.
struct AgreeCase {
  const char* name;
  logic::Substitution a, b;
  bool agree;
};

class Agree : public ::testing::TestWithParam<AgreeCase> {};

// The same expectation is checked with the arguments swapped, so agreement must not depend on
// which substitution comes first.
TEST_P(Agree, BothOrders) {
  EXPECT_EQ(agree(GetParam().a, GetParam().b), GetParam().agree);
  EXPECT_EQ(agree(GetParam().b, GetParam().a), GetParam().agree);
}

// A key bound more than once compares by its whole run of values. Twice against once fails even
// when both values are "A". Swapping the values of one key fails, but swapping two different keys
// still agrees. Keys compare as text, so "1" and "1.0" share nothing and agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, Agree,
    ::testing::Values(AgreeCase{"SharedKeyEqual", sub({{"X", "A"}, {"Y", "B"}}),
                                sub({{"X", "A"}, {"Z", "C"}}), true},
                      AgreeCase{"SharedKeyDiffers", sub({{"X", "A"}, {"Y", "B"}}),
                                sub({{"X", "B"}, {"Z", "C"}}), false},
                      AgreeCase{"NoSharedKey", sub({{"X", "A"}}), sub({{"Y", "A"}}), true},
                      AgreeCase{"Empty", sub({}), sub({{"Y", "A"}}), true},
                      AgreeCase{"TwiceAgainstOnce", sub({{"X", "A"}, {"X", "B"}}),
                                sub({{"X", "A"}}), false},
                      AgreeCase{"SameValueTwiceAgainstOnce", sub({{"X", "A"}, {"X", "A"}}),
                                sub({{"X", "A"}}), false},
                      AgreeCase{"OrderMatters", sub({{"X", "A"}, {"X", "B"}}),
                                sub({{"X", "B"}, {"X", "A"}}), false},
                      AgreeCase{"KeysOnTheirOwn", sub({{"X", "A"}, {"Y", "B"}}),
                                sub({{"Y", "B"}, {"X", "A"}}), true},
                      AgreeCase{"TermToItself", sub({{"c", "c"}}), sub({{"c", "c"}}), true},
                      AgreeCase{"TextsNotNumbers", sub({{"1", "A"}}), sub({{"1.0", "B"}}), true}),
    [](const ::testing::TestParamInfo<AgreeCase>& info) { return info.param.name; });

// Each abducible literal is taken out of its rule's body and appended to `removed` across all the
// rules. `own[i]` is the index in `removed` of rule i's first removed literal, or kNoLiteral when
// the rule has none. For example, rule 1 loses s(X) and s(Y), and its `own` is 1.
TEST(SplitAbducibles, WorkedExample) {
  AbducibleNames s;
  s.add("s");
  AbducibleSplit got =
      split_abducibles({"p(X):-q(X,Y)&s(Y)", "p(X):-s(X)&r(X,Y)&s(Y)", "p(X):-r(X,X)"}, s);
  EXPECT_EQ(got.rules, (V{"p(X):-q(X,Y)", "p(X):-r(X,Y)", "p(X):-r(X,X)"}));
  EXPECT_EQ(got.removed, (V{"s(Y)", "s(X)", "s(Y)"}));
  EXPECT_EQ(got.own, (std::vector<size_t>{0, 1, kNoLiteral}));
}

// Blanks around the kept body survive, and a removed literal keeps its leading blank. A rule with
// no body, or whose whole body is abducible, comes out as "head:-". With an AbducibleText of
// "rst", both s and st are taken out while q stays.
TEST(SplitAbducibles, BlanksBodiesAndTexts) {
  AbducibleNames s;
  s.add("s");
  AbducibleSplit got = split_abducibles({"p(X) :- s (X)& q(X)", "p(X)", "p(X):-s(X)"}, s);
  EXPECT_EQ(got.rules, (V{"p(X) :- q(X)", "p(X):-", "p(X):-"}));
  EXPECT_EQ(got.removed, (V{" s (X)", "s(X)"}));
  AbducibleText text("rst");
  EXPECT_EQ(split_abducibles({"p(X):-s(X)&st(X)&q(X)"}, text).rules, V{"p(X):-q(X)"});
}

// Bindings may repeat a variable, or the same (variable, value) pair. `out` is the exact list of
// facts in order, duplicates included.
struct GroundCase {
  const char* literal;
  std::vector<std::pair<const char*, const char*>> bindings;
  V out;
};

class Ground : public ::testing::TestWithParam<GroundCase> {};

// X takes the outer loop and Y the inner one. In the first case, X bound to b twice makes the four
// facts two repeated pairs.
TEST_P(Ground, EveryCombination) {
  Bindings b;
  for (auto [k, v] : GetParam().bindings) b.emplace_back(k, v);
  V out;
  ground(GetParam().literal, b, out);
  EXPECT_EQ(out, GetParam().out);
  // The counted form holds the same facts with their numbers.
  FactCounts counts, expected;
  // Each expected fact is added with count 1, so a repeated fact must show up in the counted form
  // with its occurrences summed.
  ground_counted(ground_template(GetParam().literal), b, counts);
  for (const std::string& f : GetParam().out) expected.add(f, 1);
  EXPECT_EQ(counts.items(), expected.items());
}

// Unbound names such as Z1 stay as written, and a binding for "1.0" leaves "1" alone. Each
// occurrence of X varies on its own, so s(X,X) gives four facts. A double-bracket argument is
// written as a quoted list and not substituted. A bare "s" comes out as "s()".
INSTANTIATE_TEST_SUITE_P(
    Cases, Ground,
    ::testing::Values(
        GroundCase{"s(X, Y, e)",
                   {{"X", "b"}, {"Y", "c"}, {"Y", "d"}, {"X", "b"}},
                   {"s(b,c,e)", "s(b,d,e)", "s(b,c,e)", "s(b,d,e)"}},
        GroundCase{"s(X,cd,Z1)", {{"X", "b"}}, {"s(b,cd,Z1)"}},
        GroundCase{"s(1)", {{"1.0", "b"}}, {"s(1)"}},
        GroundCase{"s(X,X)", {{"X", "b"}, {"X", "c"}}, {"s(b,b)", "s(b,c)", "s(c,b)", "s(c,c)"}},
        GroundCase{"s([[X]],X)", {{"X", "b"}}, {"s(['X'],b)"}},
        GroundCase{"s", {{"X", "b"}}, {"s()"}}),
    MARVOK_NAME_BY(literal));

// A run of `rules` over (example, template, bottom clause) triples.
Counts abduce(
    std::vector<std::string_view> rules,
    std::vector<std::tuple<const char*, const char*, std::vector<std::string_view>>> examples,
    const char* abducible = "likes") {
  // One abducible name is registered, and each example is added with its head template and bottom
  // clause. The result is the run's (fact, count) items.
  AbducibleNames names;
  names.add(abducible);
  AbductionRun run(rules, names);
  for (auto& [example, tmpl, clause] : examples) {
    BottomClause bc;
    bc.literals = clause;
    run.add_example(example, tmpl, bc);
  }
  return run.facts().items();
}

const char* kRule = "target(X):-parent(X,Y)&friend(Y,Z)&likes(X,Y)";
const std::vector<std::string_view> kClause = {"parent(ann,bob)", "parent(bob,carl)",
                                               "friend(bob,carl)"};

// X=ann comes from the head and parent(ann,bob) gives Y=bob. friend(bob,carl) then matches, so
// likes(X,Y) grounds to likes(ann,bob) once. Grounding likes(X,Z) leaves Z as written. With
// template target(A), Y is taken from parent(A,B) and becomes B.
TEST(Run, WorkedExample) {
  EXPECT_EQ(abduce({kRule}, {{"target(ann).", "target(ann)", kClause}}),
            (Counts{{"likes(ann,bob)", 1}}));
  EXPECT_EQ(abduce({"target(X):-parent(X,Y)&friend(Y,Z)&likes(X,Z)"},
                   {{"target(ann).", "target(ann)", kClause}}),
            (Counts{{"likes(ann,Z)", 1}}));
  EXPECT_EQ(abduce({kRule},
                   {{"target(ann).", "target(A)", {"parent(A,B)", "parent(B,C)", "friend(B,C)"}}}),
            (Counts{{"likes(ann,B)", 1}}));
}

TEST(Run, BatchMakesEachHeadTemplateOverTheConstantList) {
  AbducibleNames names;
  names.add("likes");
  AbductionRun run({kRule}, names);
  logic::TextConstants constants;
  constants.add("ann");
  BottomClause kept, named;
  kept.literals = kClause;
  named.literals = {"parent(A,B)", "parent(B,C)", "friend(B,C)"};
  // "ann" is a constant: the template keeps it; "bob" becomes A.
  run.add_examples({"target(ann).", "target(bob)."}, {kept, named}, constants);
  // The ann example's fact comes first, then bob's.
  EXPECT_EQ(run.facts().items(), (Counts{{"likes(ann,bob)", 1}, {"likes(bob,B)", 1}}));
}

// Examples read in batches: a reading failure is raised after the
// examples before it have been abduced.
class ListReader : public ExampleReader {
 public:
  // `fail_at_` is the index at which read reports failure. Every other index gives the same
  // example and kClause.
  explicit ListReader(size_t fail_at) : fail_at_(fail_at) {}
  size_t batches = 0, reads = 0;
  void begin_batch() override { ++batches; }
  bool read(size_t i, bool full, std::string_view& example, BottomClause& clause) override {
    ++reads;
    if (i == fail_at_) return false;
    EXPECT_TRUE(full);
    example = "target(ann).";
    clause.literals = kClause;
    return true;
  }
  // The error thrown here is what add_all raises after a read reports failure.
  [[noreturn]] void raise_kept() override { throw Error(ErrorKind::kKey, "kept"); }

 private:
  size_t fail_at_;
};

// `direct` runs each piece of work on the calling thread. 1200 examples are expected to be read in
// three batches, each adding one likes(ann,bob). When failing at index 700, reads 0 to 700 happen
// (701 in all). Only the 700 examples before the failure are counted before the error propagates.
TEST(Run, ExamplesInBatchesUpToTheFailingOne) {
  AbducibleNames names;
  names.add("likes");
  logic::TextConstants constants;
  constants.add("ann");
  auto direct = [](const std::function<void()>& work) { work(); };
  AbductionRun whole({kRule}, names);
  ListReader all(5000);
  whole.add_all(all, 1200, constants, direct);
  EXPECT_EQ(all.batches, 3u);
  EXPECT_EQ(whole.facts().items(), (Counts{{"likes(ann,bob)", 1200}}));
  AbductionRun cut({kRule}, names);
  ListReader failing(700);
  EXPECT_THROW(cut.add_all(failing, 1200, constants, direct), Error);
  EXPECT_EQ(failing.reads, 701u);
  EXPECT_EQ(cut.facts().items(), (Counts{{"likes(ann,bob)", 700}}));
}

// Both parent(ann,bob) and owns(ann,bob) are present, and the same fact is expected with count 2.
TEST(Run, SharedHeadVariablesCountTwice) {
  EXPECT_EQ(abduce({"target(X):-parent(X,Y)&owns(X,Y)&likes(X,Y)"},
                   {{"target(ann).", "target(ann)", {"parent(ann,bob)", "owns(ann,bob)"}}}),
            (Counts{{"likes(ann,bob)", 2}}));
}

// Two identical rules over two identical examples give 2 × 2 = 4 for the one fact.
TEST(Run, FactsOfTwoExamplesAndTwoRulesAdd) {
  EXPECT_EQ(abduce({kRule, kRule}, {{"target(ann).", "target(ann)", kClause},
                                    {"target(ann).", "target(ann)", kClause}}),
            (Counts{{"likes(ann,bob)", 4}}));
}

TEST(Run, RulesThatYieldNothing) {
  auto ex = std::vector<std::tuple<const char*, const char*, std::vector<std::string_view>>>{
      {"target(ann).", "target(ann)", kClause}};
  // One condition; conditions sharing nothing; a head of another predicate
  // or arity; a condition without a match; no abducible literal.
  for (const char* rule :
       {"target(X):-parent(X,Y)&likes(X,Y)", "target(X):-parent(X,Y)&friend(Z,W)&likes(X,Y)",
        "other(X):-parent(X,Y)&friend(Y,Z)&likes(X,Y)",
        "target(X,W):-parent(X,Y)&friend(Y,Z)&likes(X,Y)",
        "target(X):-parent(X,Y)&enemy(Y,Z)&likes(X,Y)", "target(X):-parent(X,Y)&friend(Y,Z)",
        "target(X):-likes(X,Y)", "target:-parent(X,Y)&friend(Y,Z)&likes(X,Y)"})
    EXPECT_TRUE(abduce({rule}, ex).empty()) << rule;
}

// The rule with no abducible literal holds kNoLiteral, and kRule must still find its own literal
// at the right index. In the second case only the first abducible literal, likes(Y,X), is
// grounded, giving likes(bob,ann).
TEST(Run, RuleWithoutAbducibleLiteralDoesNotShiftTheOthers) {
  EXPECT_EQ(abduce({"target(X):-parent(X,Y)&friend(Y,Z)", kRule},
                   {{"target(ann).", "target(ann)", kClause}}),
            (Counts{{"likes(ann,bob)", 1}}));
  EXPECT_EQ(abduce({"target(X):-parent(X,Y)&likes(Y,X)&friend(Y,Z)&likes(X,Z)", kRule},
                   {{"target(ann).", "target(ann)", kClause}}),
            (Counts{{"likes(bob,ann)", 1}, {"likes(ann,bob)", 1}}));
}

TEST(Run, PairsThatShareNothingLeaveTheJoinAlone) {
  // Only pair (0,1) shares an argument; the third condition still needs a match.
  EXPECT_EQ(abduce({"t(X):-p(X,Y)&r(Y,Z)&q(W,V)&likes(Y,Z)"},
                   {{"t(a).", "t(a)", {"p(a,b)", "r(b,c)", "q(d,e)"}}}),
            (Counts{{"likes(b,Z)", 1}}));
}

// With an empty bottom clause no condition matches.
TEST(Run, DepthZeroAndEmptyClausesYieldNothing) {
  EXPECT_TRUE(abduce({kRule}, {{"target(ann).", "target(ann)", {}}}).empty());
}

// The kind of error that abducing from one example raises, if any.
std::optional<ErrorKind> add_raises(std::string_view example, std::string_view head_template,
                                    const BottomClause& clause) {
  // Only Error is caught and turned into its kind. No throw gives nullopt.
  AbducibleNames names;
  names.add("likes");
  AbductionRun run({kRule}, names);
  try {
    run.add_example(example, head_template, clause);
  } catch (const Error& e) {
    return e.kind();
  }
  return std::nullopt;
}

// The clause's stored error surfaces only when the example's head matches the rule head. For
// "other" the clause is never read.
TEST(Run, UnreadableClauseRaisesOnlyWhenScanned) {
  BottomClause bad;
  bad.error.emplace(ErrorKind::kType, "'NoneType' object is not iterable");
  EXPECT_EQ(add_raises("other(ann).", "other(ann)", bad), std::nullopt);  // the head does not match
  EXPECT_EQ(add_raises("target(ann).", "target(ann)", bad), ErrorKind::kType);
}

// The template has two arguments while the example has one. The mismatch is reported as
// kAttribute.
TEST(Run, HeadThatDoesNotMatchItsTemplateRaisesAtTheFirstMatch) {
  BottomClause clause;
  clause.literals = kClause;
  EXPECT_EQ(add_raises("target(ann).", "target(ann,bob)", clause), ErrorKind::kAttribute);
}

// Each expected value equals a − a/b with true division, truncated. For example, (10,3) gives 10 −
// 3.33 = 6.67, so 6, and (3,2) gives 1.5, so 1.
TEST(PredictiveValue, TruncatedTrueDivision) {
  EXPECT_EQ(predictive_value(10, 1), 0);
  EXPECT_EQ(predictive_value(10, 3), 6);
  EXPECT_EQ(predictive_value(3, 2), 1);
  EXPECT_EQ(predictive_value(1, 1), 0);
  EXPECT_EQ(predictive_value(0, 5), 0);
}

// The header line is written first, then facts in code-point order: "B" (0x42) sorts before "a"
// and "b". An empty list yields the header alone.
TEST(FactsFile, HeaderThenCodePointOrder) {
  EXPECT_EQ(facts_file_text({{"b(x)", 2}, {"B(x)", 1}, {"a(x)", 3}}),
            "fact \t coverage \nB(x)\t1\na(x)\t3\nb(x)\t2\n");
  EXPECT_EQ(facts_file_text({}), "fact \t coverage \n");
}

}  // namespace
