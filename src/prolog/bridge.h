// The embedded SWI-Prolog engine: what the rest of Marvok asks of it.
//
// libswipl is opened with dlopen the first time it is needed, so nothing
// links against it: a machine without SWI-Prolog can still load the module
// and gets a clear message from library_problem(). One Prolog system is
// started per process, lazily, on first use.
//
// All Prolog work runs on one Prolog thread of the bridge's own, whose C
// stack is sized so that Prolog's stack guard turns runaway recursion on
// deep terms into an error instead of a crash. Callers, from any thread,
// hand it requests and wait: they keep no Prolog engine, and while they
// wait they call interrupt::poll() every 20 ms or so. When it throws, the
// request is aborted (Prolog stops within about a second) and the
// exception is thrown on; the bridge stays usable: when Prolog cannot be
// stopped, the worker is given up and a new one serves the next requests.
// Requests are served one at a time, in the order they come.
//
// halt/0,1 is refused in every Prolog thread: Prolog never ends the process.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marvok::prolog {

struct Job;

enum class Code {
  kOk,
  kUnavailable,  // libswipl could not be opened, or Prolog did not start
  kDamaged,      // Marvok's own Prolog program could not be loaded: reinstalling Marvok mends it
  kNotFound,     // the source file does not exist
  kLoadError,    // loading reported errors; see Status::message
};

struct Status {
  Code code = Code::kOk;
  // The errors Prolog reported, one message per line group, in order.
  std::string message;

  bool ok() const { return code == Code::kOk; }
};

enum class Truth : unsigned char {
  kFalse,
  kTrue,
  kLimit,  // the inference limit was reached before an answer
  kError,  // see Outcome::message
};

struct Outcome {
  Truth truth = Truth::kFalse;
  std::string message;  // Prolog's text for the error when truth is kError
};

// Empty when libswipl can be opened, has every function the bridge uses,
// and its home directory (with boot.prc) can be found; otherwise a message
// saying what was tried and why it failed.
std::string library_problem();

// Starts Prolog now instead of on first use. Later calls return the first
// result again: a Prolog system that failed to start is never retried.
Status start();

// Loads a Prolog source file into module user with consult/1 semantics:
// loading the same file again replaces the clauses it defined. Errors that
// Prolog would print and skip (syntax errors, clashes with built-ins,
// raising directives) are collected and returned instead; warnings are
// kept quiet. A relative path is taken from the current directory. Goals
// asked afterwards run in module user.
Status consult(const std::string& file);

// Loads program text into module user under the source identity
// `source_id`: each load under the same identity replaces the whole of the
// previous one.
Status consult_text(const std::string& source_id, const std::string& text);

// Parses `goal` (one Prolog term, the final full stop optional), runs it
// once and discards its bindings. It runs in the program of the last
// evaluation when one was made since the last consult, else in module
// user. With inference_limit > 0 the goal runs under
// call_with_inference_limit/3.
Outcome query_once(const std::string& goal, long inference_limit = 0);

// query_once over many goals in one request, one outcome per goal, in
// order.
std::vector<Outcome> query_each(std::vector<std::string> goals, long inference_limit = 0);

// A program to evaluate: the theory's text followed by the background's
// bytes, as if the two were one source file.
struct Program {
  std::string theory;           // ends with a line end; its first three lines are a header
  std::string background;       // appended byte for byte
  std::string background_name;  // names the background in messages
};

struct Answers {
  Status load;                // kOk, or why the program could not be used
  std::vector<Truth> truths;  // one per goal asked, in order, without kError
  bool raised = false;        // goal truths.size() raised `error`; later goals were not asked
  std::string error;
  // What could not be set back after the evaluation (or after an earlier
  // one that Ctrl-C gave up), one part per line; empty when everything was.
  std::string unrestored;
};

// Loads `program` and asks each goal once, under `inference_limit`
// inferences, stopping at the first goal that raises. Every call gives what
// it would give in a fresh process: whatever the program or its goals
// change in Prolog (clauses, flags, operators, global variables, records,
// threads, streams, the working directory) is undone before the next
// request. The background is loaded once and kept, keyed on its bytes,
// while that cannot change a result: it is made of plain clauses, the
// theory defines none of its predicates and has no directives of its own,
// and nothing has changed it since; otherwise the whole program is loaded
// afresh. Messages name lines of the background file by `background_name`
// and lines of the theory as "theory" (line 1 is the first clause). With
// load errors no goal is asked.
Answers evaluate(Program program, std::vector<std::string> goals, long inference_limit);

// A background being loaded ahead of the evaluations that will need it
// (see preload()). Going, it stops the load if it has not ended; a load
// that has ended stays kept.
class Preload {
 public:
  Preload() = default;
  Preload(Preload&& other) noexcept = default;
  Preload& operator=(Preload&& other) noexcept;
  Preload(const Preload&) = delete;
  Preload& operator=(const Preload&) = delete;
  ~Preload() { end(); }

 private:
  friend Preload preload(std::string path, std::string_view skip);
  // Waits for the request to be queued, then stops it unless it has ended.
  void end();

  std::shared_ptr<Job> job_;
  std::thread queuing_;  // queues job_ once Prolog has started
};

// Starts loading the background file at `path` (an absolute path; its bytes
// without `skip` at their start) on the bridge's worker, as evaluate()
// would load it, and returns without waiting: a later evaluation of those
// bytes finds it kept. Only a regular file of flat facts (see facts_only)
// is loaded ahead, and only without the consult machinery; anything else,
// and any error, is left to the evaluation, which loads and reports as
// it always does. Nothing a goal or an evaluation can observe changes
// (janus goals still run in the last evaluated program). Starts Prolog,
// on a thread of its own, when it has not started; does nothing when it
// cannot.
Preload preload(std::string path, std::string_view skip);

}  // namespace marvok::prolog
