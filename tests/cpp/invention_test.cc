// Engine tests of predicate invention: splitting long rules through "pi_"
// predicates, the table of invented predicates, and restructuring a theory
// with "p_" predicates.
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "invention/restructure.h"
#include "invention/split.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::invention;
using V = std::vector<std::string>;

namespace {

// The nested form of a rule's body with at most `limit` literals left for the tail.
NestedBody nest(const std::vector<std::string_view>& body, size_t limit) {
  NestedBody out;
  // Everything before the last `limit` literals becomes a nested level. For a three-literal body
  // and limit 2, levels is 1, so firsts holds q(A,C) and the tail holds r(C,D) and s(D,B). The
  // subtraction assumes the body has at least `limit` literals.
  size_t levels = body.size() - limit;
  out.firsts.assign(body.begin(), body.begin() + levels);
  out.tail.assign(body.begin() + levels, body.end());
  return out;
}

// The body literals of a rule with a body.
std::vector<std::string_view> body_of(std::string_view rule) {
  std::vector<std::string_view> out;
  // Scanning starts just past the two-character neck, so no part of the head enters the result.
  size_t at = rule.find(":-") + 2;
  while (true) {
    size_t amp = rule.find('&', at);
    // With no further '&', npos as the length takes the rest of the rule, so "p(A):-q(A)&r(A)"
    // yields "q(A)" and then "r(A)". The views point into `rule`, which must outlive them.
    out.push_back(rule.substr(at, amp == std::string_view::npos ? amp : amp - at));
    if (amp == std::string_view::npos) return out;
    at = amp + 1;
  }
}

// Splits a rule as restructuring does, with the default limit of 2.
SplitPair split(std::string_view rule, InventedTable& table, SplitTheory& theory) {
  // Limit 2 keeps the last two body literals as the tail and nests each earlier literal as a
  // level. The table and theory passed in are shared across calls, so a later split can reuse what
  // an earlier one recorded.
  return split_nested(nest(body_of(rule), 2), rule, true, table, theory);
}

// The table's entries as (key, value) pairs, in order.
std::vector<std::pair<std::string, V>> entries(const InventedTable& table) {
  std::vector<std::pair<std::string, V>> out;
  // Copies each entry's key and value so that the whole table can be compared with EXPECT_EQ
  // against a literal list.
  for (const auto& e : table.entries()) out.emplace_back(e.key, e.value);
  return out;
}

using Entries = std::vector<std::pair<std::string, V>>;

// Describes one split into an empty table and theory. `theory` lists each rule appended, `table`
// each entry recorded in order, and `result` the link and definition returned.
struct SplitCase {
  const char* rule;
  V theory;
  Entries table;
  SplitPair result;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// Fresh state per case makes pi_0 the first invented name in every case.
TEST_P(Split, OneRuleFromAnEmptyTable) {
  InventedTable table;
  SplitTheory theory;
  SplitPair got = split(GetParam().rule, table, theory);
  EXPECT_EQ(theory.rules(), GetParam().theory);
  EXPECT_EQ(entries(table), GetParam().table);
  EXPECT_EQ(got.link, GetParam().result.link);
  EXPECT_EQ(got.definition, GetParam().result.definition);
}

// In all three cases the returned pair equals the last two rules appended. With four literals the
// table gets three entries: pi_1 keyed by its call pi_1(D,E), then pi_0 keyed by its call, then
// pi_1 again keyed by its renamed head pi_1(A,B). With five literals the middle level pi_0 is
// keyed by its renamed head pi_0(A,B) instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(SplitCase{"p(A,B):-q(A,C)&r(C,D)&s(D,B)",
                                {"p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"},
                                {{"pi_0(C,D)", {"r(A,B)", "s(B,C)"}}},
                                {"p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"}},
                      SplitCase{"p(A,B):-q(A,C)&r(C,D)&s(D,E)&u(E,B)",
                                {"p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(C,D):-r(C,D)&pi_1(D,E)",
                                 "pi_1(A,B):-s(A,B)&u(B,C)"},
                                {{"pi_1(D,E)", {"s(A,B)", "u(B,C)"}},
                                 {"pi_0(C,D)", {"r(C,D)", "pi_1(D,E)"}},
                                 {"pi_1(A,B)", {"s(A,B)", "u(B,C)"}}},
                                {"pi_0(C,D):-r(C,D)&pi_1(D,E)", "pi_1(A,B):-s(A,B)&u(B,C)"}},
                      SplitCase{"p(A,B):-q(A,C)&r(C,D)&s(D,E)&u(E,F)&v(F,B)",
                                {"p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&pi_1(B,C)",
                                 "pi_1(D,E):-s(D,E)&pi_2(E,F)", "pi_2(A,B):-u(A,B)&v(B,C)"},
                                {{"pi_0(A,B)", {"r(A,B)", "pi_1(B,C)"}},
                                 {"pi_2(E,F)", {"u(A,B)", "v(B,C)"}},
                                 {"pi_1(D,E)", {"s(D,E)", "pi_2(E,F)"}},
                                 {"pi_2(A,B)", {"u(A,B)", "v(B,C)"}}},
                                {"pi_1(D,E):-s(D,E)&pi_2(E,F)", "pi_2(A,B):-u(A,B)&v(B,C)"}}),
    MARVOK_NAME_BY(rule));

// One follow-up split after a fixed first split over q, r and s; `added` is compared exactly.
struct ReuseCase {
  const char* second;
  V added;           // what the second split appends
  const char* next;  // the invented literal a third split of a new body would name
};

class Reuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(Reuse, SecondRuleOfACall) {
  InventedTable table;
  SplitTheory theory;
  // Records pi_0 for the tail r(C,D)&s(D,B), which the second split may reuse.
  split("p(A,B):-q(A,C)&r(C,D)&s(D,B)", table, theory);
  size_t before = theory.rules().size();
  split(GetParam().second, table, theory);
  // Only the rules that the second split appended are compared. The cast gives the iterator offset
  // a signed type.
  V added(theory.rules().begin() + static_cast<long>(before), theory.rules().end());
  EXPECT_EQ(added, GetParam().added);
  SplitPair third = split("p(A,B):-q(A,C)&w(C,D)&x(D,B)", table, theory);
  // The tail w, x matches no entry, so the third split must invent a name. Its number shows how
  // many names the second split used up.
  EXPECT_NE(third.link.find(GetParam().next), std::string::npos) << third.link;
}

// With the same tail as the first rule, only the link is appended and pi_0 is reused. The tail
// r(A,C)&s(C,B), whose variables connect differently, still names pi_0 but also appends a
// definition. The reversed tail s then r invents pi_1, which moves the next name to pi_2.
// Repeating the first rule appends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reuse,
    ::testing::Values(
        ReuseCase{"p(A,B):-u(A,C)&r(C,D)&s(D,B)", {"p(A,B):-u(A,C)&pi_0(C,D)"}, "pi_1("},
        ReuseCase{"p(A,B):-q(A,B)&r(A,C)&s(C,B)",
                  {"p(A,B):-q(A,B)&pi_0(C,D)", "pi_0(A,B):-r(C,A)&s(A,D)"},
                  "pi_1("},
        ReuseCase{"p(A,B):-q(A,C)&s(C,D)&r(D,B)",
                  {"p(A,B):-q(A,C)&pi_1(C,D)", "pi_1(A,B):-s(A,B)&r(B,C)"},
                  "pi_2("},
        ReuseCase{"p(A,B):-q(A,C)&r(C,D)&s(D,B)", {}, "pi_1("}),
    MARVOK_NAME_BY(second));

TEST(Split, ReorderedTailReusesWhenRenamingMakesItEqual) {
  InventedTable table;
  SplitTheory theory;
  split("p(A,B):-q(A,C)&r(C,D)&s(C,D)", table, theory);
  // The tail s(C,D)&r(C,D) lists the literals of the first tail in the other order.
  split("p(A,B):-u(A,C)&s(C,D)&r(C,D)", table, theory);
  // The second call links to pi_0 and leaves the table at one entry, yet its own definition is
  // still appended in its own literal order.
  EXPECT_EQ(theory.rules(), (V{"p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(A,B)",
                               "p(A,B):-u(A,C)&pi_0(C,D)", "pi_0(A,B):-s(A,B)&r(A,B)"}));
  EXPECT_EQ(table.size(), 1u);
}

TEST(Split, OnlyTheLastLevelReuses) {
  InventedTable table;
  SplitTheory theory;
  const char* rule = "p(A,B):-q(A,C)&r(C,D)&s(D,E)&u(E,B)";
  split(rule, table, theory);
  size_t before = theory.rules().size();
  // The same four-literal rule is split a second time. The innermost level reuses pi_1 from the
  // table, but the outer level gets a fresh pi_3 rather than pi_0, after the three entries that
  // the first split recorded.
  split(rule, table, theory);
  V added(theory.rules().begin() + static_cast<long>(before), theory.rules().end());
  EXPECT_EQ(added, (V{"p(A,B):-q(A,C)&pi_3(C,D)", "pi_3(C,D):-r(C,D)&pi_1(D,E)"}));
}

// reuse returns the key of the first entry whose value equals the query in the same order. So {a,
// b} finds k2 even though k1, holding the reverse order, was recorded first. A shorter query or a
// different literal finds nothing.
TEST(Split, FirstMatchingOrderingDecidesNotTheOldestEntry) {
  InventedTable table;
  table.record("k1", {"b", "a"});
  table.record("k2", {"a", "b"});
  ASSERT_NE(table.reuse({"a", "b"}), nullptr);
  EXPECT_EQ(*table.reuse({"a", "b"}), "k2");
  EXPECT_EQ(*table.reuse({"b", "a"}), "k1");
  EXPECT_EQ(table.reuse({"a"}), nullptr);
  EXPECT_EQ(table.reuse({"a", "c"}), nullptr);
}

// A repeated key overwrites its value at its old position. k1 stays ahead of k2, so {c}, now held
// by both, resolves to k1, and k1's old value {a, b} no longer matches.
TEST(Split, RecordingAnExistingKeyReplacesInPlace) {
  InventedTable table;
  table.record("k1", {"a", "b"});
  table.record("k2", {"c"});
  table.record("k1", {"c"});
  EXPECT_EQ(entries(table), (Entries{{"k1", {"c"}}, {"k2", {"c"}}}));
  EXPECT_EQ(table.reuse({"a", "b"}), nullptr);
  EXPECT_EQ(*table.reuse({"c"}), "k1");
}

// Foreign entries add to the size but reuse skips them, even for the empty query. Recording key k
// over its foreign entry keeps the size at 2 and makes k matchable.
TEST(Split, ForeignEntriesCountButNeverMatch) {
  InventedTable table;
  table.add_foreign("x", false);
  table.add_foreign("k", true);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.reuse({}), nullptr);
  table.record("k", {"a"});
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(*table.reuse({"a"}), "k");
}

TEST(SplitErrors, EmptyTailIsAnIndexError) {
  InventedTable table;
  SplitTheory theory;
  // One nested level and nothing left for the tail.
  NestedBody body{{"q(A,B)"}, {}};
  try {
    split_nested(body, "p(A,B):-q(A,B)", true, table, theory);
    // Reached only if split_nested returns instead of throwing.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIndex);
  }
}

TEST(SplitErrors, RejectedRenamingIsAnAttributeErrorBeforeAnyAppend) {
  InventedTable table;
  SplitTheory theory;
  try {
    // The tail repeats the literal r(C,D), and the split is rejected.
    split("p(A,B):-q(A,C)&r(C,D)&r(C,D)", table, theory);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kAttribute);
  }
  // The throw comes before anything is appended or recorded, so the caller's theory and table keep
  // their earlier contents.
  EXPECT_TRUE(theory.rules().empty());
  EXPECT_EQ(table.size(), 0u);
}

// The restructured theory.
Restructured run(std::vector<std::string_view> theory, int64_t limit = 2) {
  // Wraps the out-parameter form of restructure. Limit 2 matches the split helper above.
  Restructured out;
  restructure(theory, limit, out);
  return out;
}

using Kind = Restructured::Kind;

struct RestructureCase {
  const char* name;
  std::vector<std::string_view> theory;
  Kind kind;
  // notices is the expected notice count, which is 1 in the cases where a body holds a constant.
  V rules;  // for kSplit and kFolded
  int64_t notices;
};

class Restructure : public ::testing::TestWithParam<RestructureCase> {};

TEST_P(Restructure, Theories) {
  Restructured got = run(GetParam().theory);
  EXPECT_EQ(got.kind, GetParam().kind);
  // kInput cases list no rules, so for them only kind and notices are compared.
  if (GetParam().kind != Kind::kInput) EXPECT_EQ(got.rules, GetParam().rules);
  EXPECT_EQ(got.notices, GetParam().notices);
}

// Fold takes all four pairings of q and r in two-literal chains and replaces them with one chain
// over p_0, defined as q or r. A missing pairing, mixed body lengths, a constant in a body, an
// invented name already in a body or head, or a single candidate predicate each give kInput. Short
// rules come back once each, in first-seen order. pi_, p_x and p_1a are not invented names, so
// that rule still splits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Restructure,
    ::testing::Values(
        RestructureCase{"SplitOnly",
                        {"t(A,B):-q(A,C)&r(C,D)&s(D,B)"},
                        Kind::kSplit,
                        {"t(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"},
                        0},
        RestructureCase{"Fold",
                        {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-q(A,C)&r(C,B)", "t(A,B):-r(A,C)&q(C,B)",
                         "t(A,B):-r(A,C)&r(C,B)"},
                        Kind::kFolded,
                        {"t(A,B):-p_0(A,C)&p_0(C,B)", "p_0(A,B):-q(A,B)", "p_0(A,B):-r(A,B)"},
                        0},
        RestructureCase{"CountDiffers",
                        {"t(A,B):-q(A,C)&r(C,B)", "t(A,B):-q(A,C)&s(C,B)", "t(A,B):-s(A,B)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{"SequenceMissing",
                        {"t(A,B):-q(A,C)&r(C,B)", "t(A,B):-q(A,C)&s(C,B)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{"ConstantInABody",
                        {"t(A,B):-q(A,C)&r(C,b)", "t(A,B):-q(A,C)&s(C,B)"},
                        Kind::kInput,
                        {},
                        1},
        RestructureCase{"Empty", {}, Kind::kSplit, {}, 0},
        RestructureCase{"ShortRulesKeptOnce",
                        {"t(A):-q(A)", "t(A):-r(A,b)", "t(A):-q(A)"},
                        Kind::kSplit,
                        {"t(A):-q(A)", "t(A):-r(A,b)"},
                        0},
        RestructureCase{"LowerCaseRepeatInventsNothing",
                        {"t(A):-q(a)", "t(B):-q(a)"},
                        Kind::kSplit,
                        {"t(A):-q(a)", "t(B):-q(a)"},
                        0},
        // Whole predicate names: q(C,B) no longer takes p_0 for its "q" inside "rq".
        RestructureCase{"WholeNames",
                        {"t(A,B):-rq(A,C)&rq(C,B)", "t(A,B):-rq(A,C)&s(C,B)",
                         "t(A,B):-s(A,C)&q(C,B)", "t(A,B):-s(A,C)&s(C,B)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{"SplitDroppedOnceAPredicateIsInvented",
                        {"t(A,B):-q(A,C)&r(C,D)&s(D,B)", "t(A,B):-q(A,C)&u(C,B)"},
                        Kind::kInput,
                        {},
                        0},
        // One invented predicate never folds: a folded rule needs two literals.
        RestructureCase{"OnePredicateNeverFolds",
                        {"t(A,B):-q(A,B)&r(B,A)", "t(A,B):-q(A,B)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{"OnePredicateOtherOrder",
                        {"t(A,B):-q(A,B)", "t(A,B):-q(A,B)&r(B,A)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{
            "OnePredicateBothSingle", {"t(A,B):-q(A,B)", "t(B,A):-q(A,B)"}, Kind::kInput, {}, 0},
        // The rule whose body has a constant keeps an empty body: no fold.
        RestructureCase{"NoticeBlocksTheFold",
                        {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-q(A,C)&r(C,B)", "t(A,B):-r(A,C)&q(C,B)",
                         "t(A,B):-r(A,C)&r(C,b)"},
                        Kind::kInput,
                        {},
                        1},
        RestructureCase{"InventedNameInABody",
                        {"t(A,B):-p_0(A,C)&p_0(C,B)", "t(A,B):-p_0(A,C)&r(C,B)"},
                        Kind::kInput,
                        {},
                        0},
        RestructureCase{
            "InventedNameAsHead", {"pi_0(A,B):-q(A,C)&r(C,D)&s(D,B)"}, Kind::kInput, {}, 0},
        RestructureCase{"NamesLikeInventedOnesButNotQuite",
                        {"t(A,B):-p_x(A,C)&pi_(C,D)&p_1a(D,B)"},
                        Kind::kSplit,
                        {"t(A,B):-p_x(A,C)&pi_0(C,D)", "pi_0(A,B):-pi_(A,B)&p_1a(B,C)"},
                        0}),
    [](const ::testing::TestParamInfo<RestructureCase>& info) { return info.param.name; });

TEST(Restructure, ThreeInventedPredicatesGiveTheInput) {
  std::vector<std::string_view> theory;
  std::vector<std::string> rules;
  for (const char* x : {"q", "r", "s"})
    for (const char* y : {"q", "r"})
      rules.push_back(std::string("t(A,B):-") + x + "(A,C)&" + y + "(C,B)");
  // Six chains over x in {q, r, s} and y in {q, r}, plus s&s and q&s, make eight rules. The test
  // name says this needs three invented predicates, and the expected result is the input.
  rules.push_back("t(A,B):-s(A,C)&s(C,B)");
  rules.push_back("t(A,B):-q(A,C)&s(C,B)");
  // The views in theory refer to the strings in rules, which live until the end of the test.
  for (const std::string& r : rules) theory.push_back(r);
  EXPECT_EQ(run(theory).kind, Kind::kInput);
}

TEST(Restructure, LimitsBelowOneRaiseIndexError) {
  // Limits 0 and -1 raise an index error for a theory with a rule.
  for (int64_t limit : {0, -1}) {
    try {
      run({"t(A):-q(A)"}, limit);
      ADD_FAILURE() << limit;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kIndex);
    }
  }
  // An empty theory with limit -1 still yields kSplit, so the limit is not rejected when there is
  // no rule.
  EXPECT_EQ(run({}, -1).kind, Kind::kSplit);
}

TEST(Restructure, LargeLimitKeepsLongRules) {
  // With limit 3, a three-literal body stays whole and nothing is invented.
  Restructured got = run({"t(A,B):-q(A,C)&r(C,D)&s(D,B)"}, 3);
  EXPECT_EQ(got.rules, V{"t(A,B):-q(A,C)&r(C,D)&s(D,B)"});
}

TEST(Restructure, NoticesAreCountedBeforeAnError) {
  Restructured out;
  try {
    // The constant b in the first rule adds one notice. Then the sub-list [[A]] in the third rule
    // raises an attribute error.
    restructure({"t(A,B):-q(A,C)&q(C,b)", "t(A,B):-q(A,C)&q(C,B)", "t(A,B):-q([[A]],B)"}, 2, out);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kAttribute);
  }
  // out is passed in by the caller, so the count reached before the throw is still visible.
  EXPECT_EQ(out.notices, 1);
}

TEST(InventedName, WholeNamesOnly) {
  // Only pi_ or p_ at the start, followed by one or more digits and nothing else, qualifies. The
  // prefix is case-sensitive.
  for (const char* yes : {"pi_0", "p_0", "pi_12", "p_007"}) EXPECT_TRUE(invented_name(yes)) << yes;
  for (const char* no : {"pi_", "p_", "pi_x", "p_1a", "xp_1", "pi0", "P_1", ""})
    EXPECT_FALSE(invented_name(no)) << no;
}

struct LimitCase {
  const char* name;
  // max_length is compared with body lengths. limit is what body_limit should turn it into for the
  // two-rule theory.
  Number max_length;
  int64_t limit;
};

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

// Bodies of 1 and 3 literals: the limit splits exactly the bodies that
// `len(body) > max_length` splits.
TEST_P(BodyLimit, AsTheInterpreterCompares) {
  // The bodies have lengths 1 and 3. Int 2 stays 2. Int 10 and the above-everything value clamp to
  // the longest body, 3. Int -5 stays -5, and the below-everything value gives -1. 2.5 splits only
  // the length-3 body, as 2 does. -0.5 splits both bodies, as -1 does. NaN compares false with
  // every length and splits none, as 3 does.
  std::vector<std::string_view> theory = {"t(A):-p(A)", "t(A):-p(A,B)&q(B,C)&r(C)"};
  EXPECT_EQ(body_limit(GetParam().max_length, theory), GetParam().limit);
  // With no rules the result is 0, whatever the value.
  EXPECT_EQ(body_limit(GetParam().max_length, {}), 0);
}

// A value of another type, compared with the lengths as an int 2 would be.
Number like_two() {
  // A kOther Number carries its own comparison. Each call must ask whether a length k is greater,
  // and it answers as k > 2 would, so body_limit yields 2.
  return Number{Number::kOther, 0, 0, [](int64_t k, Order op) {
                  EXPECT_EQ(op, Order::kGreater);
                  return k > 2;
                }};
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BodyLimit,
    ::testing::Values(LimitCase{"two", Number{Number::kInt, 2, 0, nullptr}, 2},
                      LimitCase{"ten", Number{Number::kInt, 10, 0, nullptr}, 3},
                      LimitCase{"minus_five", Number{Number::kInt, -5, 0, nullptr}, -5},
                      LimitCase{"huge", Number{Number::kAbove, 0, 0, nullptr}, 3},
                      LimitCase{"tiny", Number{Number::kBelow, 0, 0, nullptr}, -1},
                      LimitCase{"two_and_a_half", Number{Number::kReal, 0, 2.5, nullptr}, 2},
                      LimitCase{"minus_half", Number{Number::kReal, 0, -0.5, nullptr}, -1},
                      LimitCase{"nan", Number{Number::kReal, 0, NAN, nullptr}, 3},
                      LimitCase{"other", like_two(), 2}),
    MARVOK_NAME_BY(name));

}  // namespace
