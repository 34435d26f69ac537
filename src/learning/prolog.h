// The embedded SWI-Prolog engine.
//
// libswipl is opened with dlopen the first time it is needed, so nothing
// links against it: a machine without SWI-Prolog can still load the module
// and gets a clear message from library_problem(). One Prolog system is
// started per process, lazily, on the first consult or query; every thread
// that calls in gets its own Prolog engine attached on first use, all
// sharing the one database.
//
// Nothing here throws across the dlopen boundary: each call returns a
// Status or Outcome that says what happened. None of these functions is
// safe to call from two threads at once; the Python binding serialises
// them under the GIL.
#pragma once
#include <string>
#include <vector>

namespace marvok::prolog {

enum class Code {
  kOk,
  kUnavailable,  // libswipl could not be opened, or Prolog did not start
  kNotFound,     // the source file does not exist
  kLoadError,    // loading reported errors; see Status::message
};

struct Status {
  Code code = Code::kOk;
  // The errors Prolog reported, one message per line group, in order.
  std::string message;

  bool ok() const { return code == Code::kOk; }
};

enum class Truth {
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
// kept quiet. A relative path is taken from the current directory.
Status consult(const std::string& file);

// Loads program text under the source identity `source_id`: each load
// under the same identity replaces the whole of the previous one.
Status consult_text(const std::string& source_id, const std::string& text);

// Parses `goal` (one Prolog term, the final full stop optional), runs it
// once in module user and discards its bindings. With inference_limit > 0
// the goal runs under call_with_inference_limit/3.
Outcome query_once(const std::string& goal, long inference_limit = 0);

// query_once over many goals, one outcome per goal, in order.
std::vector<Outcome> query_each(const std::vector<std::string>& goals, long inference_limit = 0);

}  // namespace marvok::prolog
