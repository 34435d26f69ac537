// The embedded SWI-Prolog bridge. All tests share one Prolog database when
// the binary runs them in one process, so each test uses its own predicate
// names and source identities.
#include "prolog/bridge.h"

#include "base/hash.h"
#include "base/interrupt.h"
#include "prolog/calls.h"
#include "prolog/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace marvok::prolog {
namespace {

namespace fs = std::filesystem;

// Every test first requires a usable library and a started bridge, then gets a directory of its
// own under the system temp path, which TearDown deletes with everything written into it.
class PrologTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test goes on only when library_problem() returns an empty string; any other text is
    // reported as the failure.
    ASSERT_EQ(library_problem(), "");
    // start() is called a second time only when the assertion fails, to put its message into the
    // failure output.
    ASSERT_TRUE(start().ok()) << start().message;
    // The name joins the process id and the test name, for example
    // marvok_prolog_1234_ConsultThenQuery, so two runs of the binary or two tests never write into
    // the same directory.
    dir_ = fs::temp_directory_path() /
           ("marvok_prolog_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates or overwrites `name` inside the test's directory and returns its full path. The
  // temporary ofstream is closed at the end of its statement, so the file is complete before the
  // path reaches consult.
  std::string write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // Runs `goal` once under `limit` (0 where the test sets no bound). An error outcome is recorded
  // as a non-fatal failure with its message, and kError is still returned, so the caller's own
  // comparison fails too.
  static Truth truth(const std::string& goal, long limit = 0) {
    Outcome outcome = query_once(goal, limit);
    EXPECT_NE(outcome.truth, Truth::kError) << goal << ": " << outcome.message;
    return outcome.truth;
  }

  fs::path dir_;
};

// Loads facts and a recursive rule from a file, then checks how query text is read: a closing full
// stop, a conjunction, a trailing comment with a newline, and an atom of five bytes whose
// atom_length is 3.
TEST_F(PrologTest, ConsultThenQuery) {
  Status status = consult(write("family.pl",
                                "fam_parent(tom, bob).\n"
                                "fam_parent(bob, ann).\n"
                                "fam_anc(X, Y) :- fam_parent(X, Y).\n"
                                "fam_anc(X, Z) :- fam_parent(X, Y), fam_anc(Y, Z).\n"));
  // The cases are pointless against a database where the file did not load, so the test stops
  // here.
  ASSERT_TRUE(status.ok()) << status.message;
  struct Case {
    const char* goal;
    Truth truth;
  } cases[] = {
      {"fam_parent(tom, bob)", Truth::kTrue},
      {"fam_parent(bob, tom)", Truth::kFalse},
      {"fam_anc(tom, ann).", Truth::kTrue},  // final full stop allowed
      {"fam_anc(ann, X)", Truth::kFalse},
      {"fam_anc(tom, X), X == ann", Truth::kTrue},
      {"fam_parent(X, Y) % comment\n", Truth::kTrue},
      {"atom_length('\xc3\xa9t\xc3\xa9', 3)", Truth::kTrue},  // UTF-8 text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truth(c.goal), c.truth) << c.goal;
  }
}

// Each failing goal must come back as kError with the given fragment somewhere in its message. The
// cases cover an unknown predicate, a syntax error, an unbound goal, an evaluation naming foo/0,
// an uncaught thrown term, a blank query and two terms in one text.
TEST_F(PrologTest, QueryErrorsCarryPrologText) {
  struct Case {
    const char* goal;
    const char* text;
  } cases[] = {
      {"no_such_predicate_here(1)", "Unknown procedure: no_such_predicate_here/1"},
      {"member(X, [1", "Syntax error"},
      {"X", "not sufficiently instantiated"},
      {"X is foo + 1", "foo/0"},
      {"throw(my_ball)", "my_ball"},
      {"   ", "empty query"},
      {"true. true.", "found 2 terms"},
  };
  for (const Case& c : cases) {
    Outcome outcome = query_once(c.goal);
    ASSERT_EQ(outcome.truth, Truth::kError) << c.goal;
    EXPECT_NE(outcome.message.find(c.text), std::string::npos)
        << c.goal << " gave: " << outcome.message;
  }
  // Beyond containing it, the unknown-procedure message is exactly this text, with nothing added
  // before or after.
  EXPECT_EQ(query_once("no_such_predicate_here(1)").message,
            "Unknown procedure: no_such_predicate_here/1");
}

TEST_F(PrologTest, LoadErrorsAreCollectedAndGoodClausesKept) {
  std::string file = write("broken.pl",
                           "le_ok(1).\n"
                           "le_bad(X) :- .\n"
                           "length(_, _) :- true.\n"
                           "le_single(X) :- true.\n"
                           ":- le_missing_directive.\n"
                           "le_ok(2).\n");
  Status status = consult(file);
  // The checks below read the message of a failed load, so any other code ends the test.
  ASSERT_EQ(status.code, Code::kLoadError);
  const std::string& m = status.message;
  // Each error is located as the consulted path, a colon, its line number and a colon.
  EXPECT_NE(m.find(file + ":2:"), std::string::npos) << m;
  EXPECT_NE(m.find("Syntax error"), std::string::npos) << m;
  EXPECT_NE(m.find(file + ":3:"), std::string::npos) << m;
  EXPECT_NE(m.find("length/2"), std::string::npos) << m;
  EXPECT_NE(m.find("Unknown procedure: le_missing_directive/0"), std::string::npos) << m;
  EXPECT_EQ(m.find("Singleton"), std::string::npos) << m;  // warnings quiet
  EXPECT_EQ(truth("le_ok(2)"), Truth::kTrue);
  EXPECT_EQ(truth("length([a, b], 2)"), Truth::kTrue);  // built-in intact
}

TEST_F(PrologTest, MissingFileIsNotFound) {
  std::string file = (dir_ / "absent.pl").string();
  Status status = consult(file);
  EXPECT_EQ(status.code, Code::kNotFound);
  EXPECT_NE(status.message.find(file), std::string::npos) << status.message;
}

// A second consult of the same path replaces the earlier clauses rather than adding to them. rv_b,
// defined only in the first version, becomes unknown, so querying it is an error rather than a
// failure.
TEST_F(PrologTest, ReconsultReplacesClauses) {
  std::string file = write("versions.pl", "rv_a(1).\nrv_b.\n");
  ASSERT_TRUE(consult(file).ok());
  EXPECT_EQ(truth("rv_a(1)"), Truth::kTrue);
  // Overwrites the same path with the second version.
  write("versions.pl", "rv_a(2).\n");
  ASSERT_TRUE(consult(file).ok());
  EXPECT_EQ(truth("rv_a(1)"), Truth::kFalse);
  EXPECT_EQ(truth("rv_a(2)"), Truth::kTrue);
  EXPECT_EQ(query_once("rv_b").truth, Truth::kError);
}

TEST_F(PrologTest, TextLoadReplacesWholePreviousLoad) {
  ASSERT_TRUE(consult_text("tl_theory", "tl_p(X) :- tl_q(X).\ntl_q(1).\ntl_r.\n").ok());
  EXPECT_EQ(truth("tl_p(1)"), Truth::kTrue);
  EXPECT_EQ(truth("tl_r"), Truth::kTrue);
  ASSERT_TRUE(consult_text("tl_theory", "tl_q(2).\n").ok());
  EXPECT_EQ(truth("tl_q(1)"), Truth::kFalse);
  EXPECT_EQ(truth("tl_q(2)"), Truth::kTrue);
  // tl_p and tl_r were defined only by the first load, so after the second load they are unknown
  // procedures.
  for (const char* gone : {"tl_p(2)", "tl_r"}) {
    Outcome outcome = query_once(gone);
    EXPECT_EQ(outcome.truth, Truth::kError) << gone;
    EXPECT_NE(outcome.message.find("Unknown procedure"), std::string::npos);
  }
  Status status = consult_text("tl_theory", "tl_q(3).\ntl_q(4) :- .\n");
  ASSERT_EQ(status.code, Code::kLoadError);
  EXPECT_NE(status.message.find("tl_theory:2:"), std::string::npos) << status.message;
  EXPECT_EQ(truth("tl_q(3)"), Truth::kTrue);
}

// The second argument bounds inferences. Endless recursion stops with kLimit at 10000, while goals
// that finish inside the bound answer true or false as usual. Built-in work counts as well:
// building and summing 100000 numbers goes past 1000.
TEST_F(PrologTest, InferenceLimitStopsEndlessRecursion) {
  ASSERT_TRUE(consult_text("il_theory",
                           "il_loop(X) :- il_loop(X).\n"
                           "il_fact(a).\n")
                  .ok());
  EXPECT_EQ(truth("il_loop(1)", 10000), Truth::kLimit);
  EXPECT_EQ(truth("il_fact(a)", 10000), Truth::kTrue);
  EXPECT_EQ(truth("il_fact(b)", 10000), Truth::kFalse);
  EXPECT_EQ(truth("numlist(1, 100000, L), sum_list(L, _)", 1000), Truth::kLimit);
}

// A stack overflow, halt and abort each come back as a kError outcome of their own query. A file
// whose directive calls halt reports a load error, yet the clause after that directive is still
// loaded.
TEST_F(PrologTest, RunawayGoalsBecomeErrors) {
  ASSERT_TRUE(consult_text("rg_theory", "rg_deep(X) :- rg_deep(X), true.\n").ok());
  // A small stack keeps the overflow quick; the cleanup restores it.
  Outcome overflow = query_once(
      "current_prolog_flag(stack_limit, Old), "
      "setup_call_cleanup(set_prolog_flag(stack_limit, 20000000), "
      "rg_deep(1), set_prolog_flag(stack_limit, Old))");
  // setup_call_cleanup runs the restoring goal even though rg_deep raises, so later tests see the
  // old stack_limit.
  EXPECT_EQ(overflow.truth, Truth::kError);
  EXPECT_NE(overflow.message.find("Stack limit"), std::string::npos) << overflow.message;

  Outcome halt = query_once("halt");
  EXPECT_EQ(halt.truth, Truth::kError);
  EXPECT_NE(halt.message.find("halt"), std::string::npos) << halt.message;

  Outcome aborted = query_once("abort");
  EXPECT_EQ(aborted.truth, Truth::kError);

  Status halting_file = consult_text("rg_halt", ":- halt.\nrg_after.\n");
  EXPECT_EQ(halting_file.code, Code::kLoadError);
  EXPECT_EQ(truth("rg_after"), Truth::kTrue);
}

// query_each gives one outcome per goal, in the order given, under a shared bound of 5000. A goal
// that reaches the limit, or one that does not parse, leaves the goals after it unaffected.
TEST_F(PrologTest, QueryEachKeepsOrder) {
  ASSERT_TRUE(consult_text("qe_theory", "qe(1).\nqe_loop :- qe_loop.\n").ok());
  std::vector<Outcome> outcomes =
      query_each({"qe(1)", "qe(2)", "qe_loop", "qe(", "qe(X), X > 0"}, 5000);
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0].truth, Truth::kTrue);
  EXPECT_EQ(outcomes[1].truth, Truth::kFalse);
  EXPECT_EQ(outcomes[2].truth, Truth::kLimit);
  EXPECT_EQ(outcomes[3].truth, Truth::kError);
  EXPECT_EQ(outcomes[4].truth, Truth::kTrue);
}

// A refused halt is the error of the goal that called it only: the goals
// after it answer as they would.
TEST_F(PrologTest, ARefusedHaltIsTheErrorOfItsGoalOnly) {
  std::vector<Outcome> outcomes = query_each({"halt", "true", "fail"});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].truth, Truth::kError);
  EXPECT_EQ(outcomes[1].truth, Truth::kTrue);
  EXPECT_EQ(outcomes[2].truth, Truth::kFalse);
}

// A query made on another thread sees the clauses that were consulted on this one. join() finishes
// the worker's write to `seen` before the expectation reads it.
TEST_F(PrologTest, OtherThreadSharesTheDatabase) {
  ASSERT_TRUE(consult_text("th_theory", "th_fact(7).\n").ok());
  Outcome seen;
  std::thread worker([&] { seen = query_once("th_fact(7)"); });
  worker.join();
  EXPECT_EQ(seen.truth, Truth::kTrue) << seen.message;
}

}  // namespace
}  // namespace marvok::prolog

namespace marvok::prolog {
namespace {

// Asks to stop once `after` has passed since it was made.
class StopAfter final : public interrupt::Check {
 public:
  // The deadline is fixed once, at construction.
  explicit StopAfter(std::chrono::milliseconds after)
      : until_(std::chrono::steady_clock::now() + after) {}
  // Returns quietly before the deadline. At or after it, every call throws std::runtime_error,
  // which is the exception the interrupt test expects to come out of query_once.
  void poll() override {
    if (std::chrono::steady_clock::now() >= until_) throw std::runtime_error("stop");
  }

 private:
  std::chrono::steady_clock::time_point until_;
};

// `repeat, fail` never ends by itself, so only the check can stop it. query_once must throw the
// check's exception within two seconds of a 100 ms deadline. Installing no check afterwards leaves
// a bridge that still answers a plain query.
TEST(PrologBridge, InterruptStopsPrologAndTheBridgeStaysUsable) {
  StopAfter stop(std::chrono::milliseconds(100));
  interrupt::Scope scope(&stop);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(query_once("repeat, fail"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The expired StopAfter would throw at every later poll, so a null check is installed for the
  // rest of the test.
  interrupt::Scope none(nullptr);
  EXPECT_EQ(query_once("true").truth, Truth::kTrue);
}

// Prepends directives that silence singleton and discontiguous warnings, then evaluates the theory
// with the background named BK.pl under 100000 inferences. The tests below still expect load
// errors to carry line numbers counted in the caller's theory text.
Answers ask(const std::string& theory, const std::string& background,
            std::vector<std::string> goals) {
  std::string program =
      "\n:- style_check(-singleton).\n:- style_check(-(discontiguous)).\n" + theory;
  return evaluate({program, background, "BK.pl"}, std::move(goals), 100000);
}

// Copies the per-goal truths so they can be compared with a vector literal.
std::vector<Truth> truths(const Answers& a) { return a.truths; }

// ev_t(a) holds through the background and ev_t(c) does not. A second theory replaces the first
// whole while the background stays, so ev_t/1 becomes unknown. A theory clause for a background
// predicate adds ev_p(c) next to ev_p(a).
TEST(PrologBridge, EvaluationSeesItsOwnTheoryAndBackground) {
  const std::string bk = "ev_p(a).\nev_p(b).\n";
  Answers first = ask("ev_t(A):-ev_p(A).\n", bk, {"ev_t(a).", "ev_t(c)."});
  ASSERT_TRUE(first.load.ok()) << first.load.message;
  EXPECT_EQ(truths(first), (std::vector<Truth>{Truth::kTrue, Truth::kFalse}));
  // The background is kept; the next theory replaces the first one whole.
  Answers second = ask("ev_u(A):-ev_p(A).\n", bk, {"ev_u(b).", "ev_t(a)."});
  ASSERT_TRUE(second.load.ok());
  // Only one truth is kept: the second goal raised, and the raise is reported through `raised` and
  // `error` instead.
  EXPECT_EQ(truths(second), (std::vector<Truth>{Truth::kTrue}));
  ASSERT_TRUE(second.raised);
  EXPECT_NE(second.error.find("Unknown procedure: ev_t/1"), std::string::npos) << second.error;
  // A theory that defines a predicate of the background adds to it.
  Answers merged = ask("ev_p(c).\n", bk, {"ev_p(a).", "ev_p(c)."});
  EXPECT_EQ(truths(merged), (std::vector<Truth>{Truth::kTrue, Truth::kTrue}));
}

TEST(PrologBridge, LoadErrorsNameTheUsersLines) {
  Answers a = ask("ev_t(A):-ev_p(A).\nev_t(A):-ev_p(A,,A).\n", "ev_p(a).\nev_p(b.\n", {"ev_t(a)."});
  ASSERT_EQ(a.load.code, Code::kLoadError);
  EXPECT_NE(a.load.message.find("theory:2:"), std::string::npos) << a.load.message;
  EXPECT_NE(a.load.message.find("BK.pl:2:"), std::string::npos) << a.load.message;
}

// Builds a term nested one million levels deep. The theory and background load, and the goal
// raises with a message mentioning C-stack instead of ending the process.
TEST(PrologBridge, DeepTermsRaiseInsteadOfCrashing) {
  const size_t depth = 1000000;
  std::string deep = std::string(depth * 2, 'f');
  // With depth 2 the buffer ffff becomes f(f(, and appending a)) gives f(f(a)).
  for (size_t i = 0; i < depth; ++i) deep[2 * i + 1] = '(';
  deep += "a" + std::string(depth, ')');
  Answers a = ask("ev_t(A):-ev_p(A).\n", "ev_p(a).\n", {"ev_t(" + deep + ")."});
  ASSERT_TRUE(a.load.ok());
  ASSERT_TRUE(a.raised);
  // Only the first 300 characters are printed, since the error text around such a term can be very
  // long.
  EXPECT_NE(a.error.find("C-stack"), std::string::npos) << a.error.substr(0, 300);
}

}  // namespace
}  // namespace marvok::prolog

namespace marvok::prolog {

// Bytes of the bridge's compiled program. The tests read them only as a source for damaged and
// version-changed copies.
extern const char kBridgeCompiled[];
// Zero where the build holds no compiled program. The tests below return early or skip on it.
extern const size_t kBridgeCompiled_size;
// Handed to load_program with the bytes. Damaged copies keep this digest while their bytes no
// longer match it.
extern const uint64_t kBridgeCompiled_digest;

namespace {

// Runs `body` on a thread of its own with a Prolog engine attached (freed
// when the thread ends).
template <typename F>
void on_engine(F body) {
  // The lambda captures `body` by reference, which is sound because join() waits for the thread to
  // end. A failed attach returns from the lambda before `body` runs.
  std::thread([&] {
    ASSERT_GE(api().thread_attach_engine(nullptr), 0);
    body();
  }).join();
}

// The bridge reports a compiled load exactly when the build embedded a compiled program.
TEST(PrologStart, TheBridgeLoadsCompiledWhereItWasBuiltCompiled) {
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(bridge()->compiled, kBridgeCompiled_size > 0);
}

// A compiled program that Prolog refuses (another version of the format,
// or no compiled program at all) loads nothing, and its text is loaded
// instead.
TEST(PrologStart, ARefusedCompiledProgramFallsBackToItsText) {
  ASSERT_TRUE(start().ok());
  const std::string text = ":- module(marvok_probe_text, []).\nprobe(1).\n";
  on_engine([&] {
    // Preset to true so that the expectation below proves load_program cleared it.
    bool compiled = true;
    const std::string_view other = "not a compiled program";
    // The digest is taken over these same bytes, so the bytes match their digest and the refusal
    // is left to Prolog. An empty problem string with `compiled` false means the text was loaded
    // instead, and the probe and source checks confirm its module is present.
    EXPECT_EQ(load_program(api(), {other, hash_bytes(other.data(), other.size())}, text,
                           "marvok_probe_text", &compiled),
              "");
    EXPECT_FALSE(compiled);
    EXPECT_EQ(run_text_goal(api(), "marvok_probe_text:probe(1)"), "");
    EXPECT_EQ(run_text_goal(api(), "source_file_property(marvok_probe_text, _)"), "");
    // Reset again so the next expectation proves that an empty compiled program also clears it.
    compiled = true;
    EXPECT_EQ(load_program(api(), {}, text, "marvok_probe_text", &compiled), "");
    EXPECT_FALSE(compiled);
  });
  // No compiled program in this build, so there is nothing to change the version of.
  if (kBridgeCompiled_size == 0) return;
  // The bridge's own compiled program with its format version changed (the
  // byte after the header line): refused before anything is loaded.
  std::string other(kBridgeCompiled, kBridgeCompiled_size);
  const size_t version = other.find('\n') + 2;
  // XOR with a non-zero mask always changes the byte.
  other[version] = static_cast<char>(other[version] ^ 0x07);
  on_engine([&] {
    // load_compiled is called without the text fallback. It returns a problem naming the
    // incompatible version, and a non-empty result from the source check shows the module was
    // never registered.
    std::string problem = load_compiled(api(), other, "marvok_probe_compiled");
    EXPECT_NE(problem.find("incompatible version"), std::string::npos) << problem;
    EXPECT_NE(run_text_goal(api(), "source_file_property(marvok_probe_compiled, _)"), "");
  });
  // After the engine threads have ended, the shared bridge still answers.
  EXPECT_EQ(query_once("true").truth, Truth::kTrue);
}

// Compiled bytes damaged past the format's header, in the body or in the
// tail, are not refused by Prolog: libswipl stops the process ("Illegal
// op-code", a segmentation fault), loops, or loads a changed program. They
// no longer have the digest taken when they were compiled, so nothing of
// them is loaded and the text is loaded instead.
TEST(PrologStart, DamagedCompiledBytesFallBackToTheText) {
  // Nothing to damage without a compiled program.
  if (kBridgeCompiled_size == 0) GTEST_SKIP() << "built without swipl: no compiled program";
  ASSERT_TRUE(start().ok());
  const std::string text = ":- module(marvok_probe_damaged, []).\nprobe(1).\n";
  const size_t run = 64;  // damaged bytes
  // Damages 64 bytes in two places: from the middle, and the last 64. For a size of 1000 these are
  // bytes 500 to 563 and 936 to 999.
  for (size_t at : {kBridgeCompiled_size / 2, kBridgeCompiled_size - run}) {
    std::string damaged(kBridgeCompiled, kBridgeCompiled_size);
    // XOR with a non-zero constant changes every byte in the run.
    for (size_t i = at; i < at + run; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    on_engine([&] {
      bool compiled = true;
      // The original digest no longer matches, so the text is loaded, `compiled` stays false, and
      // the probe succeeds.
      EXPECT_EQ(load_program(api(), {damaged, kBridgeCompiled_digest}, text, "marvok_probe_damaged",
                             &compiled),
                "")
          << at;
      EXPECT_FALSE(compiled) << at;
      EXPECT_EQ(run_text_goal(api(), "marvok_probe_damaged:probe(1)"), "") << at;
    });
  }
  EXPECT_EQ(query_once("true").truth, Truth::kTrue);
}

// A text that defines no module of its name, with no intact compiled form:
// nothing usable was loaded, and the start would fail asking for a
// reinstall of Marvok.
TEST(PrologStart, ATextThatDefinesNoModuleIsNoProgram) {
  // A text without a module declaration of the expected name gives exactly this problem, and
  // unloadable_program turns it into a message beginning with kReinstall.
  ASSERT_TRUE(start().ok());
  on_engine([&] {
    bool compiled = true;
    std::string problem =
        load_program(api(), {}, "probe_stray(1).\n", "marvok_probe_missing", &compiled);
    EXPECT_EQ(problem, "its text defined no module marvok_probe_missing");
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(unloadable_program(problem).starts_with(kReinstall));
  });
  EXPECT_EQ(query_once("true").truth, Truth::kTrue);
}

}  // namespace
}  // namespace marvok::prolog
