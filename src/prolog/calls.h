// Calls from C++ into the bridge's Prolog, inside a foreign frame.
#pragma once
#include <SWI-Prolog.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "prolog/bridge.h"
#include "prolog/library.h"

namespace marvok::prolog {

// One argument of a bridge call.
struct Arg {
  enum Kind { kAtom, kInteger } kind;
  std::string_view text;
  int64_t number = 0;
};

// How a bridge call ended.
struct Reply {
  std::string tag;  // the bridge's tag; "true" when it has none; "exception" / "failed"
  std::string message;
  bool aborted = false;  // the exception was '$aborted'
};

constexpr const char* kAbortedText = "Prolog execution was aborted (abort/0)";
constexpr const char* kHaltText = "halt/1 was called; Prolog cannot stop the host process";
constexpr const char* kExitText =
    "thread_exit/1 was called; Prolog cannot end the bridge's own thread";
constexpr const char* kBrokenText = "the Prolog bridge failed unexpectedly";

// The text of a term; the buffer is released by the caller's string mark.
std::string text_of(const Api& api, term_t t, unsigned flags);

// Runs a bridge predicate with `inputs` followed by `outputs` reply
// arguments (0, or 2: a tag and a message), inside one foreign frame, with
// the debugger off.
Reply call(const Api& api, predicate_t predicate, std::initializer_list<Arg> inputs,
           int outputs = 2);

// `text` as a Prolog string literal.
std::string prolog_string_literal(std::string_view text);

// Runs a goal given as text in module user; empty when it succeeded.
std::string run_text_goal(const Api& api, const std::string& goal);

// Loads a program compiled to Prolog's quick-load format from `bytes`, as
// if from a file called `id`; empty when it loaded. Nothing is loaded when
// Prolog refuses the format (another version of it). Bytes damaged past
// the format's header are not refused: libswipl stops the process on them.
std::string load_compiled(const Api& api, std::string_view bytes, const std::string& id);

// A program compiled to quick-load format, and the digest of its bytes
// (hash_bytes) taken when it was compiled.
struct Compiled {
  std::string_view bytes;
  uint64_t digest = 0;
};

// Whether `compiled` has bytes and they still have their digest.
bool intact(const Compiled& compiled);

// Loads the program `id` from its compiled form where it is intact and
// Prolog accepts it (no bytes: none), else from its text, which must
// define the module `id`; empty when it loaded. `*compiled` tells whether
// the compiled form was loaded.
std::string load_program(const Api& api, const Compiled& compiled, std::string_view text,
                         const std::string& id, bool* compiled_loaded);

// How a start that could not load the bridge's own program in either form
// fails (Code::kDamaged): Marvok's library is damaged (or was built for a
// Prolog that cannot read its text), and reinstalling Marvok is what mends
// it.
constexpr std::string_view kReinstall =
    "Marvok's Prolog program could not be loaded: its library is damaged or was built for "
    "another SWI-Prolog; reinstall Marvok (in its source folder: python -m pip install "
    "--force-reinstall --no-deps .)";

// The message of such a start, `problem` saying what the load met.
std::string unloadable_program(const std::string& problem);

}  // namespace marvok::prolog
