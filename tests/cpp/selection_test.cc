// Engine tests of theory selection and body rewriting: coverage inversion,
// the greedy sweep, chain ordering and recursion folding.
#include <gtest/gtest.h>

#include "base/error.h"
#include "selection/chain.h"
#include "selection/coverage.h"
#include "selection/fold.h"
#include "selection/greedy.h"
#include "selection/rule_lists.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::selection;

namespace {

// One chain_order case: a rule's text and the text expected back, where a null `chained` means
// chain_order is expected to return an empty optional.
struct ChainCase {
  const char* rule;
  const char* chained;  // nullptr: dropped
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, OrdersBodies) {
  auto got = chain_order(GetParam().rule);
  if (GetParam().chained == nullptr) {
    // gtest evaluates the streamed message only when the expectation fails, which is when `got`
    // does hold a value, so `*got` prints the unexpected chain and never reads an empty optional.
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    // ASSERT rather than EXPECT, so the test stops before `*got` is read on an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().chained);
  }
}

// For example, the first case reorders r(C,B)&q(A,C) into q(A,C)&r(C,B), linking the variables
// A→C→B. A literal with a constant first argument, such as q(b,A), is expected to be dropped. The
// null cases expect no chain at all, for instance when the body holds a three-argument literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Chain,
    ::testing::Values(
        ChainCase{"p(A,B):-r(C,B)&q(A,C)", "p(A,B):-q(A,C)&r(C,B)"},
        ChainCase{"p(A,B):-q(A,B)&r(B,C)", "p(A,B):-q(A,B)"},
        ChainCase{"p(A,B):-q(A,D)&r(C,B)&s(D,C)", "p(A,B):-q(A,D)&s(D,C)&r(C,B)"},
        ChainCase{"p(A,B):-q(A,C)&t(B,D)&r(C,A)&s(A,B)", "p(A,B):-q(A,C)&r(C,A)&s(A,B)&t(B,D)"},
        ChainCase{"p(A,B):-q(A,C)&r(C,B)&s(B,D)", "p(A,B):-q(A,C)&r(C,B)"},
        ChainCase{"p(A,B):-q(A,C)&t(C,D)&r(C,B)", nullptr},
        ChainCase{"p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)", "p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)"},
        ChainCase{"p(A,B):-q(A,C)&r(B,D)", nullptr}, ChainCase{"p(A,B):-q(A,C,B)", nullptr},
        ChainCase{"p(A):-q(A,B)&r(B,A)", "p(A):-q(A,B)&r(B,A)"},
        ChainCase{"p(A,B):-q(b,A)&r(A,B)", "p(A,B):-r(A,B)"},
        ChainCase{"p(A,B):-q(A,C)&r(C,C)&s(C,C)&t(C,B)", "p(A,B):-q(A,C)&r(C,C)&t(C,B)"}),
    MARVOK_NAME_BY(rule));

// All five rules have an argument-less literal, an empty body, no body or an argument-less head.
// Each is expected to throw kIndex, and a normal return is reported as a failure naming the rule.
TEST(ChainErrors, LiteralsWithoutArgumentsAreIndexErrors) {
  for (const char* rule :
       {"p(A,B):-q&r(A,B)", "p(A,B):-q()", "p(A):-", "p(A)", "p:-q(A,B)&r(B,C)"}) {
    try {
      chain_order(rule);
      ADD_FAILURE() << rule;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kIndex) << rule;
    }
  }
}

TEST(ChainErrors, MixedFirstArgumentsAreTypeErrors) {
  bool asked = false;
  try {
    // The callback must receive the two first-argument keys of q and r, one a nested list and one
    // a variable, before chain_order throws.
    chain_order("p(A,B):-q([[A]],B)&r(A,B)", [&](const std::vector<logic::Arg>& keys) {
      asked = true;
      EXPECT_EQ(keys.size(), 2u);
    });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kType);
  }
  // Checked after the try block, so the expectation still runs even though the throw skips
  // ADD_FAILURE.
  EXPECT_TRUE(asked);
}

// Adds each rule with its index as its source and returns only the texts of the folded result, in
// the order Folder gives them.
std::vector<std::string> fold(std::vector<const char*> rules) {
  Folder f;
  for (size_t i = 0; i < rules.size(); ++i) f.add(rules[i], static_cast<long>(i));
  std::vector<std::string> out;
  for (const FoldEntry& e : f.result()) out.push_back(e.text);
  return out;
}

TEST(Fold, FoldsOnePredicateChains) {
  using V = std::vector<std::string>;
  // A two-step q chain becomes the recursive rule q(A,C)&p(C,B) followed by its base q(A,B). The
  // unrelated r rule stays in front.
  EXPECT_EQ(fold({"p(A,B):-r(A,B)", "p(A,B):-q(A,C)&q(C,B)"}),
            (V{"p(A,B):-r(A,B)", "p(A,B):-q(A,C)&p(C,B)", "p(A,B):-q(A,B)"}));
  // Chains of length two and three fold to the same recursive pair, which appears only once.
  EXPECT_EQ(fold({"p(A,B):-q(A,C)&q(C,B)", "p(A,B):-q(A,C)&q(C,D)&q(D,B)"}),
            (V{"p(A,B):-q(A,C)&p(C,B)", "p(A,B):-q(A,B)"}));
  // Identical single-literal input rules are both kept.
  EXPECT_EQ(fold({"p(A,B):-q(A,B)", "p(A,B):-q(A,B)"}), (V{"p(A,B):-q(A,B)", "p(A,B):-q(A,B)"}));
  // A chain over two different predicates yields nothing.
  EXPECT_EQ(fold({"p(A,B):-q(A,C)&r(C,B)"}), V{});
  EXPECT_EQ(fold({"p(A,B):-q(A,A)&q(A,B)"}), V{"p(A,B):-q(A,B)"});
  // A chain that already uses the head predicate p comes back unchanged.
  EXPECT_EQ(fold({"p(A,B):-p(A,C)&p(C,B)"}), V{"p(A,B):-p(A,C)&p(C,B)"});
}

TEST(Fold, NothingLeftToRecurseOnAddsNothing) {
  // The q chain here ends at C instead of the head's B, and the second rule has argument-less q
  // literals, so neither gives anything to fold.
  EXPECT_TRUE(fold({"p(A,B):-q(A,C)&q(C,D)&q(D,C)"}).empty());
  EXPECT_TRUE(fold({"p(A,B):-q(A,B)&q&q"}).empty());
}

TEST(Fold, UnchangedRulesKeepTheirSource) {
  Folder f;
  f.add("p(A,B):-q(A,B)", 7);
  f.add("p(A,B):-q(A,C)&q(C,B)", 8);
  // Only two entries come back: the input rule added with source 7, and the recursive rule built
  // from the chain.
  ASSERT_EQ(f.result().size(), 2u);
  EXPECT_EQ(f.result()[0].source, 7);
  // A rule produced by folding has source -1, while a rule kept as given keeps the source passed
  // to add.
  EXPECT_EQ(f.result()[1].source, -1);
}

TEST(Coverage, InvertsSharedListsOnce) {
  ExampleRules rules;
  // List 0 is shared by example positions 0 and 3 and names rule 0 twice. List 1 is empty. List 2
  // holds a kNoRule slot that must be skipped.
  rules.lists = {{0, 1, 0}, {}, {2, ExampleRules::kNoRule, 1}};
  rules.example_list = {0, 1, 2, 0};
  Coverage cov = invert(rules, 3);
  // Coverage is in offset form: rule r's positions lie between offset[r] and offset[r + 1].
  auto positions = [&](size_t r) {
    return std::vector<uint32_t>(cov.positions.begin() + cov.offset[r],
                                 cov.positions.begin() + cov.offset[r + 1]);
  };
  // Rule 0 appears twice in list 0, yet each position is recorded once: {0, 3}.
  EXPECT_EQ(positions(0), (std::vector<uint32_t>{0, 3}));
  // Rule 1 comes from list 0 (positions 0 and 3) and list 2 (position 2), and its positions come
  // out ascending.
  EXPECT_EQ(positions(1), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(positions(2), (std::vector<uint32_t>{2}));
}

TEST(RuleLists, GiveBackEveryListInOrder) {
  // Ids that rise, fall, repeat and span the whole range, and empty lists,
  // across blocks (the second list alone outgrows the first block).
  std::vector<std::vector<uint32_t>> lists = {
      {5, 3, 3, 0, UINT32_MAX - 1, 0, 127, 128, 16384}, {}, {}, {7}};
  // 70000 further ids below 1000003, spread by a wrapping uint32 product, make the second list
  // large.
  for (uint32_t i = 0; i < 70000; ++i) lists[1].push_back(i * 2654435761u % 1000003);
  RuleListStore store;
  // add returns consecutive list numbers starting at 0.
  for (uint32_t k = 0; k < lists.size(); ++k) EXPECT_EQ(store.add(lists[k]), k);
  ASSERT_EQ(store.size(), lists.size());
  for (uint32_t k = 0; k < lists.size(); ++k) {
    std::vector<uint32_t> back;
    store.each(k, [&](uint32_t id) { back.push_back(id); });
    EXPECT_EQ(back, lists[k]) << "list " << k;
    EXPECT_EQ(store.length(k), lists[k].size());
  }
  // The store must use fewer than four bytes per id of the large list, so it is more compact than
  // plain uint32 storage.
  EXPECT_LT(store.bytes(), 4 * lists[1].size());
}

TEST(RuleLists, TallyCountsEachExampleOnceInOrderOfFirstAppearance) {
  RuleListStore store;
  const uint32_t a = store.add(std::vector<uint32_t>{4, 1, 4});
  const uint32_t b = store.add(std::vector<uint32_t>{});
  const uint32_t c = store.add(std::vector<uint32_t>{0, 1, 3});
  // Example positions 0..3 hold the lists a, b, c and a again.
  const std::vector<uint32_t> side = {a, b, c, a};
  // first_seen walks a {4,1}, b {}, c {0,1,3}, skipping 1 the second time, which gives {4,1,0,3}.
  // count counts positions, not list entries: rule 1 sits in a, c and a again, so 3; rule 4 is
  // listed twice in a but counted once per position, so 2.
  Tally t = tally(store, side, 6);
  EXPECT_EQ(t.first_seen, (std::vector<uint32_t>{4, 1, 0, 3}));
  EXPECT_EQ(t.count, (std::vector<uint32_t>{1, 3, 0, 1, 2, 0}));
  // Positions only of the chosen rules: 1 first, then 4; 0 and 3 not chosen.
  std::vector<uint32_t> slot(6, ExampleRules::kNoRule);
  slot[1] = 0;
  slot[4] = 1;
  PositionLists p = covered_positions(store, side, slot, 2);
  // Slot 0 (rule 1) covers positions 0, 2 and 3, and slot 1 (rule 4) covers 0 and 3, so the
  // offsets are {0, 3, 5}.
  EXPECT_EQ(p.offset, (std::vector<size_t>{0, 3, 5}));
  EXPECT_EQ(p.values, (std::vector<int64_t>{0, 2, 3, 0, 3}));
  EXPECT_EQ(covered_positions(store, side, slot, 0).values.size(), 0u);
  EXPECT_EQ(tally(store, {}, 6).first_seen.size(), 0u);
}

TEST(RuleLists, RulesOrListsOutOfRangeAreIndexErrors) {
  RuleListStore store;
  const uint32_t a = store.add(std::vector<uint32_t>{0, 9});
  const std::vector<uint32_t> side = {a};
  // Rule id 9 in list a is not below the rule count 9.
  EXPECT_THROW(tally(store, side, 9), Error);
  const std::vector<uint32_t> missing = {a + 1};
  // Position 0 names list a + 1, which was never added.
  EXPECT_THROW(tally(store, missing, 10), Error);
}

// Accuracy with p positives and n negatives, as doubles.
class Accuracy : public AccuracyTest {
 public:
  // The best value starts at the accuracy of the starting counts, so only a later call that beats
  // it counts as an improvement.
  Accuracy(long p, long n, size_t pos, size_t neg) : p_(p), n_(n), best_(value(pos, neg)) {}
  bool improves(size_t pos, size_t neg) override {
    double acc = value(pos, neg);
    // Written as !(acc > best_) so that an equal value, and a NaN, are both refused.
    if (!(acc > best_)) return false;
    best_ = acc;
    return true;
  }

 private:
  double value(size_t pos, size_t neg) const {
    // True positives plus the negatives left uncovered, over all examples: for p = 5, n = 2, pos =
    // 3, neg = 0 this is (3 + 2) / 7.
    return double(long(pos) + (n_ - long(neg))) / double(p_ + n_);
  }
  long p_, n_;
  double best_;
};

TEST(Greedy, SweepsByAscendingScore) {
  // r0 covers positives 0,1,2 (score 3), r1 positives 3,4 and negative 0
  // (score 1), r2 positives 3,4 (score 2): r0, then r1; r2 adds nothing.
  PositionLists pos, neg;
  pos.add({0, 1, 2});
  pos.add({3, 4});
  pos.add({3, 4});
  neg.add({});
  neg.add({0});
  neg.add({});
  // The tester starts at r0's own counts, 3 positives and 0 negatives: 5/7. Adding r1 gives 5
  // positives and 1 negative, 6/7, a strict gain. r2 covers nothing new, so the value stays at 6/7
  // and r2 is refused.
  Accuracy acc(5, 2, 3, 0);
  EXPECT_EQ(greedy_sweep(pos, neg, {1, 1, 1}, {1, 2, 0}, acc), (std::vector<size_t>{0, 1}));
}

TEST(Greedy, EqualAccuracyIsNoGainAndSparsePositionsWork) {
  PositionLists pos, neg;
  pos.add({1000000000000, 1, 2});
  pos.add({-7, -7});
  neg.add({});
  neg.add({5});
  Accuracy equal(4, 4, 3, 0);
  // The best starts at (3 + 4) / 8. r1's repeated -7 counts as one new positive and its negative 5
  // as one covered negative, giving (4 + 3) / 8: equal, so r1 is refused. Counting -7 twice would
  // give 8/8 and accept it.
  EXPECT_EQ(greedy_sweep(pos, neg, {1, 1}, {1, 0}, equal), (std::vector<size_t>{0}));
  PositionLists pos2;
  pos2.add({1000000000000, 1, 2});
  pos2.add({-7, -7, -8});
  Accuracy gain(5, 4, 3, 0);
  // With p = 5 the start is 7/9. r1 now brings two new positives, -7 and -8, giving (5 + 3) / 9,
  // which is taken. Positions are ids, not indexes, so huge and negative values work.
  EXPECT_EQ(greedy_sweep(pos2, neg, {1, 1}, {1, 0}, gain), (std::vector<size_t>{0, 1}));
}

}  // namespace

TEST(CountBound, ComparesLikeTheInterpreter) {
  using K = CountBound::Kind;
  // As the cases show, a true flag tests count ≥ bound and a false flag tests count ≤ bound: 2
  // passes ≥ 2, 1 fails it, and 0 passes ≥ -1 but fails ≤ -1.
  EXPECT_TRUE((CountBound{K::kInt, 2, 0, true}.passes(2)));
  EXPECT_FALSE((CountBound{K::kInt, 2, 0, true}.passes(1)));
  EXPECT_TRUE((CountBound{K::kInt, -1, 0, true}.passes(0)));
  EXPECT_FALSE((CountBound{K::kInt, -1, 0, false}.passes(0)));
  EXPECT_TRUE((CountBound{K::kFloat, 0, 1.5, false}.passes(1)));
  EXPECT_FALSE((CountBound{K::kFloat, 0, 1.5, true}.passes(1)));
  // kAbove behaves as a bound above every count, so the ≥ test fails and the ≤ test passes, even
  // for 1000.
  EXPECT_FALSE((CountBound{K::kAbove, 0, 0, true}.passes(1000)));
  EXPECT_TRUE((CountBound{K::kAbove, 0, 0, false}.passes(1000)));
  EXPECT_TRUE((CountBound{K::kBelow, 0, 0, true}.passes(0)));
}

TEST(CountAccuracy, TakesOnlyStrictImprovements) {
  CountAccuracy test(4, 4);  // 8 examples
  // Accuracy is covered positives plus uncovered negatives over 8: 2 + (4 - 1) = 5, so 5/8.
  test.start(2, 1);          // (2 + 3) / 8
  EXPECT_FALSE(test.improves(2, 1));
  EXPECT_TRUE(test.improves(3, 1));   // 6 / 8
  // 4 + (4 - 3) = 5 gives 5/8, below the new best of 6/8.
  EXPECT_FALSE(test.improves(4, 3));  // 5 / 8
}

TEST(CountBound, OtherBoundsAskTheHost) {
  Number other{Number::kOther, 0, 0,
               [](int64_t k, Order op) { return op == Order::kLessEqual ? k <= 3 : k >= 3; }};
  EXPECT_TRUE(CountBound::of(other, false).passes(3));
  EXPECT_FALSE(CountBound::of(other, false).passes(4));
  EXPECT_TRUE(CountBound::of(other, true).passes(4));
  EXPECT_FALSE(CountBound::of(Number{Number::kReal, 0, 2.5, nullptr}, true).passes(2));
  EXPECT_TRUE(CountBound::of(Number{Number::kAbove, 0, 0, nullptr}, false).passes(1000));
}

TEST(Fold, ShortestRulesFirstInTheirOrder) {
  // Indexes are sorted by length, and ties keep their input order: the lengths 5, 3, 5, 1 give 3,
  // 1, 0, 2.
  EXPECT_EQ(shortest_first({5, 3, 5, 1}), (std::vector<size_t>{3, 1, 0, 2}));
}
