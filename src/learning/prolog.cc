// The embedded SWI-Prolog engine: see prolog.h.
//
// Most of the work is done by a small Prolog module, marvok_bridge, loaded
// from the text below when Prolog starts. Its entry points never raise and
// answer with a tag atom and a message string, so the C side only passes
// strings in and reads two strings out.
#include "learning/prolog.h"

#include <SWI-Prolog.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace marvok::prolog {
namespace {

constexpr const char* kBridge = R"PL(:- module(marvok_bridge, []).

% Entry points for the C++ side. Each one answers with Tag (an atom) and
% Message (a string, empty unless Tag is error or missing) and never
% raises: Prolog's errors come back as text.

:- set_prolog_flag(generate_debug_info, false).

% Collect garbage on the calling thread: no helper thread inside the host
% process (which may fork).
:- set_prolog_flag(gc_thread, false).

:- thread_local loading/0, load_error/1, busy/0, halt_refused/0.

% While a load runs on this thread, error messages are collected rather
% than printed and warnings are dropped.
:- multifile user:message_hook/3.
:- dynamic user:message_hook/3.

user:message_hook(Term, Kind, Lines) :-
    marvok_bridge:loading,
    marvok_bridge:load_message(Kind, Term, Lines).

load_message(error, Term, Lines) :-
    !,
    (   message_text(Term, Text0)
    ->  true
    ;   lines_text(Lines, Text0)
    ),
    (   Term \= error(_, file(_, _, _, _)),
        source_location(File, Line)
    ->  format(string(Text), "~w:~w: ~w", [File, Line, Text0])
    ;   Text = Text0
    ),
    assertz(load_error(Text)).
load_message(warning, _, _).

% halt/0,1 inside a load or a query would end the host process: refuse it.
:- at_halt(marvok_bridge:refuse_halt).

refuse_halt :-
    busy,
    !,
    assertz(halt_refused),
    cancel_halt('halt/1 called from Marvok').
refuse_halt.

halt_text("halt/1 was called; Prolog cannot stop the host process").

lines_text(Lines, Text) :-
    with_output_to(string(S), print_message_lines(current_output, '', Lines)),
    split_string(S, "", "\n", [Text]).

% The predicates in this context are the bridge's own wrappers: naming
% them would only confuse.
wrapper(once/1).
wrapper(call/_).
wrapper(catch/3).
wrapper(call_with_inference_limit/3).
wrapper('<meta-call>'/1).

message_text(error(Formal, context(Where, Msg)), Text) :-
    nonvar(Where),
    Where = system:Pred,
    ground(Pred),
    wrapper(Pred),
    !,
    message_text(error(Formal, context(_, Msg)), Text).
message_text(error(Formal, Context), Text) :-
    !,
    catch(( '$messages':translate_message(error(Formal, Context), Lines, []),
            lines_text(Lines, Text) ),
          _, fail),
    !.
message_text(Term, Text) :-
    catch(format(string(Text), "Unhandled exception: ~q", [Term]), _, fail),
    !.
message_text(_, "Prolog raised an exception that cannot be printed").

join_lines(Texts, Text) :-
    atomic_list_concat(Texts, '\n', Atom),
    atom_string(Atom, Text).

flush_streams :-
    catch(flush_output(user_output), _, true),
    catch(flush_output(user_error), _, true).

%   Loading

consult_file(File, Tag, Message) :-
    load(user:load_files(File, []), Tag, Message).

consult_text(Id, Text, Tag, Message) :-
    load(setup_call_cleanup(open_string(Text, S),
                            user:load_files(Id, [stream(S)]),
                            close(S)),
         Tag, Message).

load(Goal, Tag, Message) :-
    retractall(load_error(_)),
    retractall(halt_refused),
    setup_call_cleanup(
        ( asserta(loading), asserta(busy) ),
        (   catch(( call(Goal), Caught = none ), E, Caught = E)
        ->  true
        ;   Caught = failed
        ),
        ( retractall(loading), retractall(busy) )),
    findall(T, retract(load_error(T)), Texts0),
    (   retract(halt_refused)
    ->  halt_text(H), append(Texts0, [H], Texts)
    ;   Texts = Texts0
    ),
    flush_streams,
    load_result(Caught, Texts, Tag, Message).

load_result(error(existence_error(source_sink, Spec), _), _, missing, Text) :-
    !,
    format(string(Text), "Prolog source file not found: ~w", [Spec]).
load_result(none, [], ok, "") :-
    !.
load_result(none, Texts, error, Text) :-
    !,
    join_lines(Texts, Text).
load_result(failed, Texts, error, Text) :-
    !,
    append(Texts, ["loading failed"], All),
    join_lines(All, Text).
load_result(E, Texts, error, Text) :-
    message_text(E, Last),
    append(Texts, [Last], All),
    join_lines(All, Text).

%   Queries

run(Text, Limit, Tag, Message) :-
    retractall(halt_refused),
    setup_call_cleanup(asserta(busy),
                       run_text(Text, Limit, Result0),
                       retractall(busy)),
    (   retract(halt_refused)
    ->  halt_text(H), Result = error(H)
    ;   Result = Result0
    ),
    flush_streams,
    reply(Result, Tag, Message).

reply(error(Text), error, Text) :- !.
reply(Truth, Truth, "").

run_text(Text, Limit, Result) :-
    catch(parse_goal(Text, Parsed), E, Parsed = exception(E)),
    (   Parsed = goal(Goal)
    ->  run_goal(Goal, Limit, Result)
    ;   Parsed = exception(E2)
    ->  error_result(E2, Result)
    ;   Result = Parsed
    ).

run_goal(Goal, Limit, Result) :-
    (   catch(limited(Limit, user:Goal, Status), E, true)
    ->  (   var(E)
        ->  Result = Status
        ;   error_result(E, Result)
        )
    ;   Result = false
    ).

limited(0, Goal, true) :-
    !,
    once(Goal).
limited(Limit, Goal, Status) :-
    call_with_inference_limit(Goal, Limit, R),
    !,
    (   R == inference_limit_exceeded
    ->  Status = limit
    ;   Status = true
    ).

error_result(E, error(Text)) :-
    message_text(E, Text).

% The text may omit the final full stop; it must hold exactly one term.
parse_goal(Text, Parsed) :-
    catch(read_terms_from(Text, Terms), error(syntax_error(_), _), fail),
    !,
    one_goal(Terms, Parsed).
parse_goal(Text, Parsed) :-
    string_concat(Text, "\n.", Full),
    catch(read_terms_from(Full, Terms),
          error(syntax_error(Why), stream(_, _, _, CharNo)),
          ( string_length(Text, Length),
            At is min(CharNo, Length),
            throw(error(syntax_error(Why), string(Text, At))) )),
    one_goal(Terms, Parsed).

read_terms_from(Text, Terms) :-
    setup_call_cleanup(open_string(Text, S),
                       read_terms(S, Terms),
                       close(S)).

read_terms(S, Terms) :-
    read_term(S, T, [module(user)]),
    (   T == end_of_file
    ->  Terms = []
    ;   Terms = [T|Rest],
        read_terms(S, Rest)
    ).

one_goal([Goal], goal(Goal)) :- !.
one_goal([], error("empty query")) :- !.
one_goal(Terms, error(Text)) :-
    length(Terms, N),
    format(string(Text), "a query is one term; found ~d terms", [N]).
)PL";

// The libswipl functions the bridge uses, looked up with dlsym.
struct Api {
  decltype(&::PL_initialise) initialise = nullptr;
  decltype(&::PL_is_initialised) is_initialised = nullptr;
  decltype(&::PL_action) action = nullptr;
  decltype(&::PL_thread_self) thread_self = nullptr;
  decltype(&::PL_thread_attach_engine) thread_attach_engine = nullptr;
  decltype(&::PL_open_foreign_frame) open_foreign_frame = nullptr;
  decltype(&::PL_discard_foreign_frame) discard_foreign_frame = nullptr;
  decltype(&::PL_new_term_ref) new_term_ref = nullptr;
  decltype(&::PL_new_term_refs) new_term_refs = nullptr;
  decltype(&::PL_chars_to_term) chars_to_term = nullptr;
  decltype(&::PL_predicate) predicate = nullptr;
  decltype(&::PL_open_query) open_query = nullptr;
  decltype(&::PL_next_solution) next_solution = nullptr;
  decltype(&::PL_cut_query) cut_query = nullptr;
  decltype(&::PL_exception) exception = nullptr;
  decltype(&::PL_get_nchars) get_nchars = nullptr;
  decltype(&::PL_unify_chars) unify_chars = nullptr;
  decltype(&::PL_put_int64) put_int64 = nullptr;
};

struct Library {
  void* handle = nullptr;
  Api api;
  std::string home;     // passed to PL_initialise as --home=
  std::string problem;  // empty when the library is usable
};

bool has_boot_file(const std::filesystem::path& dir) {
  std::error_code ec;
  return !dir.empty() && std::filesystem::is_regular_file(dir / "boot.prc", ec);
}

// libswipl stops the process when its home holds no boot.prc, so the home
// is found here first and always passed explicitly: SWI_HOME_DIR, then the
// layouts relative to the library itself (a swipl.home file next to it,
// <home>/lib/<arch>/libswipl.so, <prefix>/lib/swipl), then the usual
// system places.
std::string find_home(void* symbol, std::string* tried) {
  std::vector<std::filesystem::path> candidates;
  for (const char* name : {"SWI_HOME_DIR", "SWIPL"}) {
    if (const char* value = std::getenv(name); value && *value) {
      candidates.emplace_back(value);
    }
  }
  Dl_info info{};
  if (symbol && dladdr(symbol, &info) && info.dli_fname) {
    std::error_code ec;
    auto lib = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) {
      auto dir = lib.parent_path();
      std::ifstream link(dir / "swipl.home");
      std::string relative;
      if (link && std::getline(link, relative) && !relative.empty()) {
        candidates.push_back(dir / relative);
      }
      candidates.push_back(dir.parent_path().parent_path());
      candidates.push_back(dir / "swipl");
      candidates.push_back(dir / "swi-prolog");
      candidates.push_back(dir.parent_path() / "swipl");
    }
  }
  for (const char* dir : {"/usr/lib/swi-prolog", "/usr/lib/swipl", "/usr/local/lib/swipl",
                          "/opt/homebrew/lib/swipl", "/usr/local/lib/swi-prolog"}) {
    candidates.emplace_back(dir);
  }
  std::vector<std::string> seen;
  for (const auto& dir : candidates) {
    if (std::find(seen.begin(), seen.end(), dir.string()) != seen.end()) {
      continue;
    }
    seen.push_back(dir.string());
    if (has_boot_file(dir)) {
      std::error_code ec;
      auto home = std::filesystem::canonical(dir, ec);
      return ec ? dir.string() : home.string();
    }
    if (!tried->empty()) *tried += ", ";
    *tried += dir.string();
  }
  return {};
}

Library open_library() {
  Library lib;
  std::string errors;
  for (const char* name : {"libswipl.so.9", "libswipl.so", "libswipl.dylib"}) {
    // RTLD_GLOBAL: the foreign extensions libswipl loads later (readutil,
    // ...) take the PL_* symbols from the global scope.
    lib.handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (lib.handle) break;
    const char* why = dlerror();
    errors += "\n  ";
    errors += why ? why : name;
  }
  if (!lib.handle) {
    lib.problem =
        "SWI-Prolog's shared library libswipl is needed but could not be "
        "opened (tried libswipl.so.9, libswipl.so, libswipl.dylib):" +
        errors +
        "\nInstall SWI-Prolog (Debian/Ubuntu: apt-get install "
        "swi-prolog-nox) or add the directory holding libswipl to the "
        "library search path.";
    return lib;
  }
  std::string missing;
  auto resolve = [&](auto& slot, const char* name) {
    void* symbol = dlsym(lib.handle, name);
    if (!symbol) {
      missing += missing.empty() ? "" : ", ";
      missing += name;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  Api& api = lib.api;
  resolve(api.initialise, "PL_initialise");
  resolve(api.is_initialised, "PL_is_initialised");
  resolve(api.action, "PL_action");
  resolve(api.thread_self, "PL_thread_self");
  resolve(api.thread_attach_engine, "PL_thread_attach_engine");
  resolve(api.open_foreign_frame, "PL_open_foreign_frame");
  resolve(api.discard_foreign_frame, "PL_discard_foreign_frame");
  resolve(api.new_term_ref, "PL_new_term_ref");
  resolve(api.new_term_refs, "PL_new_term_refs");
  resolve(api.chars_to_term, "PL_chars_to_term");
  resolve(api.predicate, "PL_predicate");
  resolve(api.open_query, "PL_open_query");
  resolve(api.next_solution, "PL_next_solution");
  resolve(api.cut_query, "PL_cut_query");
  resolve(api.exception, "PL_exception");
  resolve(api.get_nchars, "PL_get_nchars");
  resolve(api.unify_chars, "PL_unify_chars");
  resolve(api.put_int64, "PL_put_int64");
  if (!missing.empty()) {
    lib.problem =
        "the SWI-Prolog library libswipl that was found lacks functions "
        "Marvok needs (" +
        missing + "); SWI-Prolog 9 or later is needed.";
    return lib;
  }
  std::string tried;
  lib.home = find_home(reinterpret_cast<void*>(api.initialise), &tried);
  if (lib.home.empty()) {
    lib.problem =
        "SWI-Prolog's libswipl was found but not its home directory (the "
        "one holding boot.prc); tried: " +
        tried +
        ". Set SWI_HOME_DIR to it (swipl --dump-runtime-variables prints "
        "it as PLBASE).";
  }
  return lib;
}

const Library& library() {
  static const Library lib = open_library();
  return lib;
}

// One argument of a bridge call.
struct Arg {
  enum Kind { kAtom, kString, kInteger } kind;
  std::string_view text;
  int64_t number = 0;
};

struct Reply {
  std::string tag;  // the bridge's tag, or "exception" / "failed"
  std::string message;
};

std::string text_of(const Api& api, term_t t, unsigned flags) {
  size_t length = 0;
  char* chars = nullptr;
  if (!api.get_nchars(t, &length, &chars, flags | REP_UTF8 | BUF_STACK)) {
    return {};
  }
  return std::string(chars, length);
}

// Runs a bridge predicate whose last two arguments are the reply, inside
// one foreign frame that is discarded afterwards.
Reply call(const Api& api, predicate_t predicate, std::initializer_list<Arg> inputs) {
  Reply reply;
  fid_t frame = api.open_foreign_frame();
  const int count = static_cast<int>(inputs.size());
  term_t args = api.new_term_refs(count + 2);
  int index = 0;
  bool ready = true;
  for (const Arg& arg : inputs) {
    term_t t = args + index++;
    switch (arg.kind) {
      case Arg::kAtom:
      case Arg::kString:
        ready =
            ready && api.unify_chars(t, (arg.kind == Arg::kAtom ? PL_ATOM : PL_STRING) | REP_UTF8,
                                     arg.text.size(), arg.text.data());
        break;
      case Arg::kInteger:
        ready = ready && api.put_int64(t, arg.number);
        break;
    }
  }
  if (!ready) {
    api.discard_foreign_frame(frame);
    return {"exception", "could not pass the text to Prolog (out of memory?)"};
  }
  qid_t query = api.open_query(nullptr, PL_Q_CATCH_EXCEPTION | PL_Q_NODEBUG, predicate, args);
  if (api.next_solution(query)) {
    reply.tag = text_of(api, args + count, CVT_ATOM | CVT_STRING);
    reply.message = text_of(api, args + count + 1, CVT_ATOM | CVT_STRING);
  } else if (term_t ball = api.exception(query)) {
    // Only what the bridge cannot catch itself ends up here, such as
    // abort/0 and errors while it formats a message.
    std::string text = text_of(api, ball, CVT_WRITEQ);
    reply.tag = "exception";
    reply.message = text == "'$aborted'"
                        ? "Prolog execution was aborted (abort/0)"
                        : "Prolog raised " + (text.empty() ? "an exception" : text);
  } else {
    reply.tag = "failed";
    reply.message = "the Prolog bridge failed unexpectedly";
  }
  api.cut_query(query);
  api.discard_foreign_frame(frame);
  return reply;
}

// The one Prolog system of this process.
struct Engine {
  Status status;
  predicate_t consult_file = nullptr;
  predicate_t consult_text = nullptr;
  predicate_t run = nullptr;
};

std::string prolog_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Status fail_start(std::string message) {
  return {Code::kUnavailable, "SWI-Prolog could not start: " + message};
}

// Runs a goal given as text in module user; empty when it succeeded.
std::string run_text_goal(const Api& api, const std::string& goal) {
  std::string problem;
  fid_t frame = api.open_foreign_frame();
  term_t t = api.new_term_ref();
  if (!api.chars_to_term(goal.c_str(), t)) {
    problem = "the bridge's own text did not parse: " + text_of(api, t, CVT_WRITEQ);
  } else {
    predicate_t call1 = api.predicate("call", 1, "user");
    qid_t query = api.open_query(nullptr, PL_Q_CATCH_EXCEPTION | PL_Q_NODEBUG, call1, t);
    if (!api.next_solution(query)) {
      term_t ball = api.exception(query);
      problem = ball ? text_of(api, ball, CVT_WRITEQ) : "the goal failed";
    }
    api.cut_query(query);
  }
  api.discard_foreign_frame(frame);
  return problem;
}

Engine make_engine() {
  Engine engine;
  const Library& lib = library();
  if (!lib.problem.empty()) {
    engine.status = {Code::kUnavailable, lib.problem};
    return engine;
  }
  const Api& api = lib.api;
  if (!api.is_initialised(nullptr, nullptr)) {
    // Leave GMP's allocation functions alone: other extension modules in
    // the same interpreter may use GMP too.
    api.action(PL_GMP_SET_ALLOC_FUNCTIONS, 0);
    // Prolog keeps argv, so it lives as long as the process. No signal
    // handlers (the interpreter owns them; --sigalert=0 also leaves
    // SIGUSR2 alone), no banner, no terminal control, no packs or init
    // file of the user. An unknown flag would make libswipl exit, so only
    // flags that SWI-Prolog 9 accepts go here.
    static std::string home_flag = "--home=" + lib.home;
    static char* argv[] = {const_cast<char*>("marvok"),       home_flag.data(),
                           const_cast<char*>("--no-signals"), const_cast<char*>("--sigalert=0"),
                           const_cast<char*>("--no-tty"),     const_cast<char*>("--quiet"),
                           const_cast<char*>("--no-packs"),   const_cast<char*>("-f"),
                           const_cast<char*>("none"),         nullptr};
    constexpr int argc = sizeof argv / sizeof argv[0] - 1;
    if (!api.initialise(argc, argv)) {
      engine.status = fail_start("PL_initialise failed (home " + lib.home + ")");
      return engine;
    }
  }
  if (api.thread_self() < 0 && api.thread_attach_engine(nullptr) < 0) {
    engine.status = fail_start("no Prolog engine for this thread");
    return engine;
  }
  std::string problem =
      run_text_goal(api, "setup_call_cleanup(open_string(" + prolog_string_literal(kBridge) +
                             ", S), load_files(marvok_bridge, [stream(S), silent(true)]), "
                             "close(S))");
  if (!problem.empty()) {
    engine.status = fail_start("loading the bridge: " + problem);
    return engine;
  }
  engine.consult_file = api.predicate("consult_file", 3, "marvok_bridge");
  engine.consult_text = api.predicate("consult_text", 4, "marvok_bridge");
  engine.run = api.predicate("run", 4, "marvok_bridge");
  return engine;
}

// Starts Prolog on first use and makes sure the calling thread has an
// engine; null (with *status set) when Prolog cannot be used.
const Engine* ready(Status* status) {
  static std::once_flag once;
  static Engine engine;
  std::call_once(once, [] { engine = make_engine(); });
  if (!engine.status.ok()) {
    *status = engine.status;
    return nullptr;
  }
  const Api& api = library().api;
  if (api.thread_self() < 0 && api.thread_attach_engine(nullptr) < 0) {
    *status = {Code::kUnavailable, "could not attach a Prolog engine to this thread"};
    return nullptr;
  }
  return &engine;
}

Status load_status(const Reply& reply) {
  if (reply.tag == "ok") return {};
  if (reply.tag == "missing") return {Code::kNotFound, reply.message};
  return {Code::kLoadError, reply.message};
}

Outcome outcome_of(const Reply& reply) {
  if (reply.tag == "true") return {Truth::kTrue, {}};
  if (reply.tag == "false") return {Truth::kFalse, {}};
  if (reply.tag == "limit") return {Truth::kLimit, {}};
  return {Truth::kError, reply.message};
}

}  // namespace

std::string library_problem() { return library().problem; }

Status start() {
  Status status;
  ready(&status);
  return status;
}

Status consult(const std::string& file) {
  Status status;
  const Engine* engine = ready(&status);
  if (!engine) return status;
  // Prolog keeps its own idea of the working directory, which does not
  // follow chdir() calls made by the host; resolve here instead.
  std::error_code ec;
  std::filesystem::path path = file;
  if (!file.empty() && path.is_relative()) {
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute;
  }
  const std::string resolved = path.string();
  return load_status(call(library().api, engine->consult_file, {{Arg::kAtom, resolved}}));
}

Status consult_text(const std::string& source_id, const std::string& text) {
  Status status;
  const Engine* engine = ready(&status);
  if (!engine) return status;
  return load_status(
      call(library().api, engine->consult_text, {{Arg::kAtom, source_id}, {Arg::kString, text}}));
}

Outcome query_once(const std::string& goal, long inference_limit) {
  Status status;
  const Engine* engine = ready(&status);
  if (!engine) return {Truth::kError, status.message};
  return outcome_of(
      call(library().api, engine->run,
           {{Arg::kString, goal}, {Arg::kInteger, {}, inference_limit > 0 ? inference_limit : 0}}));
}

std::vector<Outcome> query_each(const std::vector<std::string>& goals, long inference_limit) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(goals.size());
  Status status;
  const Engine* engine = ready(&status);
  const Api& api = library().api;
  const int64_t limit = inference_limit > 0 ? inference_limit : 0;
  for (const std::string& goal : goals) {
    if (!engine) {
      outcomes.push_back({Truth::kError, status.message});
      continue;
    }
    outcomes.push_back(
        outcome_of(call(api, engine->run, {{Arg::kString, goal}, {Arg::kInteger, {}, limit}})));
  }
  return outcomes;
}

}  // namespace marvok::prolog
