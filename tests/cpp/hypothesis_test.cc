// Engine tests of hypothesis-space construction: chain ordering, literal
// pruning, predicate relation, shapes, candidate theory, and the binder
// against a brute-force product on generated clauses.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/interrupt.h"
#include "hypothesis/binding.h"
#include "hypothesis/pruning.h"
#include "hypothesis/relation.h"
#include "hypothesis/shapes.h"
#include "hypothesis/table_binding.h"
#include "hypothesis/theory.h"
#include "logic/canonical.h"
#include "logic/link.h"
#include "logic/rule.h"
#include "selection/chain.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::hypothesis;
using marvok::selection::chain_order;
using marvok::selection::ChainPasses;

namespace {

// ---------------------------------------------------------------- chain ordering

struct ChainCase {
  // A rule in the engine's text form, with body literals joined by "&"; each row passes it to
  // chain_order under both pass limits.
  const char* rule;
  const char* two;    // bounded result, "" when dropped
  const char* until;  // unbounded result, "" when dropped
};

class ChainOrdering : public ::testing::TestWithParam<ChainCase> {};

// Maps a dropped rule (nullopt) to "", so a row's "" matches exactly the rules chain_order drops.
std::string shown(const std::optional<std::string>& s) { return s ? *s : ""; }

// The same rule runs under both limits; the row "p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)" shows they
// differ: it is dropped under kTwo but kept, in the same order, under kUntilStuck.
TEST_P(ChainOrdering, BothPassLimits) {
  EXPECT_EQ(shown(chain_order(GetParam().rule, ChainPasses::kTwo)), GetParam().two);
  EXPECT_EQ(shown(chain_order(GetParam().rule, ChainPasses::kUntilStuck)), GetParam().until);
}

// The rows show what chain_order keeps: "p(A,B):-r(C,B)&q(A,C)" is reordered to start from the
// head's A; a trailing literal past B, such as r(B,C) after q(A,B), is cut off; q(b,A) with the
// constant b is dropped; and "p(A):-q(A,B)" gives nothing under either limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ChainOrdering,
    ::testing::Values(
        ChainCase{"p(A,B):-q(B,A)", "p(A,B):-q(B,A)", ""},
        ChainCase{"p(A,B):-q(A,A,B)&r(B,C)", "p(A,B):-q(A,A,B)", ""},
        ChainCase{"p(A,B):-r(C,B)&q(A,C)", "p(A,B):-q(A,C)&r(C,B)", "p(A,B):-q(A,C)&r(C,B)"},
        ChainCase{"p(A,B):-q(A,C)&r(B,D)", "", ""}, ChainCase{"p(A,B):-q(A,C,B)", "", ""},
        ChainCase{"p(A,B):-q(B,C)&r(C,A)", "", ""},
        ChainCase{"p(A,B):-q(A,C)&t(C,D)&r(C,B)", "", ""},
        ChainCase{"p(A,B):-q(A,D)&r(C,B)&s(D,C)", "p(A,B):-q(A,D)&s(D,C)&r(C,B)",
                  "p(A,B):-q(A,D)&s(D,C)&r(C,B)"},
        ChainCase{"p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)", "", "p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)"},
        ChainCase{"p(A,B):-q(A,B)&r(B,C)", "p(A,B):-q(A,B)", "p(A,B):-q(A,B)"},
        ChainCase{"p(A,B):-q(A,C)&t(B,D)&r(C,A)&s(A,B)", "p(A,B):-q(A,C)&r(C,A)&s(A,B)&t(B,D)",
                  "p(A,B):-q(A,C)&r(C,A)&s(A,B)&t(B,D)"},
        ChainCase{"p(A,B):-q(A,C)&r(C,B)&s(B,D)", "p(A,B):-q(A,C)&r(C,B)", "p(A,B):-q(A,C)&r(C,B)"},
        ChainCase{"p(A):-q(A,B)&r(B,A)", "p(A):-q(A,B)&r(B,A)", "p(A):-q(A,B)&r(B,A)"},
        ChainCase{"p(A):-q(A,B)", "", ""},
        ChainCase{"p(A,B):-q(b,A)&r(A,B)", "p(A,B):-r(A,B)", "p(A,B):-r(A,B)"},
        ChainCase{"p(A,B):-q(A,C)&r(C,C)&s(C,C)&t(C,B)", "p(A,B):-q(A,C)&r(C,C)&t(C,B)",
                  "p(A,B):-q(A,C)&r(C,C)&t(C,B)"}),
    MARVOK_NAME_BY(rule));

// A rule text that chain_order must refuse, with the ErrorKind it must raise.
struct ChainError {
  const char* rule;
  ErrorKind kind;
};

class ChainOrderErrors : public ::testing::TestWithParam<ChainError> {};

// Only Error is caught, so a throw of another type is reported by gtest as an unexpected exception
// and is not compared by kind.
TEST_P(ChainOrderErrors, RaiseTheInterpretersError) {
  try {
    chain_order(GetParam().rule, ChainPasses::kTwo);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), GetParam().kind);
  }
}

// Texts that cannot be read as a rule (an empty argument list, an empty or missing body, a head
// without arguments) raise kIndex; a double-bracket argument such as [[a]] raises kType, whether
// alone or followed by another literal.
INSTANTIATE_TEST_SUITE_P(Table, ChainOrderErrors,
                         ::testing::Values(ChainError{"p(A):-q()", ErrorKind::kIndex},
                                           ChainError{"p(A):-", ErrorKind::kIndex},
                                           ChainError{"p(A)", ErrorKind::kIndex},
                                           ChainError{"p:-q(A,B)", ErrorKind::kIndex},
                                           ChainError{"p(A,B):-q([[a]],B)&r(A,B)",
                                                      ErrorKind::kType},
                                           ChainError{"p(A,B):-q([[a]],B)", ErrorKind::kType}),
                         MARVOK_NAME_BY(rule));

// ---------------------------------------------------------------- predicates

TEST(LiteralPredicate, AgreesWithTheParser) {
  // Malformed texts are included: blanks, stray brackets, a bare word, "" and a bracket group. For
  // each one, both functions must return and must name the same predicate.
  for (const char* lit : {"p(a,b)", "p (a)", " p(a)", "p[[x]](a)", "p]](a)", "q", "a b", "q.",
                          "p([[a]],b)", "p(a) (b)", "", "(a)", "p( [[a]] )"})
    EXPECT_EQ(literal_predicate(lit), logic::parse_literal(lit).predicate) << lit;
}

// ---------------------------------------------------------------- pruning

std::vector<std::vector<std::string>> prune_texts(const std::vector<std::vector<std::string>>& in) {
  // Built with no texts, so no argument counts as a constant and which literals drop depends only
  // on how their variables line up.
  logic::TextConstants none;
  // Interns each literal text as an id; prune_positions works on ids, and table.text maps the
  // survivors back.
  LiteralTable table(none);
  std::vector<std::vector<uint32_t>> ids;
  for (const auto& l : in) {
    ids.emplace_back();
    for (const auto& t : l) ids.back().push_back(table.add(t));
  }
  // The spans are taken only after every inner vector of ids is filled, so the data pointers they
  // hold stay valid.
  std::vector<IdSpan> spans;
  for (const auto& l : ids) spans.push_back({l.data(), l.size()});
  std::vector<std::vector<std::string>> out;
  for (const auto& l : prune_positions(table, spans)) {
    out.emplace_back();
    for (uint32_t id : l) out.back().emplace_back(table.text(id));
  }
  return out;
}

using Lists = std::vector<std::vector<std::string>>;

// q(A,D) differs from q(A,C) only in D for C, so it drops and D reads as C; r(D,B) then becomes
// r(C,B), and r(C,E), which differs from it only in E for B, drops too.
TEST(LiteralPruning, WorkedExample) {
  EXPECT_EQ(prune_texts({{"q(A,C)", "q(A,D)"}, {"r(D,B)", "r(C,E)"}}),
            (Lists{{"q(A,C)"}, {"r(C,B)"}}));
}

TEST(LiteralPruning, EdgeCases) {
  // Constants at one place keep both literals.
  EXPECT_EQ(prune_texts({{"q(A,b)", "q(A,c)"}}), (Lists{{"q(A,b)", "q(A,c)"}}));
  // C to D then E to D: D becomes C.
  EXPECT_EQ(prune_texts({{"q(C,X)", "q(D,X)"}, {"s(E,Y)", "s(D,Y)"}, {"r(D,B)"}}),
            (Lists{{"q(C,X)"}, {"s(E,Y)"}, {"r(C,B)"}}));
  // With D to X and C to D, D is a key and stays.
  EXPECT_EQ(prune_texts({{"q(D,A)", "q(X,A)"}, {"s(C,B)", "s(D,B)"}, {"r(D,B)"}}),
            (Lists{{"q(D,A)"}, {"s(C,B)"}, {"r(D,B)"}}));
  // Literals without arguments never drop; later they vanish with their position.
  EXPECT_EQ(prune_texts({{"q()", "q()"}, {"r()"}}), (Lists{{"q()", "q()"}}));
}

// ---------------------------------------------------------------- relation

std::vector<PredicatePair> relation_of(const std::string& head,
                                       const std::vector<std::vector<std::string>>& clauses,
                                       std::vector<std::string> constants, bool set_chain) {
  // The given texts are constants: they never link two literals, as the g1 case below shows.
  logic::TextConstants c(constants.begin(), constants.end());
  std::vector<std::vector<std::string_view>> views;
  for (const auto& cl : clauses) views.emplace_back(cl.begin(), cl.end());
  // Pairs come back as predicate names in the order they are first found, head pairs included,
  // which is why whole vectors are compared.
  return predicate_relation(head, views, c, set_chain);
}

using Pairs = std::vector<PredicatePair>;

TEST(PredicateRelation, EdgeCases) {
  // t shares A with q and B with p, and q shares C with p, which gives three pairs.
  EXPECT_EQ(relation_of("t(A,B)", {{"q(A,C)", "p(C,B)"}}, {}, false),
            (Pairs{{"t", "q"}, {"t", "p"}, {"q", "p"}}));
  // The head t(X,Y) shares no argument, so only body pairs appear; each clause adds its pair in
  // its own literal order, so both q,p and p,q are kept.
  EXPECT_EQ(relation_of("t(X,Y)", {{"q(A,B)", "p(B,C)"}, {"p(A,B)", "q(B,C)"}}, {}, false),
            (Pairs{{"q", "p"}, {"p", "q"}}));
  // Two literals of one predicate, linked by B, give the pair p,p.
  EXPECT_EQ(relation_of("t(X,Y)", {{"p(A,B)", "p(B,C)"}}, {}, false), (Pairs{{"p", "p"}}));
  // g1 is a constant: it still ties both literals to the head, but it does not link q to r.
  EXPECT_EQ(relation_of("t(A,g1)", {{"q(A,g1)", "r(g1,C)"}}, {"g1"}, false),
            (Pairs{{"t", "q"}, {"t", "r"}}));
  // 5 is no variable, so s and u do not link, and neither shares an argument with the head.
  EXPECT_EQ(relation_of("t(X,Y)", {{"s(A,5)", "u(5,B)"}}, {}, false), Pairs{});
  // With set_chain, the head variable A no longer links body literals, so q,r is missing here but
  // present in the next case.
  EXPECT_EQ(relation_of("t(A,B)", {{"q(A,C)", "r(A,D)"}}, {}, true),
            (Pairs{{"t", "q"}, {"t", "r"}}));
  EXPECT_EQ(relation_of("t(A,B)", {{"q(A,C)", "r(A,D)"}}, {}, false),
            (Pairs{{"t", "q"}, {"t", "r"}, {"q", "r"}}));
  // A double-bracket argument makes predicate_relation raise Error.
  EXPECT_THROW(relation_of("t(A,B)", {{"q([[a,b]],C)"}}, {}, false), Error);
}

// The plain scan of the relation, in its simplest form: every pair of literals
// tested in order against a list of the pairs found so far.
Pairs plain_relation(const std::string& head, const std::vector<std::vector<std::string>>& clauses,
                     const std::vector<std::string>& constants, bool set_chain) {
  // Constants are looked up by text, so a text such as "E" counts as a constant when it is listed.
  std::set<std::string> consts(constants.begin(), constants.end());
  logic::Literal h = logic::read_literal(head);
  // Holds every head argument text, constants included; a body literal is tied to the head if any
  // of its argument texts is here.
  std::set<std::string> head_args;
  for (const logic::Arg& a : h.args) head_args.insert(logic::text_of(a));
  // The texts through which a literal can link another: only variables, with listed constants left
  // out and, under set_chain, the head's arguments left out too.
  auto linking = [&](const logic::Literal& lit) {
    std::set<std::string> out;
    for (const logic::Arg& a : lit.args) {
      const std::string& t = logic::text_of(a);
      if (consts.count(t) || logic::term_kind(a) != logic::TermKind::kVariable) continue;
      if (set_chain && head_args.count(t)) continue;
      out.insert(t);
    }
    return out;
  };
  Pairs out;
  // A linear search keeps out in first-found order, which is the order the engine's relation must
  // match.
  auto absent = [&](const PredicatePair& pair) {
    return std::find(out.begin(), out.end(), pair) == out.end();
  };
  // For each clause, first a head pair for each literal that shares a head argument, then each
  // body pair (a, b) with a before b, so pairs follow literal order.
  for (const auto& clause : clauses) {
    std::vector<logic::Literal> lits;
    for (const std::string& text : clause) lits.push_back(logic::read_literal(text));
    for (const logic::Literal& lit : lits) {
      PredicatePair pair{h.predicate, lit.predicate};
      bool shares = false;
      for (const logic::Arg& a : lit.args) shares = shares || head_args.count(logic::text_of(a));
      if (absent(pair) && shares) out.push_back(pair);
    }
    for (size_t a = 0; a < lits.size(); ++a)
      for (size_t b = a + 1; b < lits.size(); ++b) {
        PredicatePair pair{lits[a].predicate, lits[b].predicate};
        // A pair already found is not tested again, even in a later clause.
        if (!absent(pair)) continue;
        std::set<std::string> va = linking(lits[a]), vb = linking(lits[b]);
        // One common linking variable is enough; the break keeps the pair from being added twice.
        for (const std::string& v : va)
          if (vb.count(v)) {
            out.push_back(pair);
            break;
          }
      }
  }
  return out;
}

// Random bottom clauses over few predicates and terms, so that pairs meet
// late and in varied orders; the head predicate is also a body predicate.
TEST(PredicateRelation, SamePairsInTheSameOrderAsThePlainScan) {
  // t is both the head predicate and a body predicate, so pairs such as t,t can arise.
  const std::vector<std::string> preds = {"t", "p", "q", "r", "s", "u", "v"};
  const std::vector<std::string> terms = {"A", "B", "C", "D", "E", "F", "G", "c1", "c2", "7"};
  // E is listed as a constant although it is written like a variable, and "7" is no variable, so
  // neither may link literals.
  const std::vector<std::string> constants = {"c1", "E"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    // One to six clauses of up to 39 literals each; a literal has one argument, or two arguments
    // two times in three.
    std::vector<std::vector<std::string>> clauses(1 + rng() % 6);
    for (auto& clause : clauses) {
      size_t n = rng() % 40;
      for (size_t i = 0; i < n; ++i) {
        std::string lit = preds[rng() % preds.size()] + "(" + terms[rng() % terms.size()];
        if (rng() % 3) lit += "," + terms[rng() % terms.size()];
        clause.push_back(lit + ")");
      }
    }
    for (bool set_chain : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (set_chain ? ", set_chain" : ""));
      // The head t(A,c1) ends in the constant c1, which also occurs among the body terms.
      EXPECT_EQ(relation_of("t(A,c1)", clauses, constants, set_chain),
                plain_relation("t(A,c1)", clauses, constants, set_chain));
    }
  }
}

TEST(PredicateRelation, StopsAtTheInterruptCheck) {
  std::vector<std::string> clause;
  // A single clause of 100000 literals that all share B, so relation_of works over a large input,
  // where a poll of the installed check is expected.
  for (int i = 0; i < 100000; ++i) clause.push_back("p(A" + std::to_string(i) + ",B)");
  struct Stop final : interrupt::Check {
    // Every poll throws, so the first poll ends relation_of with this kHost error.
    void poll() override { throw Error(ErrorKind::kHost, "stopped"); }
  } stop;
  interrupt::Scope scope(&stop);
  EXPECT_THROW(relation_of("t(A,B)", {clause}, {}, false), Error);
}

// ---------------------------------------------------------------- shapes

std::vector<std::string> shapes_of(const std::vector<std::string>& clause, const std::string& head,
                                   std::vector<int64_t> lengths, ShapeTrack& track) {
  logic::TextConstants none;
  std::vector<std::string_view> views(clause.begin(), clause.end());
  // track records the key of each shape made; fresh.contains({"q"}) below shows a key as the list
  // of body predicate names.
  return clause_shapes(views, head, none, lengths, track);
}

TEST(MetaRuleShapes, LinkedSubsetsWithNewKeys) {
  LocalShapeTrack track;
  // The head predicate becomes A and the body predicates B, C, and each body argument gets a new
  // name: q(A,C)&r(C,B) gives B(C,D) for length 1 and B(C,D)&C(E,F) for length 2.
  EXPECT_EQ(shapes_of({"q(A,C)", "r(C,B)"}, "p(A,B)", {1, 2}, track),
            (std::vector<std::string>{"A(A,B):-B(C,D)", "A(A,B):-B(C,D)&C(E,F)"}));
  LocalShapeTrack fresh;
  // The two q literals yield one shape, and the track then holds the key {"q"}.
  EXPECT_EQ(shapes_of({"q(X,Y)", "q(A,B)"}, "p(A,B)", {1}, fresh),
            (std::vector<std::string>{"A(A,B):-B(C,D)"}));
  EXPECT_TRUE(fresh.contains({"q"}));
  LocalShapeTrack empty;
  // Length 0 gives the bare head "A(A,B):-"; length 2 keeps each literal's arity, one argument for
  // s and three for t.
  EXPECT_EQ(shapes_of({"s(A)", "t(A,B,C)"}, "p(A,B)", {0, 2}, empty),
            (std::vector<std::string>{"A(A,B):-", "A(A,B):-B(C)&C(D,E,F)"}));
}

TEST(MetaRuleShapes, BodyLengths) {
  // Without exact, the lengths run from 1 to the smaller of the first and third arguments: (3,
  // false, 2) gives {1, 2} and (3, false, 5) gives {1, 2, 3}. With exact, only the first argument
  // is given, even when the third is 1. A first argument of 0 gives none.
  EXPECT_EQ(body_lengths(3, false, 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(body_lengths(3, false, 5), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(body_lengths(3, true, 1), (std::vector<int64_t>{3}));
  EXPECT_EQ(body_lengths(0, false, 5), (std::vector<int64_t>{}));
}

// A sample: each clause's shapes once, a long clause reduced to the first
// literal of each predicate, the lengths capped by the longest clause.
TEST(MetaRuleShapes, SampleOfClauses) {
  logic::TextConstants none;
  std::vector<std::string> lengthy;
  // A chain of 60 q literals starting at variable_name(0), then r(A,B); the expected shapes are
  // those of q(A,B) and r(A,B), the first literal of each predicate.
  for (int k = 0; k < 60; ++k)
    lengthy.push_back("q(" + logic::variable_name(k) + "," + logic::variable_name(k + 1) + ")");
  lengthy.push_back("r(A,B)");
  std::vector<std::string> small = {"q(A,C)", "r(C,B)"};
  // The small clause is given twice, yet its shapes appear only once in the result.
  std::vector<std::vector<std::string_view>> clauses = {
      {lengthy.begin(), lengthy.end()}, {small.begin(), small.end()}, {small.begin(), small.end()}};
  // max_literals is 5, but no reduced clause has more than two literals, so the lengths are {1,
  // 2}.
  std::vector<std::string> got = sample_shapes(clauses, "p(A,B)", none, 5, false);
  LocalShapeTrack track;
  std::vector<std::string> expected = shapes_of({"q(A,B)", "r(A,B)"}, "p(A,B)", {1, 2}, track);
  EXPECT_EQ(got, expected);
  // With max_literals 1 and exact, only length-1 shapes are made, and all three clauses give the
  // same one.
  EXPECT_EQ(sample_shapes(clauses, "p(A,B)", none, 1, true),
            (std::vector<std::string>{"A(A,B):-B(C,D)"}));
}

// The shapes of a sample, or the error they raise as "kind:message":
// one clause after the other when `threads` is 0, else over a pool of that
// many threads, spread however small the sample.
struct ShapesOutcome {
  // The defaulted == compares shapes and error text together, so a pool run must match the in-turn
  // run in both.
  std::vector<std::string> shapes;
  std::string error;
  bool operator==(const ShapesOutcome&) const = default;
};

ShapesOutcome sample_outcome(const std::vector<std::vector<std::string>>& texts,
                             const std::string& head, int64_t max_literals, bool exact,
                             unsigned threads) {
  logic::TextConstants none;
  std::vector<std::vector<std::string_view>> clauses;
  for (const auto& c : texts) clauses.emplace_back(c.begin(), c.end());
  ShapesOutcome out;
  // If sample_shapes raises, out.shapes is never assigned, so every raising row below expects no
  // shapes.
  try {
    if (threads == 0) {
      out.shapes = sample_shapes(clauses, head, none, max_literals, exact);
    } else {
      // With threads set, the pool overload is used; its outcome must equal the
      // one-clause-after-the-other outcome.
      parallel::Pool pool(threads);
      out.shapes = sample_shapes(clauses, head, none, max_literals, exact, pool, 0);
    }
  } catch (const Error& e) {
    // The kind as its integer value, then ":" and the message; the part before the first ":" is
    // what identifies the kind.
    out.error = std::to_string(static_cast<int>(e.kind())) + ":" + e.what();
  }
  return out;
}

struct RaisingCase {
  const char* name;
  const char* head;
  std::vector<std::vector<std::string>> clauses;
  int64_t max_literals;
  bool exact;
  std::vector<std::string> shapes;
  ErrorKind error;  // kHost: none
};

// n copies of clause followed by last, so the odd clause comes after 40 others in the wave cases.
std::vector<std::vector<std::string>> repeated(size_t n, std::vector<std::string> clause,
                                               std::vector<std::string> last) {
  std::vector<std::vector<std::string>> out(n, clause);
  out.push_back(std::move(last));
  return out;
}

// The link test raises at a literal with a double-bracket link variable and
// at one that cannot be read, but only for a subset whose key is new and
// whose earlier literals are linked; over a pool as one clause after the
// other, also when the clause that raises comes in a later wave.
class RaisingShapes : public ::testing::TestWithParam<RaisingCase> {};

TEST_P(RaisingShapes, AsOneClauseAfterTheOther) {
  const RaisingCase& c = GetParam();
  // The in-turn run sets the expectation that the pool runs must then meet.
  const ShapesOutcome in_turn = sample_outcome(c.clauses, c.head, c.max_literals, c.exact, 0);
  EXPECT_EQ(in_turn.shapes, c.shapes);
  if (c.error == ErrorKind::kHost)
    EXPECT_EQ(in_turn.error, "");
  else
    EXPECT_EQ(in_turn.error.substr(0, in_turn.error.find(':')),
              std::to_string(static_cast<int>(c.error)));
  // Pools of one thread and of four must both give exactly the in-turn outcome, message included.
  for (unsigned threads : {1u, 4u})
    EXPECT_EQ(sample_outcome(c.clauses, c.head, c.max_literals, c.exact, threads), in_turn)
        << threads << " threads";
}

// A raising literal is harmless when its key is known: q(A,C) first shields q([[A]],C), and the
// reverse order raises kType. After the unlinked q(X,Y), unreadable q([[A,B) raises kIndex, while
// r([[A,B) raises nothing and makes no shape. A double-bracket head raises kType, even with an
// empty body. After 40 clauses, the last one still raises, unless its key s was already seen.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RaisingShapes,
    ::testing::Values(
        RaisingCase{"KnownKeyShieldsGroupVariable",
                    "p(A,B)",
                    {{"q(A,C)"}, {"q([[A]],C)"}},
                    1,
                    false,
                    {"A(A,B):-B(C,D)"},
                    ErrorKind::kHost},
        RaisingCase{"NewKeyRaisesAtGroupVariable",
                    "p(A,B)",
                    {{"q([[A]],C)"}, {"q(A,C)"}},
                    1,
                    false,
                    {},
                    ErrorKind::kType},
        RaisingCase{"NewKeyRaisesAtUnreadable",
                    "p(A,B)",
                    {{"r(A,C)"}, {"q(X,Y)", "q([[A,B)"}},
                    1,
                    false,
                    {},
                    ErrorKind::kIndex},
        RaisingCase{"KnownKeyShieldsUnreadable",
                    "p(A,B)",
                    {{"q(A,C)"}, {"q(X,Y)", "q([[A,B)"}},
                    1,
                    false,
                    {"A(A,B):-B(C,D)"},
                    ErrorKind::kHost},
        RaisingCase{"UnlinkedFirstLiteralShields",
                    "p(A,B)",
                    {{"q(X,Y)", "r([[A,B)"}},
                    2,
                    true,
                    {},
                    ErrorKind::kHost},
        RaisingCase{
            "HeadRaisesOnceAKeyIsNew", "p([[A]],B)", {{"q(A,C)"}}, 1, false, {}, ErrorKind::kType},
        RaisingCase{"HeadRaisesOnTheEmptyBody", "p([[A]],B)", {{}}, 0, true, {}, ErrorKind::kType},
        RaisingCase{"LaterWaveRaises",
                    "p(A,B)",
                    repeated(40, {"q(A,C)"}, {"s([[A]],C)"}),
                    1,
                    false,
                    {},
                    ErrorKind::kType},
        RaisingCase{"LaterWaveShielded",
                    "p(A,B)",
                    repeated(40, {"s(A,C)"}, {"s([[A]],C)"}),
                    1,
                    false,
                    {"A(A,B):-B(C,D)"},
                    ErrorKind::kHost}),
    [](const auto& info) { return std::string(info.param.name); });

// Generated samples, some with literals the link test raises at: over a
// pool the shapes come in the same order, with the same error, as one
// clause after the other.
TEST(MetaRuleShapes, OverAPoolAsInTurn) {
  std::mt19937 rng(7);
  // A uniform pick in [0, n); the modulo keeps it below n.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> raising = {"q([[A]],C)", "r(A,[[B,C)", "s([[B]])", "t([[A,B)"};
  int errors = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<std::string>> clauses(1 + pick(60));
    for (auto& clause : clauses) {
      const int size = pick(12);
      for (int k = 0; k < size; ++k) {
        // Predicates p to u, with one to three arguments drawn from the first seven variable
        // names.
        std::string lit = std::string(1, static_cast<char>('p' + pick(6))) + "(";
        const int arity = 1 + pick(3);
        for (int a = 0; a < arity; ++a) lit += (a ? "," : "") + logic::variable_name(pick(7));
        clause.push_back(lit + ")");
      }
      // About one clause in 40 gets a raising literal, at any place from first to last.
      if (pick(40) == 0) clause.insert(clause.begin() + pick(size + 1), raising[pick(4)]);
    }
    // max_literals runs from 0 to 4 and exact holds one time in four, so empty bodies and exact
    // lengths are both reached.
    const int64_t max_literals = pick(5);
    const bool exact = pick(4) == 0;
    const ShapesOutcome in_turn = sample_outcome(clauses, "p(A,B)", max_literals, exact, 0);
    errors += !in_turn.error.empty();
    for (unsigned threads : {1u, 3u})
      ASSERT_EQ(sample_outcome(clauses, "p(A,B)", max_literals, exact, threads), in_turn)
          << "round " << round << ", " << threads << " threads";
  }
  // More than ten rounds must end in an error, so the seed is known to reach raising literals.
  EXPECT_GT(errors, 10);  // the raising paths were taken
}

TEST(CandidateTheory, MetaRuleReadWithoutBlanks) {
  std::vector<logic::ArgList> body;
  // The callback is called once per body literal with its arguments; blanks around ":-" and after
  // commas are ignored.
  read_meta_rule("h(A,B) :- p(A, C) & q(C,B)", [&](logic::ArgList args) { body.push_back(args); });
  EXPECT_EQ(body, (std::vector<logic::ArgList>{{std::string("A"), std::string("C")},
                                               {std::string("C"), std::string("B")}}));
}

// ---------------------------------------------------------------- candidate theory

std::vector<std::string> theory_of(DistinctMode mode) {
  PairSet rel;
  // The relation given to the builder, as five predicate pairs.
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"h", "p"}, {"h", "q"}, {"h", "r"}, {"p", "r"}, {"r", "q"}})
    rel.add(a, b);
  TheoryBuilder builder("h(A,B)", rel, mode);
  std::vector<logic::ArgList> args = {{std::string("A"), std::string("C")},
                                      {std::string("C"), std::string("D")},
                                      {std::string("D"), std::string("B")}};
  std::vector<std::string_view> names = {"p", "q", "r"};
  // Each of the three argument lists may take any of p, q and r, so 27 rules are candidates.
  builder.add(args, {names, names, names});
  return builder.theory();
}

TEST(CandidateTheory, ChainTestUnderEachDistinctMode) {
  // {true, true} keeps none, and {false, true} keeps only the rule whose three predicates differ.
  // {false, false} gives five rules, that one included, listed here in text order.
  EXPECT_EQ(theory_of({true, true}), std::vector<std::string>{});
  EXPECT_EQ(theory_of({false, true}), (std::vector<std::string>{"h(A,B):-p(A,C)&r(C,D)&q(D,B)"}));
  EXPECT_EQ(
      theory_of({false, false}),
      (std::vector<std::string>{"h(A,B):-p(A,C)&r(C,D)&p(D,B)", "h(A,B):-p(A,C)&r(C,D)&q(D,B)",
                                "h(A,B):-q(A,C)&r(C,D)&q(D,B)", "h(A,B):-r(A,C)&p(C,D)&r(D,B)",
                                "h(A,B):-r(A,C)&q(C,D)&r(D,B)"}));
}

// ---------------------------------------------------------------- binder

using Key = std::vector<std::string>;

// A caller's RuleCacheStore kept as a map from the sorted literal texts of a key to the rule text,
// or nullopt for a rejection, so that caches from different Binders and from brute_force compare
// as text.
class MapStore : public RuleCacheStore {
 public:
  MapStore(Binder& b, std::map<Key, std::optional<std::string>>& map) : b_(b), map_(map) {}
  std::optional<Verdict> find(const std::vector<uint32_t>& key) override {
    auto it = map_.find(texts(key));
    if (it == map_.end()) return std::nullopt;
    // A cached rejection comes back as a value-initialised Verdict.
    if (!it->second) return Verdict{};
    // The stored rule text is added to this binder again to get an id that is valid for it.
    return Verdict{false, b_.add_rule(*it->second)};
  }
  void store(const std::vector<uint32_t>& key, const Verdict& v) override {
    Key k = texts(key);
    // Each key must be stored at most once, with its texts in sorted order, as brute_force builds
    // its keys.
    EXPECT_FALSE(map_.count(k));
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    // Rejections are kept as nullopt and accepted rules as their text.
    map_[k] = v.rejected ? std::nullopt : std::optional<std::string>(b_.rule_text(v.rule));
  }

 private:
  Key texts(const std::vector<uint32_t>& key) {
    Key k;
    for (uint32_t id : key) k.emplace_back(b_.literal_text(id));
    return k;
  }
  Binder& b_;
  std::map<Key, std::optional<std::string>>& map_;
};

// The binding step on the full product, with the logic primitives.
std::vector<std::string> brute_force(const std::string& head,
                                     const std::vector<std::string>& theory,
                                     const std::vector<std::string>& clause,
                                     std::map<Key, std::optional<std::string>>& cache, bool chain) {
  logic::TextConstants none;
  std::vector<std::string> entry;
  // Each theory rule in turn; for each body position, its predicate picks the clause literals of
  // that predicate.
  for (const std::string& rule : theory) {
    auto body = logic::body_literals(logic::split_rule(rule).body);
    size_t n = body.size();
    std::vector<std::string> preds;
    for (auto lit : body) preds.push_back(logic::read_literal(lit).predicate);
    std::vector<std::vector<std::string>> lists;
    for (const auto& p : preds) {
      std::vector<std::string> l;
      for (const auto& x : clause)
        if (logic::read_literal(x).predicate == p) l.push_back(x);
      // A predicate with no literals in the clause ends the list early, and the size check below
      // skips the rule.
      if (l.empty()) break;
      lists.push_back(l);
    }
    if (lists.size() < n) continue;
    std::set<std::string> distinct(preds.begin(), preds.end());
    // When one predicate fills several positions, its literals are split in order into near-equal
    // runs, one per position: five q literals over two positions give runs of 3 and 2, and one
    // literal over two gives 1 and 0.
    if (distinct.size() < n) {
      std::vector<std::string> order;
      for (const auto& p : preds)
        if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
      for (const auto& p : order) {
        std::vector<size_t> at;
        for (size_t k = 0; k < n; ++k)
          if (preds[k] == p) at.push_back(k);
        std::vector<std::string> all = lists[at[0]];
        size_t m = at.size(), q = all.size() / m, r = all.size() % m, off = 0;
        for (size_t j = 0; j < m; ++j) {
          size_t len = q + (j < r);
          lists[at[j]].assign(all.begin() + off, all.begin() + off + len);
          off += len;
        }
      }
    }
    bool any_empty = false;
    for (const auto& l : lists) any_empty |= l.empty();
    // An empty run, as in the one-literal case, leaves no tuple, so the rule is skipped.
    if (any_empty) continue;
    std::vector<size_t> idx(n, 0);
    while (true) {
      std::vector<std::string_view> t;
      for (size_t k = 0; k < n; ++k) t.push_back(lists[k][idx[k]]);
      // Only tuples linked to the head are canonicalised; the cache key is their texts sorted,
      // shared across rules and calls.
      if (logic::linked(head, t, none)) {
        Key key(t.begin(), t.end());
        std::sort(key.begin(), key.end());
        // canonical_clause may give nullopt, which is cached as a rejection, as MapStore does.
        if (!cache.count(key)) cache[key] = logic::canonical_clause(head, t);
        std::optional<std::string> r = cache[key];
        if (r) {
          // A rule is taken only if each of its n body literals has no repeated argument and all
          // of them are distinct texts, since kept is a set.
          std::set<std::string> kept;
          for (auto lit : logic::body_literals(logic::split_rule(*r).body)) {
            auto args = logic::read_literal(lit).args;
            std::set<logic::Arg> s(args.begin(), args.end());
            if (s.size() == args.size()) kept.insert(std::string(lit));
          }
          if (kept.size() == n) {
            // With the noise check on, chain_order may drop the rule, which leaves r empty.
            if (chain) r = chain_order(*r, ChainPasses::kTwo);
            // Each rule text enters the entry once, in first-found order.
            if (r && std::find(entry.begin(), entry.end(), *r) == entry.end()) entry.push_back(*r);
          }
        }
      }
      // An odometer step: the last index advances and carries leftwards. With sizes {2, 3} it runs
      // (0,0), (0,1), (0,2), (1,0), (1,1), (1,2), then k reaches 0 and the loop ends.
      size_t k = n;
      while (k > 0 && ++idx[k - 1] == lists[k - 1].size()) idx[--k] = 0;
      if (k == 0) break;
    }
  }
  return entry;
}

std::vector<std::string> random_clause(std::mt19937& rng) {
  const char* preds[] = {"p", "q", "r", "s"};
  std::vector<std::string> out;
  // Three to fourteen distinct literals over p, q, r and s with one to three arguments; each
  // argument is the constant c one time in ten, else one of five variables.
  size_t size = 3 + rng() % 12;
  while (out.size() < size) {
    std::string lit = preds[rng() % 4];
    lit += '(';
    size_t arity = 1 + rng() % 3;
    for (size_t a = 0; a < arity; ++a) {
      if (a) lit += ',';
      lit += rng() % 10 == 0 ? std::string("c") : logic::variable_name(rng() % 5);
    }
    lit += ')';
    // Duplicates are skipped, so a clause never holds the same literal twice.
    if (std::find(out.begin(), out.end(), lit) == out.end()) out.push_back(lit);
  }
  return out;
}

// How the binder is driven: one example at a time, or in batches over a
// pool of threads; with the caller's RuleCache or the run's own.
struct BindMode {
  // Whether rule_noise_check is on; brute_force then applies chain_order with kTwo.
  bool chain;
  unsigned threads;  // 0: one at a time
  // Whether a MapStore is passed to bind and to the BindState; if not, store is null.
  bool caller_cache;
};

// Value-initialised BindOptions for the tests that set none.
BindOptions none_options() { return {}; }

class BinderAgainstProduct : public ::testing::TestWithParam<BindMode> {};

TEST_P(BinderAgainstProduct, SameRulesAndCache) {
  const BindMode mode = GetParam();
  const std::string head = "t(A,B)";
  const std::vector<std::string> theory = {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-p(A,C)&r(C,B)",
                                           "t(A,B):-r(B,A)",        "t(A,B):-s(A,C)&p(C,D)&q(D,B)",
                                           "t(A,B):-r(A,C)&p(C,B)", "t(A,B):-p(A)&q(A,B)&p(B)",
                                           "t(A,B):-q(A,C)&s(C,B)", "t(A,B):-s(A,C)&q(C,B)"};
  std::vector<std::string_view> views(theory.begin(), theory.end());
  logic::TextConstants none;
  BindOptions options;
  // The noise check and the chain_order it uses follow the mode, matching brute_force's chain
  // flag.
  options.rule_noise_check = mode.chain;
  options.chain_order = [](std::string_view rule) { return chain_order(rule, ChainPasses::kTwo); };
  // One state serves both calls, so the second Binder starts from what the first left in it.
  BindState state(none, mode.caller_cache);
  // Two calls over one state, as the two binding passes of a run.
  std::map<Key, std::optional<std::string>> engine_cache, reference_cache;
  std::mt19937 rng(7);
  for (int call = 0; call < 2; ++call) {
    Binder binder(state, head, views, options);
    MapStore map_store(binder, engine_cache);
    // Without a caller's cache, no store is passed and engine_cache stays empty.
    RuleCacheStore* store = mode.caller_cache ? &map_store : nullptr;
    std::vector<std::vector<std::string>> clauses;
    std::vector<std::vector<uint32_t>> ids;
    for (int e = 0; e < 150; ++e) {
      clauses.push_back(random_clause(rng));
      ids.emplace_back();
      // Literals are added before binding, so bind and bind_batch see only ids.
      for (const auto& lit : clauses.back()) ids.back().push_back(binder.add_literal(lit));
    }
    std::vector<std::vector<std::string>> got(clauses.size());
    auto keep = [&](size_t i, const std::vector<uint32_t>& rules) {
      for (uint32_t r : rules) got[i].emplace_back(binder.rule_text(r));
    };
    if (mode.threads == 0) {
      for (size_t i = 0; i < ids.size(); ++i) keep(i, binder.bind(ids[i], store));
    } else {
      parallel::Pool pool(mode.threads);
      // Runs each work item on the calling thread.
      auto direct = [](const std::function<void()>& work) { work(); };
      // Batches of 16, so the 150 examples end with a batch of 6.
      for (size_t from = 0; from < ids.size(); from += 16) {
        std::vector<std::vector<uint32_t>> batch(ids.begin() + from,
                                                 ids.begin() + std::min(ids.size(), from + 16));
        binder.bind_batch(
            batch, store, pool, direct,
            [&](size_t i, const std::vector<uint32_t>& rules) { keep(from + i, rules); });
      }
    }
    for (size_t i = 0; i < clauses.size(); ++i)
      ASSERT_EQ(got[i], brute_force(head, theory, clauses[i], reference_cache, mode.chain))
          << "call " << call << " example " << i;
  }
  // With a caller's cache, the engine must have stored exactly the keys and verdicts that
  // brute_force met over both calls.
  if (mode.caller_cache) EXPECT_EQ(engine_cache, reference_cache);
}

INSTANTIATE_TEST_SUITE_P(Modes, BinderAgainstProduct,
                         ::testing::Values(BindMode{false, 0, true}, BindMode{true, 0, true},
                                           BindMode{false, 0, false}, BindMode{true, 0, false},
                                           BindMode{false, 1, true}, BindMode{true, 4, true},
                                           BindMode{false, 4, false}, BindMode{true, 3, false}),
                         [](const auto& info) {
                           // Instance names such as noise_check_batch4_caller_cache, built from
                           // the three fields.
                           const BindMode& m = info.param;
                           return std::string(m.chain ? "noise_check" : "plain") +
                                  (m.threads ? "_batch" + std::to_string(m.threads) : "_one") +
                                  (m.caller_cache ? "_caller_cache" : "_run_cache");
                         });

// A batch stops at an example that raises, after handing out the ones
// before it, with the caller's RuleCache as one after the other leaves it.
TEST(BindingStep, BatchStopsAtTheFailingExampleAsOneAfterTheOther) {
  const std::string head = "t(A,B)";
  const std::vector<std::string> theory = {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-p(A,C)&r(C,B)",
                                           "t(A,B):-r(A,C)&p(C,B)"};
  std::vector<std::string_view> views(theory.begin(), theory.end());
  logic::TextConstants none;
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> clauses;
  for (int e = 0; e < 40; ++e) clauses.push_back(random_clause(rng));
  // Example 23 gets a double-bracket literal, at which bind raises kValue.
  clauses[23].push_back("q(A,[[x]])");
  for (bool caller_cache : {true, false}) {
    std::map<Key, std::optional<std::string>> one_cache, batch_cache;
    std::vector<std::vector<std::string>> one_entries, batch_entries;
    {
      BindState state(none, caller_cache);
      Binder binder(state, head, views, none_options());
      MapStore store(binder, one_cache);
      try {
        for (const auto& clause : clauses) {
          std::vector<uint32_t> ids;
          for (const auto& lit : clause) ids.push_back(binder.add_literal(lit));
          // The entry is opened before bind, so the failing example leaves an empty entry, which
          // pop_back removes.
          one_entries.emplace_back();
          for (uint32_t r : binder.bind(ids, caller_cache ? &store : nullptr))
            one_entries.back().emplace_back(binder.rule_text(r));
        }
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kValue);
        one_entries.pop_back();
      }
    }
    BindState state(none, caller_cache);
    Binder binder(state, head, views, none_options());
    MapStore store(binder, batch_cache);
    std::vector<std::vector<uint32_t>> ids;
    for (const auto& clause : clauses) {
      ids.emplace_back();
      for (const auto& lit : clause) ids.back().push_back(binder.add_literal(lit));
    }
    // All 40 examples go to one bind_batch over four threads.
    parallel::Pool pool(4);
    try {
      binder.bind_batch(
          ids, caller_cache ? &store : nullptr, pool,
          [](const std::function<void()>& work) { work(); },
          [&](size_t i, const std::vector<uint32_t>& rules) {
            // Examples are handed out in order, one call each.
            EXPECT_EQ(i, batch_entries.size());
            batch_entries.emplace_back();
            for (uint32_t r : rules) batch_entries.back().emplace_back(binder.rule_text(r));
          });
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kValue);
    }
    // Examples 0 to 22 are handed out, and none from the failing one on.
    EXPECT_EQ(batch_entries.size(), 23u);
    EXPECT_EQ(batch_entries, one_entries);
    // The store holds the same keys and verdicts as the in-turn run; without a caller's cache both
    // maps stay empty.
    EXPECT_EQ(batch_cache, one_cache);
  }
}

// ---------------------------------------------------------------- a table in batches

// A table for bind_table: per example a working clause, a cached entry or
// another answer of read_ahead; what bind_table asks is recorded.
class ScriptedTable : public TableHost {
 public:
  // clauses must outlive the table, because read_ahead hands out views into them.
  ScriptedTable(Binder& binder, const std::vector<std::vector<std::string>>& clauses)
      : binder_(binder), clauses_(clauses) {}

  std::map<size_t, Ahead> answers;                    // examples not read as clauses
  std::map<size_t, std::vector<std::string>> cached;  // their cached entries
  std::vector<std::string> log;                       // "out 3", "alone 4", "again 1 2", ...
  std::vector<std::vector<std::string>> entries;      // per example handed out, in turn
  std::vector<size_t> batches;                        // the first example of each batch

  // Records the first example of the batch and forgets the last batch's results, so hand_out sees
  // only this batch's.
  void begin_batch(size_t first) override {
    batches.push_back(first);
    bound_.clear();
  }
  Ahead read_ahead(size_t i, std::vector<std::string_view>& texts) override {
    // A cached example takes precedence over any scripted answer.
    if (cached.count(i)) return Ahead::kCached;
    if (answers.count(i)) return answers[i];
    texts.assign(clauses_[i].begin(), clauses_[i].end());
    return Ahead::kClause;
  }
  Binder& binder() override { return binder_; }
  RuleCacheStore* store() override { return nullptr; }
  void interned(const std::vector<std::vector<uint32_t>>&) override {}
  // Keeps the rule texts per example until hand_out takes them.
  void bound(size_t i, const std::vector<uint32_t>& rules) override { bound_[i] = texts(rules); }
  void hand_out(size_t i) override {
    log.push_back("out " + std::to_string(i));
    // bound_.at throws std::out_of_range if i was neither cached nor bound in this batch.
    entries.push_back(cached.count(i) ? cached[i] : bound_.at(i));
  }
  // Binds on the calling thread with no store, adding the literals again.
  void bind_alone(size_t i) override {
    log.push_back("alone " + std::to_string(i));
    std::vector<uint32_t> ids;
    for (const std::string& lit : clauses_[i]) ids.push_back(binder_.add_literal(lit));
    entries.push_back(texts(binder_.bind(ids, nullptr)));
  }
  void set_aside() override { log.push_back("aside"); }
  void draw_again(const std::vector<size_t>& examples) override {
    std::string line = "again";
    for (size_t i : examples) line += " " + std::to_string(i);
    log.push_back(line);
  }
  // A null error stands for a read failure the table kept; it is raised here as kKey, which
  // ReadFailureAndSerialTail expects.
  [[noreturn]] void fail(std::exception_ptr error) override {
    log.push_back("fail");
    if (error) std::rethrow_exception(error);
    throw Error(ErrorKind::kKey, "kept by read_ahead");
  }

 private:
  std::vector<std::string> texts(const std::vector<uint32_t>& rules) const {
    std::vector<std::string> out;
    for (uint32_t r : rules) out.emplace_back(binder_.rule_text(r));
    return out;
  }
  Binder& binder_;
  const std::vector<std::vector<std::string>>& clauses_;
  std::map<size_t, std::vector<std::string>> bound_;
};

// The entries of `clauses` bound one after the other on a fresh state.
std::vector<std::vector<std::string>> one_after_the_other(
    const std::vector<std::vector<std::string>>& clauses, const std::vector<std::string>& theory) {
  // Uses the same head and none_options as run_table, so its entries are the ones bind_table must
  // give.
  logic::TextConstants none;
  std::vector<std::string_view> views(theory.begin(), theory.end());
  BindState state(none, false);
  Binder binder(state, "t(A,B)", views, none_options());
  std::vector<std::vector<std::string>> out;
  for (const auto& clause : clauses) {
    std::vector<uint32_t> ids;
    for (const std::string& lit : clause) ids.push_back(binder.add_literal(lit));
    out.emplace_back();
    for (uint32_t r : binder.bind(ids, nullptr)) out.back().emplace_back(binder.rule_text(r));
  }
  return out;
}

// One table of 300 examples bound over `threads` threads, with `setup`
// scripting the table; the recorded table is returned, the error thrown
// by bind_table (if any) in `error`.
template <class Setup>
std::vector<std::string> run_table(const std::vector<std::vector<std::string>>& clauses,
                                   unsigned threads, Setup setup,
                                   std::vector<std::vector<std::string>>* entries,
                                   std::optional<ErrorKind>* error) {
  // The same four rules that SameEntriesInTableOrder passes to one_after_the_other.
  const std::vector<std::string> theory = {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-p(A,C)&r(C,B)",
                                           "t(A,B):-r(B,A)", "t(A,B):-r(A,C)&p(C,B)"};
  std::vector<std::string_view> views(theory.begin(), theory.end());
  logic::TextConstants none;
  BindState state(none, false);
  Binder binder(state, "t(A,B)", views, none_options());
  ScriptedTable table(binder, clauses);
  // The script is set before binding: cached entries and answers of read_ahead.
  setup(table);
  parallel::Pool pool(threads);
  try {
    // Work items run directly on the thread that asks for them.
    bind_table(table, clauses.size(), pool, [](const std::function<void()>& work) { work(); });
  } catch (const Error& e) {
    *error = e.kind();
  }
  *entries = table.entries;
  return table.log;
}

// A table whose binding ends its thread (pthread_exit, as an interpreter
// ends its daemon threads at exit) as example `at` gets its entry.
class EndingTable : public ScriptedTable {
 public:
  EndingTable(Binder& binder, const std::vector<std::vector<std::string>>& clauses, size_t at)
      : ScriptedTable(binder, clauses), at_(at) {}
  void bound(size_t i, const std::vector<uint32_t>& rules) override {
    // pthread_exit ends whichever thread binds example at_, before its result is kept.
    if (i == at_) pthread_exit(nullptr);
    ScriptedTable::bound(i, rules);
  }

 private:
  size_t at_;
};

class TableInBatches : public ::testing::TestWithParam<unsigned> {};

TEST_P(TableInBatches, AThreadEndedInsideTheHostCallsNoMoreOfIt) {
  std::vector<std::vector<std::string>> clauses;
  // 200 examples of distinct ground literals, each fitting both rules of the theory.
  for (int e = 0; e < 200; ++e)
    clauses.push_back({"q(a" + std::to_string(e) + ",b)", "q(b,c" + std::to_string(e) + ")",
                       "p(a" + std::to_string(e) + ",d)", "r(d,c" + std::to_string(e) + ")"});
  const std::vector<std::string> theory = {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-p(A,C)&r(C,B)"};
  std::vector<std::string_view> views(theory.begin(), theory.end());
  logic::TextConstants none;
  BindState state(none, false);
  Binder binder(state, "t(A,B)", views, none_options());
  EndingTable table(binder, clauses, 70);
  parallel::Pool pool(GetParam());
  bool returned = false;
  // bind_table runs on its own thread, so pthread_exit cannot end the test's thread.
  std::thread caller([&] {
    bind_table(table, clauses.size(), pool, [](const std::function<void()>& work) { work(); });
    returned = true;
  });
  caller.join();
  // join returned while returned is still false, so the caller's thread was ended inside bound and
  // bind_table never came back.
  EXPECT_FALSE(returned);
  // The batches before the one that was ended, handed out; nothing after.
  ASSERT_FALSE(table.log.empty());
  // rfind(..., 0) == 0 tests for a prefix: the last call logged was a hand-out.
  EXPECT_EQ(table.log.back().rfind("out ", 0), 0u) << table.log.back();
}

// Every example handed out once, in order, with the entry one after the
// other gives; cached ones as cached, the one to bind alone in its turn.
TEST_P(TableInBatches, SameEntriesInTableOrder) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> clauses;
  for (int e = 0; e < 300; ++e) clauses.push_back(random_clause(rng));
  const std::vector<std::string> theory = {"t(A,B):-q(A,C)&q(C,B)", "t(A,B):-p(A,C)&r(C,B)",
                                           "t(A,B):-r(B,A)", "t(A,B):-r(A,C)&p(C,B)"};
  // The reference, with 7 and 150 replaced by the scripted cached entries; 100 is bound alone and
  // must match its reference entry.
  std::vector<std::vector<std::string>> expected = one_after_the_other(clauses, theory);
  expected[7] = {"cached"};
  expected[150] = {"cached"};
  std::vector<std::vector<std::string>> entries;
  std::optional<ErrorKind> error;
  std::vector<std::string> log = run_table(
      clauses, GetParam(),
      [](ScriptedTable& t) {
        t.cached[7] = {"cached"};
        t.cached[150] = {"cached"};
        t.answers[100] = TableHost::Ahead::kAlone;
      },
      &entries, &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(entries, expected);
  // One log line per example, with no aside, redraw or failure.
  ASSERT_EQ(log.size(), clauses.size());
  // Example 100 is logged as bound alone in its turn, and every other example as handed out.
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i], (i == 100 ? "alone " : "out ") + std::to_string(i));
}

// A clause that raises: the examples before it are handed out, the draws
// of its batch are made again up to it, and its turn raises its error.
TEST_P(TableInBatches, FailingClauseStopsAfterTheExamplesBeforeIt) {
  std::mt19937 rng(6);
  std::vector<std::vector<std::string>> clauses;
  for (int e = 0; e < 300; ++e) clauses.push_back(random_clause(rng));
  // Example 70 raises kValue, and 69 is scripted as cached.
  clauses[70].push_back("q(A,[[x]])");
  std::vector<std::vector<std::string>> entries;
  std::optional<ErrorKind> error;
  std::vector<std::string> log = run_table(
      clauses, GetParam(), [&](ScriptedTable& t) { t.cached[69] = {"cached"}; }, &entries, &error);
  EXPECT_EQ(error, ErrorKind::kValue);
  // Examples 0 to 69 are handed out, and 70 gets none.
  ASSERT_EQ(entries.size(), 70u);
  // At least 70 hand-outs, plus aside, again and fail.
  ASSERT_GE(log.size(), 73u);
  EXPECT_EQ(log[log.size() - 3], "out 69");
  EXPECT_EQ(log.back(), "fail");
  // The error is set aside before the batch's examples are handed out.
  auto aside = std::find(log.begin(), log.end(), "aside");
  ASSERT_NE(aside, log.end());
  // The aside comes after at most 64 hand-outs.
  EXPECT_LE(aside - log.begin(), 64);
  // Between aside and the last two lines, only hand-outs are logged.
  for (auto it = aside + 1; it < log.end() - 2; ++it) EXPECT_EQ(it->substr(0, 4), "out ");
  // The redraw line comes just before fail and lists the batch's examples up to the failing one.
  const std::string& again = log[log.size() - 2];
  EXPECT_EQ(again.substr(again.size() - 6), " 68 70");  // the cached example is not drawn
}

// Reading an example fails: the batch before it is handed out, then its
// turn raises the error kept; examples from a serial one on are bound alone.
TEST_P(TableInBatches, ReadFailureAndSerialTail) {
  std::mt19937 rng(8);
  std::vector<std::vector<std::string>> clauses;
  for (int e = 0; e < 120; ++e) clauses.push_back(random_clause(rng));
  std::vector<std::vector<std::string>> entries;
  std::optional<ErrorKind> error;
  // read_ahead answers kFailed for 90, and fail gets no exception, so kKey comes from
  // ScriptedTable::fail.
  std::vector<std::string> log = run_table(
      clauses, GetParam(), [](ScriptedTable& t) { t.answers[90] = TableHost::Ahead::kFailed; },
      &entries, &error);
  EXPECT_EQ(error, ErrorKind::kKey);
  // Examples 0 to 89 are handed out before the failure.
  EXPECT_EQ(entries.size(), 90u);
  EXPECT_EQ(log.back(), "fail");
  EXPECT_EQ(log[log.size() - 2], "out 89");

  log = run_table(
      clauses, GetParam(), [](ScriptedTable& t) { t.answers[40] = TableHost::Ahead::kSerial; },
      &entries, &error);
  // After kSerial at 40, every later example is bound alone, in order, with one line each.
  ASSERT_EQ(log.size(), clauses.size());
  EXPECT_EQ(log[39], "out 39");
  for (size_t i = 40; i < log.size(); ++i) EXPECT_EQ(log[i], "alone " + std::to_string(i));
}

// Each TableInBatches test runs with a pool of 2 threads and of 4.
INSTANTIATE_TEST_SUITE_P(Threads, TableInBatches, ::testing::Values(2u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// A run's state is made once and kept while the ConstantList has the same
// texts; another ConstantList is adopted without losing the verdicts.
TEST(RunState, AdoptsAnotherConstantListKeepingTheState) {
  RunState run;
  // Builds a constant list owned by a unique_ptr and hands it to adopt.
  auto constants = [](std::vector<std::string> texts) {
    return std::make_unique<logic::TextConstants>(texts.begin(), texts.end());
  };
  // The rule added to the first state is still counted after a list with other texts is adopted.
  BindState& first = run.adopt(constants({"a"}));
  first.add_rule("t(A):-p(A)");
  BindState& same = run.adopt(constants({"a"}));
  EXPECT_EQ(&same, &first);
  BindState& other = run.adopt(constants({"b"}));
  // Even a list with other texts keeps the same BindState object.
  EXPECT_EQ(&other, &first);
  EXPECT_EQ(other.rule_count(), 1u);
  EXPECT_FALSE(other.tracks_all());
}

TEST(BindingStep, DoubleBracketLiteralIsValueError) {
  logic::TextConstants none;
  std::vector<std::string_view> theory = {"t(A,B):-q(A,C)"};
  BindState state(none, true);
  Binder binder(state, "t(A,B)", theory, none_options());
  std::map<Key, std::optional<std::string>> cache;
  MapStore store(binder, cache);
  // A single literal with a double-bracket argument: binding raises kValue here, while shape
  // sampling raises kType at such a literal.
  std::vector<uint32_t> ids = {binder.add_literal("q(A,[[a,b]])")};
  try {
    binder.bind(ids, &store);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
  }
}

}  // namespace
