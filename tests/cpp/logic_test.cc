// Engine tests of the logic text model: the parser, builders, term kinds,
// matching, link tests and canonical renaming, on ASCII text.
#include <gtest/gtest.h>

#include <tuple>

#include "base/error.h"
#include "base/text.h"
#include "logic/canonical.h"
#include "logic/link.h"
#include "logic/literal.h"
#include "logic/match.h"
#include "logic/rule.h"
#include "logic/terms.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::logic;

namespace {

// Joins argument texts with " | " so that a whole argument list compares as one string. An empty
// list gives "".
std::string show(const ArgList& args) {
  std::string out;
  for (const Arg& a : args) {
    if (!out.empty()) out += " | ";
    out += arg_text(a);
  }
  return out;
}

struct ArgsCase {
  const char* literal;
  const char* predicate;
  const char* args;
};

class LiteralArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(LiteralArgs, ParsesLikeTheReference) {
  Literal lit = read_literal(GetParam().literal);
  EXPECT_EQ(lit.predicate, GetParam().predicate);
  EXPECT_EQ(show(lit.args), GetParam().args);
}

// In "p." the dot stays in the predicate. Empty arguments and an empty list are dropped, and a
// double-bracket group is shown in list form. Spaces inside quotes are removed, and "f(x),y" stops
// at the first closing parenthesis.
INSTANTIATE_TEST_SUITE_P(
    Table, LiteralArgs,
    ::testing::Values(
        ArgsCase{"p(a,B)", "p", "a | B"}, ArgsCase{"target(e_0).", "target", "e_0"},
        ArgsCase{"p (a, b)", "p", "a | b"}, ArgsCase{"p", "p", ""}, ArgsCase{"p.", "p.", ""},
        ArgsCase{"p()", "p", ""}, ArgsCase{"p(a,,b)", "p", "a | b"},
        ArgsCase{"p([a,b],c)", "p", "a,b | c"}, ArgsCase{"p([],c)", "p", "c"},
        ArgsCase{"p([[a,b]],c)", "p", "['a,b'] | c"}, ArgsCase{"p(c,[[a,b]])", "p", "c | ['a,b']"},
        ArgsCase{"p([[a]],[[b]],c)", "p", "['a'] | ['b'] | c"},
        ArgsCase{"p([[a,b],[c,d]])", "p", "['a,b', 'c,d']"},
        ArgsCase{"p([a,[b]])", "p", "a | b | *"}, ArgsCase{"p([a,[b],c])", "p", "a | b | c]"},
        ArgsCase{"p([a,b)", "p", "a | b"}, ArgsCase{"p(a],b)", "p", "a] | b"},
        ArgsCase{"p(f(x),y)", "p", "f(x"}, ArgsCase{"p('New York',b)", "p", "'NewYork' | b"},
        // "$" and "*" of the literal's own text are ordinary characters.
        ArgsCase{"p($5,a)", "p", "$5 | a"}, ArgsCase{"p(a$b)", "p", "a$b"},
        ArgsCase{"p($,*)", "p", "$ | *"}, ArgsCase{"p([[a]],$5,*)", "p", "['a'] | $5 | *"},
        ArgsCase{"p(*,[[a]])", "p", "* | ['a']"},
        // A group glued to text has no marker token of its own.
        ArgsCase{"p(x[[a]])", "p", ""}),
    MARVOK_NAME_BY(literal));

TEST(Literal, UnclosedDoubleBracketIsIndexError) {
  try {
    // The "[[" opened before a is never closed by "]]".
    read_literal("p([[a],b)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIndex);
  }
}

TEST(Literal, BodyKeepsPiecesAfterTheFirstParenthesis) {
  ParsedLiteral p = parse_literal("target(e_0).");
  // The body keeps "e_0" and the trailing "." as separate pieces.
  ASSERT_EQ(p.body.size(), 2u);
  EXPECT_EQ(p.body[0], "e_0");
  EXPECT_EQ(p.body[1], ".");
}

TEST(Rule, SplitAndBuild) {
  RuleParts r = split_rule("p(A,B):-q(A,C)&r(C,B)");
  EXPECT_EQ(r.head, "p(A,B)");
  auto body = body_literals(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(build_rule(r.head, body), "p(A,B):-q(A,C)&r(C,B)");
  EXPECT_EQ(build_rule(r.head, body, ","), "p(A,B):-q(A,C),r(C,B)");
  // An empty body still yields one literal. "&&" yields an empty middle literal, three literals in
  // all.
  EXPECT_EQ(body_literals("").size(), 1u);
  EXPECT_EQ(body_literals("q(A)&&r(A)").size(), 3u);
}

struct KindCase {
  const char* text;
  TermKind kind;
};

class Kinds : public ::testing::TestWithParam<KindCase> {};

// Numeric text accepts surrounding spaces, underscores between digits, a lowercase exponent, nan
// and Infinity. "1E5" and "NAN" count as variables, while "3e", "1__0", "0x1F" and the empty text
// are constants.
TEST_P(Kinds, Classify) { EXPECT_EQ(text_kind(GetParam().text), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Table, Kinds,
    ::testing::Values(KindCase{"X", TermKind::kVariable}, KindCase{"X_1", TermKind::kVariable},
                      KindCase{"1E5", TermKind::kVariable}, KindCase{"NAN", TermKind::kVariable},
                      KindCase{"42", TermKind::kNumeric}, KindCase{"-3.5", TermKind::kNumeric},
                      KindCase{"1e5", TermKind::kNumeric}, KindCase{"1_000", TermKind::kNumeric},
                      KindCase{"nan", TermKind::kNumeric}, KindCase{"Infinity", TermKind::kNumeric},
                      KindCase{" 7 ", TermKind::kNumeric}, KindCase{"Ab", TermKind::kConstant},
                      KindCase{"_", TermKind::kConstant}, KindCase{"0x1F", TermKind::kConstant},
                      KindCase{"3e", TermKind::kConstant}, KindCase{"1__0", TermKind::kConstant},
                      KindCase{"1,5", TermKind::kConstant}, KindCase{"", TermKind::kConstant}),
    MARVOK_NAME_BY(text));

TEST(Terms, VariableNames) {
  const std::pair<int64_t, const char*> cases[] = {{0, "A"},     {25, "Z"},       {26, "AB"},
                                                   {27, "BB"},   {52, "AC"},      {675, "ZZ"},
                                                   {676, "AAB"}, {17576, "AAAB"}, {-1, ""}};
  // Least significant letter first: n % 26 picks the first letter, and n / 26, if nonzero, is
  // named the same way after it. 26 gives A then B, "AB". 676 gives A followed by the name of 26,
  // "AAB". Negatives give "".
  for (auto [n, name] : cases) EXPECT_EQ(variable_name(n), name) << n;
}

TEST(Terms, HeadTemplate) {
  TextConstants none;
  TextConstants b;
  b.add("b");
  // Arguments become variables by position, so the repeated value in p(a,a) still gets A and B.
  // Only texts in the constant set stay, as b does in the third call.
  EXPECT_EQ(head_template("p(ann,bob).", none), "p(A,B)");
  EXPECT_EQ(head_template("p(a,a).", none), "p(A,B)");
  EXPECT_EQ(head_template("p(a,b,c).", b), "p(A,b,C)");
  EXPECT_EQ(head_template("p()", none), "p()");
}

TEST(Terms, SetOfTextsRefusesSubLists) {
  TextConstants list;
  list.add("b");
  // A plain collection holding "b" does not count a sub-list ["b"] as contained.
  EXPECT_FALSE(list.contains(Arg(SubList{"b"})));
  TextConstants set;
  set.add("b");
  // After refuse_sub_lists, meeting a sub-list argument throws a type error with exactly the given
  // message.
  set.refuse_sub_lists("unhashable type: 'list'");
  EXPECT_TRUE(set.contains(Arg(std::string("b"))));
  EXPECT_EQ(head_template("p(a,b).", set), "p(A,b)");
  try {
    head_template("p([[b]],b).", set);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kType);
    EXPECT_EQ(std::string(e.what()), "unhashable type: 'list'");
  }
}

TEST(Match, Substitutions) {
  // Pairs are (variable, value), with variables taken from either side in argument order, so X
  // from the second literal comes first.
  auto s = match_literals("p(a,Y)", "p(X,b)");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ(text_of((*s)[0].first), "X");
  EXPECT_EQ(text_of((*s)[0].second), "a");
  EXPECT_EQ(text_of((*s)[1].first), "Y");
  // Unequal numbers or constants fail. "Ab" is a constant, not a variable, so it cannot bind c.
  EXPECT_FALSE(match_literals("p(1,b)", "p(2,b)"));
  EXPECT_FALSE(match_literals("p(a,c)", "p(a,b)"));
  EXPECT_FALSE(match_literals("p(Ab)", "p(c)"));
  // A bare predicate and empty parentheses match with no bindings.
  EXPECT_TRUE(match_literals("p", "p()")->empty());
}

TEST(Match, SubListWhereTextIsNeededIsTypeError) {
  try {
    match_literals("p([[a]])", "p(b)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kType);
  }
}

TEST(Link, Tests) {
  TextConstants none;
  TextConstants b;
  b.add("B");
  // q(A,C)&r(C,B) joins A to B through C. r(D,E) shares no variable with the rest, so the second
  // call fails.
  EXPECT_TRUE(linked("p(A,B)", {"q(A,C)", "r(C,B)"}, none));
  EXPECT_FALSE(linked("p(A,B)", {"q(A,C)", "r(D,E)"}, none));
  EXPECT_TRUE(linked("p(A)", {"q(A,1)"}, none));
  // With "B" in the constant set, linked rejects q(A,B)&r(B,C) while chain_linked accepts it.
  // q(C,A) under p(A,B) and the empty q() both fail chain_linked. An empty body under a constant
  // head counts as linked.
  EXPECT_FALSE(linked("p(A)", {"q(A,B)", "r(B,C)"}, b));
  EXPECT_TRUE(chain_linked("p(A)", {"q(A,B)", "r(B,C)"}, b));
  EXPECT_FALSE(chain_linked("p(A,B)", {"q(C,A)"}, none));
  EXPECT_FALSE(chain_linked("p(A,B)", {"q()"}, none));
  EXPECT_TRUE(linked("p(a)", {}, none));
}

TEST(Canonical, Renaming) {
  // Variables are renamed A, B, C in order of first appearance, head first, so p(Y,X) puts B where
  // X appears in the body. Numbers and constants stay, trailing dots and spaces go, and a sub-list
  // argument becomes a fresh variable. A repeated body literal, or one equal to the head, gives no
  // result. An empty body keeps the neck.
  EXPECT_EQ(*canonical_clause("p(X,Y)", {"q(X,Z)", "r(Z,Y)"}), "p(A,B):-q(A,C)&r(C,B)");
  EXPECT_EQ(*canonical_clause("p(Y,X)", {"q(X,Z)"}), "p(A,B):-q(B,C)");
  EXPECT_EQ(*canonical_clause("p(X,1)", {"q(X,a)"}), "p(A,1):-q(A,a)");
  EXPECT_FALSE(canonical_clause("p(X)", {"q(X,Y)", "q(X,Y)"}));
  EXPECT_FALSE(canonical_clause("p(X,Y)", {"p(X,Y)"}));
  EXPECT_EQ(*canonical_clause("p(X, Y)", {"q(Y)."}), "p(A,B):-q(B)");
  EXPECT_EQ(*canonical_clause("p(X,a)", {}), "p(A,a):-");
  EXPECT_EQ(*canonical_clause("p(X)", {"q(X,[[a,b]])"}), "p(A):-q(A,B)");
}

TEST(Text, ReprAndStrip) {
  // list_repr uses double quotes when the item holds a single quote. repr escapes the single
  // quote, backslash and newline but keeps the double quote.
  EXPECT_EQ(text::list_repr({"a,b"}), "['a,b']");
  EXPECT_EQ(text::list_repr({"it's"}), "[\"it's\"]");
  EXPECT_EQ(text::repr("a'\"b\\\n"), "'a\\'\"b\\\\\\n'");
  // strip also removes the \x1c control character, the no-break space and the ideographic space at
  // either end.
  EXPECT_EQ(text::strip(" \t\x1c a b \n"), "a b");
  EXPECT_EQ(text::strip("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
}

TEST(Literal, FoldPiecesOfTokensAndGroups) {
  // a $ b c * d $ * e: tokens 0, 3..4 grouped, 6, an empty group, 9.
  std::vector<FoldPiece> pieces = fold_pieces({1, 6}, {4, 7}, 9);
  // Each piece is (group, from, to), with to exclusive. The marker tokens 1, 4, 6 and 7 belong to
  // no piece, and the group opened at 6 and closed at 7 is empty.
  std::vector<std::tuple<bool, size_t, size_t>> seen;
  for (const FoldPiece& p : pieces) seen.emplace_back(p.group, p.from, p.to);
  EXPECT_EQ(seen, (std::vector<std::tuple<bool, size_t, size_t>>{
                      {false, 0, 1}, {true, 2, 4}, {false, 5, 6}, {true, 7, 7}, {false, 8, 9}}));
  EXPECT_TRUE(fold_pieces({}, {3}, 5).empty());  // nothing opens: no piece at all
  // The opener at 2 has no closer left after 1 closes the group at 0, so the call throws.
  EXPECT_THROW(fold_pieces({0, 2}, {1}, 3), Error);
}

}  // namespace
