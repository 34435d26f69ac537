// The embedded SWI-Prolog engine: see prolog.h.
//
// Most of the work is done by a small Prolog module, marvok_bridge, loaded
// from the text of prolog_bridge.h when Prolog starts. The C++ side runs
// two threads of its own: a control thread that starts Prolog (or attaches
// to a Prolog that the process already runs) and relays interruptions, and
// the worker, a Prolog thread created with a sized C stack, which serves
// the requests one by one. Callers queue a request and wait for it to be
// done.
#include "learning/prolog.h"

#include <SWI-Prolog.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/interrupt.h"
#include "learning/prolog_bridge.h"

namespace marvok::prolog {
namespace {

// C stack of the worker: deep enough for terms nested some 100,000 deep;
// deeper ones meet Prolog's stack guard and raise resource_error(c_stack).
constexpr size_t kWorkerCStack = size_t{64} << 20;

// How long a caller that asked for an interruption waits for Prolog to
// stop before it returns anyway (the request then ends in the background).
constexpr std::chrono::milliseconds kAbortGrace{900};

// How often the control thread has the worker check that the goal it asks
// keeps to its inference bound (see '$marvok_watch').
constexpr std::chrono::milliseconds kWatchEvery{250};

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
  decltype(&::PL_register_foreign_in_module) register_foreign_in_module = nullptr;
  decltype(&::PL_mark_string_buffers) mark_string_buffers = nullptr;
  decltype(&::PL_release_string_buffers_from_mark) release_string_buffers_from_mark = nullptr;
  decltype(&::PL_new_atom) new_atom = nullptr;
  decltype(&::PL_new_atom_nchars) new_atom_nchars = nullptr;
  decltype(&::PL_new_functor_sz) new_functor_sz = nullptr;
  decltype(&::PL_put_atom_nchars) put_atom_nchars = nullptr;
  decltype(&::PL_put_variable) put_variable = nullptr;
  decltype(&::PL_put_term) put_term = nullptr;
  decltype(&::PL_cons_functor_v) cons_functor_v = nullptr;
  decltype(&::PL_unify) unify = nullptr;
  decltype(&::PL_unify_atom) unify_atom = nullptr;
  decltype(&::PL_get_atom) get_atom = nullptr;
  decltype(&::PL_get_int64) get_int64 = nullptr;
};

// libswipl as opened: its functions, its home, or why it cannot be used.
struct Library {
  void* handle = nullptr;
  Api api;
  std::string home;     // passed to PL_initialise as --home=
  std::string problem;  // empty when the library is usable
};

// True when `dir` holds Prolog's boot file.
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

// Opens libswipl and looks up every function the bridge uses.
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
  resolve(api.register_foreign_in_module, "PL_register_foreign_in_module");
  resolve(api.mark_string_buffers, "PL_mark_string_buffers");
  resolve(api.release_string_buffers_from_mark, "PL_release_string_buffers_from_mark");
  resolve(api.new_atom, "PL_new_atom");
  resolve(api.new_atom_nchars, "PL_new_atom_nchars");
  resolve(api.new_functor_sz, "PL_new_functor_sz");
  resolve(api.put_atom_nchars, "PL_put_atom_nchars");
  resolve(api.put_variable, "PL_put_variable");
  resolve(api.put_term, "PL_put_term");
  resolve(api.cons_functor_v, "PL_cons_functor_v");
  resolve(api.unify, "PL_unify");
  resolve(api.unify_atom, "PL_unify_atom");
  resolve(api.get_atom, "PL_get_atom");
  resolve(api.get_int64, "PL_get_int64");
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

// The library of this process, opened on first use.
const Library& library() {
  static const Library lib = open_library();
  return lib;
}

// The libswipl functions.
const Api& api() { return library().api; }

// ------------------------------------------------------------ requests

// The process environment as an evaluation found it (Prolog's setenv/2
// and unsetenv/1 change the host's environment, MARVOK_THREADS included).
class Environment {
 public:
  // Notes the environment now.
  void take() {
    entries_.clear();
    text_.clear();
    for (char** e = environ; *e != nullptr; ++e) {
      entries_.push_back(*e);
      text_.append(*e).push_back('\0');
    }
    taken_ = true;
  }
  // Sets back every variable changed since take(); cheap when none was.
  void restore() const {
    if (!taken_ || unchanged()) return;
    std::vector<std::string_view> before;
    for (size_t i = 0; i < text_.size(); i += before.back().size() + 1)
      before.emplace_back(text_.data() + i, std::strlen(text_.data() + i));
    std::vector<std::string> now;
    for (char** e = environ; *e != nullptr; ++e) now.emplace_back(*e);
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (const std::string& entry : now) {
      const std::string_view name = name_of(entry);
      bool kept = std::any_of(before.begin(), before.end(),
                              [&](std::string_view b) { return name_of(b) == name; });
      if (!kept) unsetenv(std::string(name).c_str());
    }
    for (std::string_view entry : before) {
      if (std::find(now.begin(), now.end(), entry) != now.end()) continue;
      const std::string_view name = name_of(entry);
      if (name.size() == entry.size()) continue;  // no '=': not settable
      setenv(std::string(name).c_str(), std::string(entry.substr(name.size() + 1)).c_str(), 1);
    }
  }

 private:
  // The same entries, at the same addresses, as at take().
  bool unchanged() const {
    size_t i = 0;
    for (char** e = environ; *e != nullptr; ++e, ++i)
      if (i == entries_.size() || entries_[i] != *e) return false;
    return i == entries_.size();
  }

  bool taken_ = false;
  std::vector<const char*> entries_;  // environ's pointers
  std::string text_;                  // the entries, each ended by NUL
};

// A Prolog thread that serves the queue. One serves it at a time; a
// worker whose request cannot be stopped is abandoned (and ends once its
// request does) and the next one serves the queue instead.
struct Worker {
  std::atomic<bool> abandoned{false};
};

enum class Kind { kConsult, kConsultText, kGoals, kEvaluate };

// One request: its inputs, what the worker found, and the handshake.
struct Job {
  Kind kind = Kind::kGoals;
  uint64_t id = 0;

  std::string file;  // kConsult: the path; kConsultText: the source identity
  std::string text;  // kConsultText
  Program program;   // kEvaluate
  std::string key;   // kEvaluate: identifies the background's bytes
  long theory_lines = 0;
  std::vector<std::string> goals;
  long limit = 0;

  // Worker-side state while the request is served.
  size_t next = 0;           // the next goal to hand out
  bool fast = false;         // simple goals may be built without the reader
  bool cancellable = false;  // an interruption may abort Prolog now
  bool halted = false;       // halt/1 was refused on the worker
  bool loaded = false;       // kEvaluate: the program's load was reported
  bool limit_abort = false;  // the goal being asked was aborted at its inference bound
  size_t watched_goal = 0;   // next when '$marvok_watch' first saw the goal being asked
  int64_t watched_from = 0;  // the inference count then
  std::string whole;         // kEvaluate: theory and background, made when asked
  Environment env;           // kEvaluate: the process environment before it (caller's)

  // Answers.
  Status status;
  std::vector<Truth> truths;                           // per goal asked, in order
  std::vector<std::pair<size_t, std::string>> errors;  // goals that raised
  bool unavailable = false;

  // Caller and worker meet here, under Bridge::mutex; `finished` mirrors
  // `done` for a caller that spins before it sleeps.
  Worker* worker = nullptr;  // the worker serving it, once taken
  bool done = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> cancel{false};
};

// The bridge of this process: the request queue, the threads' meeting
// points and the bridge predicates.
struct Bridge {
  pid_t pid = 0;
  std::mutex mutex;
  std::condition_variable wake_worker;
  std::condition_variable wake_callers;
  std::condition_variable wake_control;
  std::deque<std::shared_ptr<Job>> queue;
  std::atomic<size_t> queued{0};    // queue.size(), for a worker that spins before it sleeps
  std::deque<uint64_t> interrupts;  // requests to abort, for the control thread
  uint64_t last_id = 0;
  bool started = false;  // status is final
  Worker* worker = nullptr;  // the worker serving the queue; null while one starts
  bool spawn = false;        // the control thread is to start a new worker
  // What the next worker takes over from an abandoned one: whether it
  // was evaluating (whose changes it undoes), and the environment then.
  bool take_over = false;
  bool take_over_evaluation = false;
  Environment take_over_env;
  Status status;
  predicate_t consult_file = nullptr;
  predicate_t consult_text = nullptr;
  predicate_t run_goals = nullptr;
  predicate_t evaluate = nullptr;
  predicate_t signal_worker = nullptr;
  predicate_t start_worker = nullptr;
  predicate_t watch_worker = nullptr;
  bool watching = false;  // the worker asks goals under an inference bound
  predicate_t resume = nullptr;
  predicate_t take_over_from = nullptr;
};

// Atoms the foreign predicates compare with, made once per process.
struct Atoms {
  atom_t true_ = 0, false_ = 0, limit = 0, term = 0, text = 0, theory = 0, background = 0,
         program = 0, ok = 0, cancellable = 0;
};
Atoms g_atoms;

// Never destroyed: threads may still use them while the process exits.
std::mutex* g_start = new std::mutex;
Bridge* g_bridge = nullptr;   // this process's bridge
Bridge* g_serving = nullptr;  // the bridge whose workers run in this process
thread_local Worker* t_worker = nullptr;  // on a worker: that worker
thread_local Job* t_job = nullptr;        // on a worker: the request it serves
boost::unordered_flat_map<std::string, functor_t>* g_functors =
    new boost::unordered_flat_map<std::string, functor_t>;

// Waits up to kSpin for `ready` without sleeping: a thread put to sleep
// takes far longer to wake than a short request takes to serve.
template <typename F>
void spin_until(F ready) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!ready()) {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() > until) return;
  }
}

// The request being served, when called on the worker.
Job* worker_job() { return t_job; }

// ------------------------------------------------------------ signals

// Prolog catches C-stack overflow with its SIGSEGV handler (on an
// alternate stack) and turns it into resource_error(c_stack). It gets
// SIGSEGV from Prolog threads only; other threads keep the host's handler.
struct sigaction g_host_segv;
struct sigaction g_prolog_segv;
struct sigaction g_our_segv;
std::atomic<bool> g_segv_routed{false};
int (*g_thread_self)() = nullptr;

// The SIGSEGV handler: Prolog's for Prolog threads, the host's otherwise.
void route_segv(int sig, siginfo_t* info, void* context) {
  bool prolog = g_thread_self != nullptr && g_thread_self() >= 0;
  const struct sigaction& next = prolog ? g_prolog_segv : g_host_segv;
  if (next.sa_flags & SA_SIGINFO) {
    next.sa_sigaction(sig, info, context);
    return;
  }
  if (next.sa_handler == SIG_DFL || next.sa_handler == SIG_IGN) {
    // The fault repeats on return and ends the process as it would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    return;
  }
  next.sa_handler(sig);
}

// Puts route_segv in front of Prolog's handler, `host` being the one
// Prolog replaced.
void route_segv_from(const struct sigaction& host) {
  struct sigaction now {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0) return;
  if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == host.sa_handler) return;  // not Prolog's
  g_prolog_segv = now;
  g_host_segv = host;
  g_thread_self = api().thread_self;
  g_our_segv = {};
  g_our_segv.sa_sigaction = route_segv;
  g_our_segv.sa_flags = SA_SIGINFO | SA_ONSTACK;
  g_our_segv.sa_mask = now.sa_mask;
  if (sigaction(SIGSEGV, &g_our_segv, nullptr) == 0) g_segv_routed = true;
}

// Someone (the host's faulthandler, say) may have taken SIGSEGV since:
// their handler becomes the host's and the routing is put back.
void keep_segv_routed() {
  if (!g_segv_routed) return;
  struct sigaction now {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == route_segv) return;
  g_host_segv = now;
  sigaction(SIGSEGV, &g_our_segv, nullptr);
}

// Asynchronous signals go to the host's threads, never to the bridge's.
void block_async_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ------------------------------------------------------------ calls into Prolog

// One argument of a bridge call.
struct Arg {
  enum Kind { kAtom, kString, kInteger } kind;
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
constexpr const char* kBrokenText = "the Prolog bridge failed unexpectedly";

// The text of a term; the buffer is released by the caller's string mark.
std::string text_of(const Api& api, term_t t, unsigned flags) {
  size_t length = 0;
  char* chars = nullptr;
  if (!api.get_nchars(t, &length, &chars, flags | REP_UTF8 | BUF_STACK)) return {};
  return std::string(chars, length);
}

// Runs a bridge predicate with `inputs` followed by `outputs` reply
// arguments (0, or 2: a tag and a message), inside one foreign frame.
Reply call(const Api& api, predicate_t predicate, std::initializer_list<Arg> inputs,
           int outputs = 2) {
  Reply reply;
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
  fid_t frame = api.open_foreign_frame();
  const int count = static_cast<int>(inputs.size());
  term_t args = api.new_term_refs(count + outputs);
  int index = 0;
  bool ready = args != 0;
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
    api.release_string_buffers_from_mark(mark);
    return {"exception", "could not pass the text to Prolog (out of memory?)"};
  }
  qid_t query = api.open_query(nullptr, PL_Q_CATCH_EXCEPTION | PL_Q_NODEBUG, predicate, args);
  if (query == 0) {
    reply = {"exception", "Prolog could not open a query (out of memory?)"};
  } else if (api.next_solution(query)) {
    reply.tag = outputs == 2 ? text_of(api, args + count, CVT_ATOM | CVT_STRING) : "true";
    if (outputs == 2) reply.message = text_of(api, args + count + 1, CVT_ATOM | CVT_STRING);
  } else if (term_t ball = api.exception(query)) {
    // Only what the bridge cannot catch itself ends up here, such as
    // abort/0 and errors while it formats a message.
    std::string text = text_of(api, ball, CVT_WRITEQ);
    reply.tag = "exception";
    reply.aborted = text == "'$aborted'";
    reply.message =
        reply.aborted ? kAbortedText : "Prolog raised " + (text.empty() ? "an exception" : text);
  } else {
    reply.tag = "failed";
    reply.message = kBrokenText;
  }
  if (query != 0) api.cut_query(query);
  api.discard_foreign_frame(frame);
  api.release_string_buffers_from_mark(mark);
  return reply;
}

// `text` as a Prolog string literal.
std::string prolog_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The status of a Prolog that could not start, saying why.
Status fail_start(std::string message) {
  return {Code::kUnavailable, "SWI-Prolog could not start: " + message};
}

// Runs a goal given as text in module user; empty when it succeeded.
std::string run_text_goal(const Api& api, const std::string& goal) {
  std::string problem;
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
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
  api.release_string_buffers_from_mark(mark);
  return problem;
}

// ------------------------------------------------------------ goals as terms

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower(c) || upper(c) || digit(c); }

// The functor name/arity, looked up once (functors live as long as Prolog).
functor_t functor_of(const Api& api, std::string_view name, size_t arity) {
  std::string key(name);
  key += '/';
  key += std::to_string(arity);
  auto [it, fresh] = g_functors->try_emplace(std::move(key), 0);
  if (fresh) it->second = api.new_functor_sz(api.new_atom_nchars(name.size(), name.data()), arity);
  return it->second;
}

// Builds the goal of a text that the reader would read as one flat term,
// name(arg, ...) with atoms (plain or in quotes without escapes), variables
// and small integers as arguments and an optional final full stop,
// straight into `out`. False (and nothing
// built) for any other text, which the reader then parses.
bool simple_goal(const Api& api, std::string_view text, term_t out) {
  constexpr size_t kMaxArgs = 32;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const size_t n = text.size();
  if (n == 0 || !lower(text[0])) return false;
  size_t end = 1;
  while (end < n && alnum(text[end])) ++end;
  const std::string_view name = text.substr(0, end);
  if (end == n) {
    if (name == "end_of_file") return false;  // the reader's end of input
    return api.put_atom_nchars(out, name.size(), name.data());
  }
  if (text[end] != '(' || text.back() != ')') return false;
  std::string_view args[kMaxArgs];
  size_t count = 0;
  for (size_t p = end + 1;;) {
    if (p >= n - 1 || count == kMaxArgs) return false;
    size_t q = p + 1;
    if (digit(text[p]) || (text[p] == '-' && q < n && digit(text[q]))) {
      const size_t first = text[p] == '-' ? p + 1 : p;
      q = first + 1;
      while (q < n && digit(text[q])) ++q;
      if ((text[first] == '0' && q - first > 1) || q - first > 18) return false;
    } else if (lower(text[p]) || upper(text[p])) {
      while (q < n && alnum(text[q])) ++q;
    } else if (text[p] == '\'') {  // plain text in quotes: no escape, no control character
      while (q < n && text[q] != '\'' && text[q] != '\\' && text[q] >= 0x20 && text[q] < 0x7f) ++q;
      if (q == n || text[q] != '\'') return false;
      ++q;
    } else {
      return false;
    }
    args[count++] = text.substr(p, q - p);
    if (q == n - 1) break;
    if (text[q] != ',') return false;
    p = q + 1;
  }
  term_t argv = api.new_term_refs(static_cast<int>(count));
  if (argv == 0) return false;
  std::pair<std::string_view, term_t> vars[kMaxArgs];
  size_t nvars = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string_view a = args[i];
    term_t t = argv + static_cast<term_t>(i);
    bool ok = true;
    if (lower(a[0])) {
      ok = api.put_atom_nchars(t, a.size(), a.data());
    } else if (a[0] == '\'') {
      ok = api.put_atom_nchars(t, a.size() - 2, a.data() + 1);
    } else if (digit(a[0]) || a[0] == '-') {
      int64_t value = 0;
      for (char c : a.substr(a[0] == '-' ? 1 : 0)) value = value * 10 + (c - '0');
      ok = api.put_int64(t, a[0] == '-' ? -value : value);
    } else if (a == "_") {
      ok = api.put_variable(t);
    } else {
      auto same = std::find_if(vars, vars + nvars, [&](const auto& v) { return v.first == a; });
      if (same != vars + nvars) {
        ok = api.put_term(t, same->second);
      } else {
        ok = api.put_variable(t);
        vars[nvars++] = {a, t};
      }
    }
    if (!ok) return false;
  }
  return api.cons_functor_v(out, functor_of(api, name, count), argv);
}

// ------------------------------------------------------------ foreign predicates

#define MARVOK_FOREIGN(name) foreign_t name(term_t a0, int /*arity*/, control_t /*context*/)

// Records that the goal last handed out raised; whether to ask on.
bool record_error(Job& job, std::string message) {
  job.errors.emplace_back(job.truths.size(), std::move(message));
  job.truths.push_back(Truth::kError);
  return job.kind == Kind::kGoals;  // only a goal list asks on after an error
}

// The text of an atom, string or code list argument.
std::string string_arg(const Api& api, term_t t) {
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
  std::string s = text_of(api, t, CVT_ATOM | CVT_STRING | CVT_LIST);
  api.release_string_buffers_from_mark(mark);
  return s;
}

// '$marvok_next'(-Kind, -Goal): the next goal, as term or as text.
MARVOK_FOREIGN(pl_next) {
  Job* job = worker_job();
  if (job == nullptr || job->next >= job->goals.size() || job->cancel) return FALSE;
  const std::string& goal = job->goals[job->next++];
  const Api& a = api();
  if (job->fast) {
    term_t built = a.new_term_ref();
    if (built != 0 && simple_goal(a, goal, built))
      return a.unify_atom(a0, g_atoms.term) && a.unify(a0 + 1, built);
  }
  return a.unify_atom(a0, g_atoms.text) &&
         a.unify_chars(a0 + 1, PL_STRING | REP_UTF8, goal.size(), goal.data());
}

// '$marvok_put'(+Truth): the answer of the goal last handed out; fails
// when no more goals are to be asked.
MARVOK_FOREIGN(pl_put) {
  Job* job = worker_job();
  if (job == nullptr) return FALSE;
  if (job->halted) {
    job->halted = false;
    return record_error(*job, kHaltText);
  }
  atom_t truth = 0;
  if (!api().get_atom(a0, &truth)) return FALSE;
  job->truths.push_back(truth == g_atoms.true_   ? Truth::kTrue
                        : truth == g_atoms.limit ? Truth::kLimit
                                                 : Truth::kFalse);
  return TRUE;
}

// '$marvok_fail'(+Text): the goal last handed out raised; fails when no
// more goals are to be asked.
MARVOK_FOREIGN(pl_fail) {
  Job* job = worker_job();
  if (job == nullptr) return FALSE;
  job->halted = false;
  return record_error(*job, string_arg(api(), a0));
}

// '$marvok_fast'(+Bool): whether goals may be built without the reader.
MARVOK_FOREIGN(pl_fast) {
  Job* job = worker_job();
  atom_t value = 0;
  if (job == nullptr || !api().get_atom(a0, &value)) return FALSE;
  job->fast = value == g_atoms.true_;
  return TRUE;
}

// '$marvok_text'(+Which, -String): a text of the request.
MARVOK_FOREIGN(pl_text) {
  Job* job = worker_job();
  atom_t which = 0;
  if (job == nullptr || !api().get_atom(a0, &which)) return FALSE;
  const std::string* text = &job->text;
  if (which == g_atoms.theory) {
    text = &job->program.theory;
  } else if (which == g_atoms.background) {
    text = &job->program.background;
  } else if (which == g_atoms.program) {
    if (job->whole.empty()) job->whole = job->program.theory + job->program.background;
    text = &job->whole;
  }
  return api().unify_chars(a0 + 1, PL_STRING | REP_UTF8, text->size(), text->data());
}

// True when `text` is only flat facts, one per line: name(arg, ...). with
// plain atoms, numbers and variables as arguments, blank lines and lines of
// comment. Such a text holds no directive, no clause for another module
// and no expansion hook.
bool facts_only(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = n;
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '%') continue;
    if (!lower(line.front()) || line.back() != '.') return false;
    size_t k = 1;
    while (k < line.size() && alnum(line[k])) ++k;
    const std::string_view name = line.substr(0, k);
    if (name == "term_expansion" || name == "goal_expansion") return false;
    if (line[k] == '.' && k + 1 == line.size()) continue;
    if (line[k] != '(' || line.size() < k + 3 || line[line.size() - 2] != ')') return false;
    for (size_t j = k + 1; j + 2 < line.size(); ++j) {
      const char c = line[j];
      if (!alnum(c) && c != ',' && c != ' ' && c != '-') return false;
    }
  }
  return true;
}

// '$marvok_facts_only': the background is flat facts only (see facts_only).
MARVOK_FOREIGN(pl_facts_only) {
  (void)a0;
  Job* job = worker_job();
  return job != nullptr && facts_only(job->program.background);
}

// '$marvok_loaded'(+Tag, +Text): how the evaluated program loaded.
MARVOK_FOREIGN(pl_loaded) {
  Job* job = worker_job();
  atom_t tag = 0;
  if (job == nullptr || !api().get_atom(a0, &tag)) return FALSE;
  job->loaded = true;
  job->status = tag == g_atoms.ok ? Status{} : Status{Code::kLoadError, string_arg(api(), a0 + 1)};
  return TRUE;
}

// '$marvok_phase'(+Phase): cancellable, or critical (not to be aborted).
MARVOK_FOREIGN(pl_phase) {
  Job* job = worker_job();
  atom_t phase = 0;
  if (job == nullptr || !api().get_atom(a0, &phase)) return FALSE;
  job->cancellable = phase == g_atoms.cancellable;
  return TRUE;
}

// '$marvok_abort_wanted'(+Job): the caller of that request wants it to
// stop, and it may be aborted now.
MARVOK_FOREIGN(pl_abort_wanted) {
  Job* job = worker_job();
  int64_t id = 0;
  if (job == nullptr || !api().get_int64(a0, &id)) return FALSE;
  return static_cast<uint64_t>(id) == job->id && job->cancel && job->cancellable;
}

// '$marvok_watch'(+Inferences): called now and then while a request runs,
// with the worker's inference count. True (and the goal then answered
// kLimit) when the goal being asked has run more inferences than its
// bound since it was first seen: the program caught the bound's
// exception itself and runs on unbounded.
MARVOK_FOREIGN(pl_watch) {
  Job* job = worker_job();
  int64_t count = 0;
  if (job == nullptr || job->limit <= 0 || !api().get_int64(a0, &count)) return FALSE;
  if (job->cancel || !job->cancellable || job->truths.size() >= job->next) {
    job->watched_goal = 0;
    return FALSE;
  }
  if (job->watched_goal != job->next) {
    job->watched_goal = job->next;
    job->watched_from = count;
    return FALSE;
  }
  if (count - job->watched_from <= job->limit) return FALSE;
  job->limit_abort = true;
  return TRUE;
}

// '$marvok_abandoned': this worker was given up; it must leave the shared
// state alone, which the next worker now owns.
MARVOK_FOREIGN(pl_abandoned) {
  (void)a0;
  return t_worker != nullptr && t_worker->abandoned;
}

// '$marvok_halt': halt/1 is being refused; noted when the worker called it.
MARVOK_FOREIGN(pl_halt) {
  (void)a0;
  if (Job* job = worker_job()) job->halted = true;
  return TRUE;
}

// '$marvok_halted': true once after halt/1 was refused on the worker.
MARVOK_FOREIGN(pl_halted) {
  (void)a0;
  Job* job = worker_job();
  if (job == nullptr || !job->halted) return FALSE;
  job->halted = false;
  return TRUE;
}

// '$marvok_cwd'(-Dir): the process's working directory.
MARVOK_FOREIGN(pl_cwd) {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) return FALSE;
  return api().unify_chars(a0, PL_ATOM | REP_UTF8, dir.size(), dir.data());
}

void serve_one(Bridge& b, Job& job);
void take_over(Bridge& b);

// The next request for worker `self`, or null once it has been abandoned.
std::shared_ptr<Job> next_job(Bridge& b, Worker& self) {
  spin_until([&] { return b.queued.load() > 0 || self.abandoned; });
  std::unique_lock<std::mutex> lock(b.mutex);
  b.wake_worker.wait(lock, [&] { return !b.queue.empty() || self.abandoned; });
  if (self.abandoned) return nullptr;
  std::shared_ptr<Job> job = std::move(b.queue.front());
  b.queue.pop_front();
  b.queued = b.queue.size();
  job->worker = &self;
  b.watching = job->limit > 0;
  if (b.watching) b.wake_control.notify_one();
  return job;
}

// '$marvok_serve': a worker's loop; returns once the worker is abandoned
// and its request has ended, which ends its thread.
MARVOK_FOREIGN(pl_serve) {
  (void)a0;
  Bridge& b = *g_serving;
  block_async_signals();
  auto* self = new Worker;  // kept: callers may still point at it
  t_worker = self;
  bool taking_over = false;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    taking_over = b.take_over;
  }
  if (taking_over) take_over(b);
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.take_over = false;
    b.worker = self;
  }
  b.wake_callers.notify_all();
  while (std::shared_ptr<Job> job = next_job(b, *self)) {
    serve_one(b, *job);
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      job->done = true;
      job->finished = true;
      b.watching = false;
    }
    b.wake_callers.notify_all();
  }
  t_worker = nullptr;
  return TRUE;
}

// The status of a load from the bridge's reply.
Status load_status(const Reply& reply) {
  if (reply.tag == "ok") return {};
  if (reply.tag == "missing") return {Code::kNotFound, reply.message};
  return {Code::kLoadError, reply.message};
}

// After a call that ended in an abort: when the goal being asked was
// stopped at its inference bound (see '$marvok_limit_aborted'), answers it
// with kLimit and says whether goals remain to be asked.
bool limit_answered(Job& job, const Reply& r) {
  if (!r.aborted || !job.limit_abort || job.cancel) return false;
  job.limit_abort = false;
  if (job.truths.size() < job.next) job.truths.push_back(Truth::kLimit);
  return job.next < job.goals.size();
}

// Serves a goal list: a goal that aborts is answered with an error (or
// kLimit, see limit_answered) and the batch goes on from the next goal.
void serve_goals(const Api& a, Bridge& b, Job& job) {
  while (job.next < job.goals.size() && !job.cancel) {
    Reply r = call(a, b.run_goals, {{Arg::kInteger, {}, job.limit}}, 0);
    if (r.tag == "true") break;
    if (limit_answered(job, r)) continue;
    if (job.truths.size() < job.next) {
      record_error(job, r.message);
    } else {
      break;
    }
  }
}

// Serves an evaluation: after a goal stopped at its bound by an abort,
// the program's goals go on (resume/1) from the next one.
void serve_evaluation(const Api& a, Bridge& b, Job& job) {
  Reply r = call(a, b.evaluate,
                 {{Arg::kAtom, job.key},
                  {Arg::kInteger, {}, job.limit},
                  {Arg::kAtom, job.program.background_name},
                  {Arg::kInteger, {}, job.theory_lines}},
                 0);
  while (limit_answered(job, r)) r = call(a, b.resume, {{Arg::kInteger, {}, job.limit}}, 0);
  if (!t_worker->abandoned) job.env.restore();
  if (r.tag != "true" && !(job.cancel && r.aborted)) {
    if (!job.loaded) {
      job.loaded = true;
      job.status = {Code::kLoadError, r.message};
    } else if (job.truths.size() < job.next) {
      record_error(job, r.message);
    }
  }
}

// Serves one request on the worker.
void serve_one(Bridge& b, Job& job) {
  const Api& a = api();
  t_job = &job;
  job.cancellable = job.kind != Kind::kEvaluate;
  switch (job.kind) {
    case Kind::kConsult:
      job.status = load_status(call(a, b.consult_file, {{Arg::kAtom, job.file}}));
      break;
    case Kind::kConsultText:
      job.status = load_status(call(a, b.consult_text, {{Arg::kAtom, job.file}}));
      break;
    case Kind::kGoals:
      serve_goals(a, b, job);
      break;
    case Kind::kEvaluate:
      serve_evaluation(a, b, job);
      break;
  }
  t_job = nullptr;
}

// On a new worker: undoes what the request of the abandoned one changed,
// as far as it can be undone while that request still runs.
void take_over(Bridge& b) {
  bool evaluation = false;
  Environment env;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    evaluation = b.take_over_evaluation;
    env = b.take_over_env;
  }
  call(api(), b.take_over_from, {{Arg::kAtom, evaluation ? "true" : "false"}}, 0);
  env.restore();
}

// ------------------------------------------------------------ start

// Defines the foreign predicates '$marvok_*' in module marvok_bridge.
bool register_foreign(const Api& api) {
  struct Def {
    const char* name;
    int arity;
    foreign_t (*function)(term_t, int, control_t);
  };
  static const Def defs[] = {
      {"$marvok_serve", 0, pl_serve},
      {"$marvok_next", 2, pl_next},
      {"$marvok_put", 1, pl_put},
      {"$marvok_fail", 1, pl_fail},
      {"$marvok_fast", 1, pl_fast},
      {"$marvok_text", 2, pl_text},
      {"$marvok_loaded", 2, pl_loaded},
      {"$marvok_phase", 1, pl_phase},
      {"$marvok_abort_wanted", 1, pl_abort_wanted},
      {"$marvok_halt", 0, pl_halt},
      {"$marvok_halted", 0, pl_halted},
      {"$marvok_cwd", 1, pl_cwd},
      {"$marvok_facts_only", 0, pl_facts_only},
      {"$marvok_watch", 1, pl_watch},
      {"$marvok_abandoned", 0, pl_abandoned},
  };
  for (const Def& d : defs) {
    if (!api.register_foreign_in_module("marvok_bridge", d.name, d.arity,
                                        reinterpret_cast<pl_function_t>(d.function),
                                        PL_FA_VARARGS)) {
      return false;
    }
  }
  return true;
}

// PL_initialise with Prolog's signal handling on, which its C-stack guard
// needs; every handler it installs except SIGSEGV's is then given back to
// the host, and SIGSEGV is routed (see route_segv).
bool initialise(const Library& lib) {
  const Api& api = lib.api;
  // Leave GMP's allocation functions alone: other extension modules in the
  // same interpreter may use GMP too.
  api.action(PL_GMP_SET_ALLOC_FUNCTIONS, 0);
  // Prolog keeps argv, so it lives as long as the process. No alert
  // signal (SIGUSR2), no banner, no terminal control, no packs or init
  // file of the user. An unknown flag would make libswipl exit, so only
  // flags that SWI-Prolog 9 accepts go here.
  static std::string home_flag = "--home=" + lib.home;
  static char* argv[] = {const_cast<char*>("marvok"),
                         home_flag.data(),
                         const_cast<char*>("--sigalert=0"),
                         const_cast<char*>("--no-tty"),
                         const_cast<char*>("--quiet"),
                         const_cast<char*>("--no-packs"),
                         const_cast<char*>("-f"),
                         const_cast<char*>("none"),
                         nullptr};
  constexpr int argc = sizeof argv / sizeof argv[0] - 1;
  static struct sigaction saved[NSIG];
  static bool have[NSIG];
  for (int s = 1; s < NSIG; ++s) have[s] = sigaction(s, nullptr, &saved[s]) == 0;
  const bool ok = api.initialise(argc, argv);
  for (int s = 1; s < NSIG; ++s) {
    if (have[s] && s != SIGSEGV && s != SIGKILL && s != SIGSTOP) sigaction(s, &saved[s], nullptr);
  }
  if (ok && have[SIGSEGV]) route_segv_from(saved[SIGSEGV]);
  return ok;
}

// Starts (or joins) Prolog on the control thread, loads the bridge and
// starts the worker.
Status boot(Bridge& b) {
  const Library& lib = library();
  if (!lib.problem.empty()) return {Code::kUnavailable, lib.problem};
  const Api& api = lib.api;
  block_async_signals();
  if (!api.is_initialised(nullptr, nullptr)) {
    if (!initialise(lib)) return fail_start("PL_initialise failed (home " + lib.home + ")");
    block_async_signals();
  } else if (api.thread_self() < 0 && api.thread_attach_engine(nullptr) < 0) {
    return fail_start("no Prolog engine for the bridge's thread");
  }
  if (!run_text_goal(api, "current_predicate(marvok_bridge:evaluate/4)").empty()) {
    std::string problem =
        run_text_goal(api, "setup_call_cleanup(open_string(" + prolog_string_literal(kBridge) +
                               ", S), load_files(marvok_bridge, [stream(S), silent(true)]), "
                               "close(S))");
    if (!problem.empty()) return fail_start("loading the bridge: " + problem);
    if (!register_foreign(api)) return fail_start("registering the bridge's foreign predicates");
  }
  if (g_atoms.true_ == 0) {
    Atoms atoms;
    atoms.true_ = api.new_atom("true");
    atoms.false_ = api.new_atom("false");
    atoms.limit = api.new_atom("limit");
    atoms.term = api.new_atom("term");
    atoms.text = api.new_atom("text");
    atoms.theory = api.new_atom("theory");
    atoms.background = api.new_atom("background");
    atoms.program = api.new_atom("program");
    atoms.ok = api.new_atom("ok");
    atoms.cancellable = api.new_atom("cancellable");
    g_atoms = atoms;
  }
  b.consult_file = api.predicate("consult_file", 3, "marvok_bridge");
  b.consult_text = api.predicate("consult_text", 3, "marvok_bridge");
  b.run_goals = api.predicate("run_goals", 1, "marvok_bridge");
  b.evaluate = api.predicate("evaluate", 4, "marvok_bridge");
  b.signal_worker = api.predicate("signal_worker", 1, "marvok_bridge");
  b.start_worker = api.predicate("start_worker", 1, "marvok_bridge");
  b.resume = api.predicate("resume", 1, "marvok_bridge");
  b.watch_worker = api.predicate("watch_worker", 0, "marvok_bridge");
  b.take_over_from = api.predicate("take_over", 1, "marvok_bridge");
  g_serving = &b;
  Reply r = call(api, b.start_worker, {{Arg::kInteger, {}, int64_t{kWorkerCStack}}}, 0);
  if (r.tag != "true") return fail_start("starting the bridge's Prolog thread: " + r.message);
  std::unique_lock<std::mutex> lock(b.mutex);
  b.wake_callers.wait(lock, [&] { return b.worker != nullptr; });
  return {};
}

// The control thread: starts everything, then relays interruptions to the
// worker (thread_signal/2 needs a Prolog engine, which callers lack).
void* control_main(void* arg) {
  Bridge& b = *static_cast<Bridge*>(arg);
  Status status = boot(b);
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.status = status;
    b.started = true;
  }
  b.wake_callers.notify_all();
  if (!status.ok()) return nullptr;
  const Api& api = library().api;
  for (;;) {
    uint64_t id = 0;
    bool spawn = false;
    {
      std::unique_lock<std::mutex> lock(b.mutex);
      auto ready = [&] { return !b.interrupts.empty() || b.spawn; };
      if (b.watching) {
        b.wake_control.wait_for(lock, kWatchEvery, ready);
      } else {
        b.wake_control.wait(lock, [&] { return ready() || b.watching; });
      }
      spawn = b.spawn;
      b.spawn = false;
      if (!spawn && !b.interrupts.empty()) {
        id = b.interrupts.front();
        b.interrupts.pop_front();
      }
    }
    if (id == 0 && !spawn) {
      call(api, b.watch_worker, {}, 0);
    } else if (spawn) {
      call(api, b.start_worker, {{Arg::kInteger, {}, int64_t{kWorkerCStack}}}, 0);
    } else {
      call(api, b.signal_worker, {{Arg::kInteger, {}, static_cast<int64_t>(id)}}, 0);
    }
  }
}

// A forked child has none of the parent's threads: it starts a bridge of
// its own on first use.
void forked_child() {
  g_start = new std::mutex;
  t_job = nullptr;
  t_worker = nullptr;
}

// This process's bridge, started on first use.
Bridge* bridge() {
  static const bool hooked = pthread_atfork(nullptr, nullptr, forked_child) == 0;
  (void)hooked;
  std::lock_guard<std::mutex> lock(*g_start);
  if (g_bridge != nullptr && g_bridge->pid == getpid()) return g_bridge;
  auto* b = new Bridge;
  b->pid = getpid();
  pthread_attr_t attr;
  pthread_t thread;
  bool made = pthread_attr_init(&attr) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, control_main, b) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    b->status = fail_start("could not create the bridge's thread");
    b->started = true;
  }
  std::unique_lock<std::mutex> wait(b->mutex);
  b->wake_callers.wait(wait, [&] { return b->started; });
  g_bridge = b;
  return b;
}

// Gives up the worker serving `job`, which did not stop when asked to
// (Bridge::mutex held): the control thread starts a new one, which
// serves the queue from now on.
void abandon(Bridge& b, Job& job) {
  Worker* worker = job.worker;
  if (worker == nullptr || worker != b.worker || worker->abandoned) return;
  worker->abandoned = true;
  b.worker = nullptr;
  b.take_over = true;
  b.take_over_evaluation = job.kind == Kind::kEvaluate;
  b.take_over_env = job.env;
  b.spawn = true;
  b.wake_control.notify_one();
  b.wake_worker.notify_all();
}

// Queues `job` and waits until the worker has served it, calling
// interrupt::poll() every kPoll. When that throws, the request is aborted
// (or dropped from the queue) and the exception is thrown on once the
// request has ended, or after kAbortGrace if Prolog does not stop.
void perform(const std::shared_ptr<Job>& job) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  Bridge* b = bridge();
  if (!b->status.ok()) {
    job->status = b->status;
    job->unavailable = true;
    return;
  }
  keep_segv_routed();
  std::unique_lock<std::mutex> lock(b->mutex);
  job->id = ++b->last_id;
  b->queue.push_back(job);
  b->queued = b->queue.size();
  b->wake_worker.notify_one();
  lock.unlock();
  spin_until([&] { return job->finished.load(); });
  lock.lock();
  const bool polled = interrupt::current() != nullptr;
  std::exception_ptr stop;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (!job->done) {
    if (stop) {
      if (b->wake_callers.wait_until(lock, deadline) == std::cv_status::timeout) {
        abandon(*b, *job);
        break;
      }
      continue;
    }
    if (!polled) {
      b->wake_callers.wait(lock);
      continue;
    }
    b->wake_callers.wait_for(lock, kPoll);
    if (job->done) break;
    lock.unlock();
    try {
      interrupt::poll();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it go
    } catch (...) {
      stop = std::current_exception();
    }
    lock.lock();
    if (!stop) continue;
    job->cancel = true;
    auto queued = std::find(b->queue.begin(), b->queue.end(), job);
    if (queued != b->queue.end()) {
      b->queue.erase(queued);
      b->queued = b->queue.size();
      break;
    }
    b->interrupts.push_back(job->id);
    b->wake_control.notify_one();
    deadline = std::chrono::steady_clock::now() + kAbortGrace;
  }
  if (stop) std::rethrow_exception(stop);
}

// What identifies a background: a 128-bit hash of its bytes and their number.
std::string key_of(const std::string& bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx%016llx:%zu", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64), bytes.size());
  return buf;
}

}  // namespace

std::string library_problem() { return library().problem; }

Status start() { return bridge()->status; }

Status consult(const std::string& file) {
  // Prolog keeps its own idea of the working directory, which does not
  // follow chdir() calls made by the host; resolve here instead.
  std::error_code ec;
  std::filesystem::path path = file;
  if (!file.empty() && path.is_relative()) {
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute;
  }
  auto job = std::make_shared<Job>();
  job->kind = Kind::kConsult;
  job->file = path.string();
  perform(job);
  return job->status;
}

Status consult_text(const std::string& source_id, const std::string& text) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kConsultText;
  job->file = source_id;
  job->text = text;
  perform(job);
  return job->status;
}

Outcome query_once(const std::string& goal, long inference_limit) {
  return query_each({goal}, inference_limit).front();
}

std::vector<Outcome> query_each(std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kGoals;
  job->goals = std::move(goals);
  job->limit = inference_limit > 0 ? inference_limit : 0;
  perform(job);
  std::vector<Outcome> outcomes;
  outcomes.reserve(job->goals.size());
  size_t error = 0;
  for (size_t i = 0; i < job->goals.size(); ++i) {
    if (job->unavailable) {
      outcomes.push_back({Truth::kError, job->status.message});
    } else if (i >= job->truths.size()) {
      outcomes.push_back({Truth::kError, kBrokenText});
    } else if (job->truths[i] == Truth::kError) {
      outcomes.push_back({Truth::kError, job->errors[error++].second});
    } else {
      outcomes.push_back({job->truths[i], {}});
    }
  }
  return outcomes;
}

Answers evaluate(Program program, std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kEvaluate;
  job->key = key_of(program.background);
  job->theory_lines = std::count(program.theory.begin(), program.theory.end(), '\n');
  job->program = std::move(program);
  job->goals = std::move(goals);
  job->limit = inference_limit > 0 ? inference_limit : 0;
  job->env.take();
  perform(job);
  Answers answers;
  if (job->unavailable) {
    answers.load = job->status;
    return answers;
  }
  answers.load = job->loaded ? job->status : Status{Code::kLoadError, kBrokenText};
  if (!answers.load.ok()) return answers;
  answers.truths = std::move(job->truths);
  auto raised = std::find(answers.truths.begin(), answers.truths.end(), Truth::kError);
  if (raised != answers.truths.end()) {
    answers.truths.erase(raised, answers.truths.end());
    answers.raised = true;
    answers.error = job->errors.empty() ? kBrokenText : job->errors.front().second;
  } else if (answers.truths.size() < job->goals.size()) {
    answers.raised = true;
    answers.error = kBrokenText;
  }
  return answers;
}

}  // namespace marvok::prolog
