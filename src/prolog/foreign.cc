// The foreign predicates '$marvok_*' through which the bridge's Prolog
// meets the request its worker serves (t_role.job).
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/unordered/unordered_flat_map.hpp>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "prolog/calls.h"
#include "prolog/goal_text.h"
#include "prolog/requests.h"

namespace marvok::prolog {
namespace {

// Atoms the foreign predicates compare with, made once at start.
struct Atoms {
  atom_t true_ = 0, false_ = 0, limit = 0, term = 0, check = 0, text = 0, theory = 0,
         background = 0, program = 0, ok = 0, cancellable = 0, halt = 0, thread_exit = 0,
         changed = 0, background_name = 0, theory_lines = 0, begin = 0;
};
Atoms g_atoms;

// Makes g_atoms (once: atoms live as long as Prolog).
void make_atoms(const Api& api) {
  if (g_atoms.true_ != 0) return;
  Atoms atoms;
  atoms.true_ = api.new_atom("true");
  atoms.false_ = api.new_atom("false");
  atoms.limit = api.new_atom("limit");
  atoms.term = api.new_atom("term");
  atoms.check = api.new_atom("check");
  atoms.text = api.new_atom("text");
  atoms.theory = api.new_atom("theory");
  atoms.background = api.new_atom("background");
  atoms.program = api.new_atom("program");
  atoms.ok = api.new_atom("ok");
  atoms.cancellable = api.new_atom("cancellable");
  atoms.halt = api.new_atom("halt");
  atoms.thread_exit = api.new_atom("thread_exit");
  atoms.changed = api.new_atom("changed");
  atoms.background_name = api.new_atom("background_name");
  atoms.theory_lines = api.new_atom("theory_lines");
  atoms.begin = api.new_atom("begin");
  g_atoms = atoms;
}

// The functor name/arity, looked up once per worker (functors live as long
// as Prolog).
functor_t functor_of(const Api& api, std::string_view name, size_t arity) {
  thread_local auto* functors = new boost::unordered_flat_map<std::string, functor_t>;
  std::string key(name);
  key += '/';
  key += std::to_string(arity);
  auto [it, fresh] = functors->try_emplace(std::move(key), 0);
  if (fresh) it->second = api.new_functor_sz(api.new_atom_nchars(name.size(), name.data()), arity);
  return it->second;
}

// Puts argument `arg` into `t`; `vars` and `count` are the variables put so
// far, by name.
bool put_argument(const Api& api, const GoalArg& arg, term_t t,
                  std::pair<std::string_view, term_t>* vars, size_t* count) {
  switch (arg.kind) {
    case GoalArg::kAtom:
      return api.put_atom_nchars(t, arg.text.size(), arg.text.data());
    case GoalArg::kInteger:
      return api.put_int64(t, arg.value);
    case GoalArg::kAnonymous:
      return api.put_variable(t);
    case GoalArg::kVariable:
      break;
  }
  for (size_t i = 0; i < *count; ++i)
    if (vars[i].first == arg.text) return api.put_term(t, vars[i].second);
  vars[(*count)++] = {arg.text, t};
  return api.put_variable(t);
}

// Builds the goal of `text` into `out` when it is a flat goal (see
// read_flat_goal), its name and arity in `*name` and `*arity` (when not null); false
// (nothing built) for any other text.
bool build_goal(const Api& api, std::string_view text, term_t out, std::string_view* name,
                size_t* arity) {
  FlatGoal goal;
  if (!read_flat_goal(text, &goal)) return false;
  if (name != nullptr) *name = goal.name;
  if (arity != nullptr) *arity = goal.arity;
  if (goal.arity == 0) return api.put_atom_nchars(out, goal.name.size(), goal.name.data());
  term_t argv = api.new_term_refs(static_cast<int>(goal.arity));
  if (argv == 0) return false;
  std::pair<std::string_view, term_t> vars[kMaxGoalArgs];
  size_t nvars = 0;
  for (size_t i = 0; i < goal.arity; ++i) {
    if (!put_argument(api, goal.args[i], argv + static_cast<term_t>(i), vars, &nvars)) return false;
  }
  return api.cons_functor_v(out, functor_of(api, goal.name, goal.arity), argv);
}

#define MARVOK_FOREIGN(name) foreign_t name(term_t a0, int /*arity*/, control_t /*context*/)

// The text of an atom, string or code list argument.
std::string string_arg(const Api& api, term_t t) {
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
  std::string s = text_of(api, t, CVT_ATOM | CVT_STRING | CVT_LIST);
  api.release_string_buffers_from_mark(mark);
  return s;
}

// '$marvok_next'(-Kind, -Goal): the next goal, as term (check: a term
// whose predicate differs from the last one checked, or the first after
// '$marvok_recheck', while the request had not touched the world) or as
// text.
MARVOK_FOREIGN(pl_next) {
  Job* job = t_role.job;
  if (job == nullptr || job->next >= job->goals.size() || job->cancel) return FALSE;
  const std::string& goal = job->goals[job->next++];
  const Api& a = api();
  if (job->fast) {
    term_t built = a.new_term_ref();
    std::string_view name;
    size_t arity = 0;
    if (built != 0 && build_goal(a, goal, built, &name, &arity)) {
      atom_t kind = g_atoms.term;
      if (!job->touched && (arity != job->checked_arity || name != job->checked_name)) {
        kind = g_atoms.check;
        job->checked_name = name;
        job->checked_arity = arity;
      }
      return a.unify_atom(a0, kind) && a.unify(a0 + 1, built);
    }
  }
  return a.unify_atom(a0, g_atoms.text) &&
         a.unify_chars(a0 + 1, PL_STRING | REP_UTF8, goal.size(), goal.data());
}

// '$marvok_put'(+Truth): the answer of the goal last handed out; fails
// when no more goals are to be asked.
MARVOK_FOREIGN(pl_put) {
  Job* job = t_role.job;
  if (job == nullptr) return FALSE;
  if (const char* refused = job->refused) {
    job->refused = nullptr;
    return record_error(*job, refused);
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
  Job* job = t_role.job;
  if (job == nullptr) return FALSE;
  job->refused = nullptr;
  return record_error(*job, string_arg(api(), a0));
}

// '$marvok_fast'(+Bool): whether goals may be built without the reader.
MARVOK_FOREIGN(pl_fast) {
  Job* job = t_role.job;
  atom_t value = 0;
  if (job == nullptr || !api().get_atom(a0, &value)) return FALSE;
  job->fast = value == g_atoms.true_;
  return TRUE;
}

// The text of `job` that the atom `which` names: theory, background,
// program (the two joined) or, for any other atom, the request's text.
const std::string& request_text(Job& job, atom_t which) {
  if (which == g_atoms.theory) return job.program.theory;
  if (which == g_atoms.background) return job.program.background;
  if (which == g_atoms.program) {
    if (job.whole.empty()) job.whole = job.program.theory + job.program.background;
    return job.whole;
  }
  return job.text;
}

// '$marvok_text'(+Which, -String): a text of the request.
MARVOK_FOREIGN(pl_text) {
  Job* job = t_role.job;
  atom_t which = 0;
  if (job == nullptr || !api().get_atom(a0, &which)) return FALSE;
  const std::string& text = request_text(*job, which);
  return api().unify_chars(a0 + 1, PL_STRING | REP_UTF8, text.size(), text.data());
}

// '$marvok_open'(+Which, -Stream): an input stream over the bytes of a text
// of the request, read as UTF-8 as a source file is; an encoding/1
// directive read from it changes how the rest is read, as in a file. The
// request outlives the stream, which the caller closes.
MARVOK_FOREIGN(pl_open) {
  Job* job = t_role.job;
  const Api& a = api();
  atom_t which = 0;
  if (job == nullptr || !a.get_atom(a0, &which)) return FALSE;
  const std::string& text = request_text(*job, which);
  IOSTREAM* in = a.open_string_stream(nullptr, const_cast<char*>(text.data()), text.size(), "r");
  if (in == nullptr) return FALSE;
  if (a.set_encoding(in, ENC_UTF8, nullptr) != 0 || !a.unify_stream(a0 + 1, in)) {
    a.close_stream(in);
    return FALSE;
  }
  return TRUE;
}

// What the request's background is (worked out once).
Facts facts_of(Job& job) {
  if (!job.facts) job.facts = facts_kind(job.program.background);
  return *job.facts;
}

// '$marvok_facts_only': the background is flat facts only (see facts_only).
MARVOK_FOREIGN(pl_facts_only) {
  (void)a0;
  Job* job = t_role.job;
  return job != nullptr && facts_of(*job) != Facts::kOther;
}

// '$marvok_flat_facts': the background is facts that read_flat_goal reads
// each (Facts::kFlat).
MARVOK_FOREIGN(pl_flat_facts) {
  (void)a0;
  Job* job = t_role.job;
  return job != nullptr && facts_of(*job) == Facts::kFlat;
}

// Facts asserted between two checks for signals (an abort, say).
constexpr size_t kFactsBetweenSignals = 4096;

// '$marvok_assert_facts'(+Module): asserts each fact of the request's
// background, flat facts only, into Module with assertz/1's semantics, in
// order, with the terms Prolog's reader reads for them (the caller checks
// that Module reads as the C++ side does: no var_prefix). Fails with
// Prolog's exception pending when a fact cannot be asserted or a signal
// raised (an abort); fails at once, asserting nothing, for a background
// that is not flat facts.
MARVOK_FOREIGN(pl_assert_facts) {
  Job* job = t_role.job;
  const Api& a = api();
  atom_t name = 0;
  if (job == nullptr || !a.get_atom(a0, &name) || facts_of(*job) != Facts::kFlat) return FALSE;
  module_t module = a.new_module(name);
  fid_t frame = module != nullptr ? a.open_foreign_frame() : 0;
  if (frame == 0) return FALSE;
  size_t count = 0;
  const bool ok = each_fact(job->program.background, [&](std::string_view line) {
    const term_t fact = a.new_term_ref();  // made afresh after each rewind
    if (fact == 0 || !build_goal(a, line, fact, nullptr, nullptr) ||
        !a.assert_term(fact, module, PL_ASSERTZ))
      return false;
    a.rewind_foreign_frame(frame);
    return ++count % kFactsBetweenSignals != 0 || a.handle_signals() >= 0;
  });
  a.close_foreign_frame(frame);
  return ok;
}

// '$marvok_cancelled': the caller of the request has stopped it.
MARVOK_FOREIGN(pl_cancelled) {
  (void)a0;
  Job* job = t_role.job;
  return job != nullptr && job->cancel;
}

// '$marvok_loaded'(+Tag, +Text): how the evaluated program loaded.
MARVOK_FOREIGN(pl_loaded) {
  Job* job = t_role.job;
  atom_t tag = 0;
  if (job == nullptr || !api().get_atom(a0, &tag)) return FALSE;
  job->loaded = true;
  job->status = tag == g_atoms.ok ? Status{} : Status{Code::kLoadError, string_arg(api(), a0 + 1)};
  return TRUE;
}

// '$marvok_phase'(+Phase): cancellable, or critical (not to be aborted).
MARVOK_FOREIGN(pl_phase) {
  Job* job = t_role.job;
  atom_t phase = 0;
  if (job == nullptr || !api().get_atom(a0, &phase)) return FALSE;
  job->phase = phase == g_atoms.cancellable ? Phase::kCancellable : Phase::kCritical;
  return TRUE;
}

// '$marvok_abort_wanted'(+Job): the caller of that request wants it to
// stop, and it may be aborted now.
MARVOK_FOREIGN(pl_abort_wanted) {
  Job* job = t_role.job;
  int64_t id = 0;
  if (job == nullptr || !api().get_int64(a0, &id)) return FALSE;
  return abort_now(static_cast<uint64_t>(id), job->id, job->cancel, job->phase);
}

// '$marvok_watch'(+Inferences): called now and then while a request runs,
// with the worker's inference count. True (and the goal then answered
// kLimit) when the bounded call of the goal being asked has run more
// inferences than its bound: the program caught the bound's
// exception itself and runs on unbounded.
MARVOK_FOREIGN(pl_watch) {
  Job* job = t_role.job;
  int64_t count = 0;
  if (job == nullptr || !api().get_int64(a0, &count)) return FALSE;
  const bool may_abort = !job->cancel && job->phase == Phase::kCancellable;
  if (!bound_overrun(job->watch, job->next, job->truths.size(), count, job->limit, may_abort))
    return FALSE;
  job->limit_abort = true;
  return TRUE;
}

// '$marvok_bounded'(+Inferences): the goal handed out last starts its
// bounded call now, with the worker's inference count (see
// '$marvok_watch').
MARVOK_FOREIGN(pl_bounded) {
  Job* job = t_role.job;
  int64_t count = 0;
  if (job == nullptr || !api().get_int64(a0, &count)) return FALSE;
  job->watch = {job->next, count};
  return TRUE;
}

// '$marvok_touch'(+Reason): the request may have changed the state outside
// its program, for Reason (noted as written with writeq/1; the first one
// of the request is kept: see world.pl).
MARVOK_FOREIGN(pl_touch) {
  Job* job = t_role.job;
  if (job == nullptr || job->touched) return TRUE;
  job->touched = true;
  buf_mark_t mark;
  api().mark_string_buffers(&mark);
  job->touched_by = text_of(api(), a0, CVT_WRITEQ);
  api().release_string_buffers_from_mark(mark);
  return TRUE;
}

// '$marvok_touched_by'(-Reason): why the request touched the state outside
// its program; fails when it did not.
MARVOK_FOREIGN(pl_touched_by) {
  Job* job = t_role.job;
  if (job == nullptr || !job->touched) return FALSE;
  const Api& a = api();
  term_t reason = a.new_term_ref();
  return reason != 0 && a.chars_to_term(job->touched_by.c_str(), reason) && a.unify(a0, reason);
}

// '$marvok_request'(+What, -Value): what the request evaluates: its
// background's name (background_name, an atom) or the number of lines of
// its theory (theory_lines); fails outside an evaluation.
MARVOK_FOREIGN(pl_request) {
  Job* job = t_role.job;
  const Api& a = api();
  atom_t what = 0;
  if (job == nullptr || job->kind != Kind::kEvaluate || !a.get_atom(a0, &what)) return FALSE;
  if (what == g_atoms.background_name) {
    const std::string& name = job->program.background_name;
    return a.unify_chars(a0 + 1, PL_ATOM | REP_UTF8, name.size(), name.data());
  }
  if (what == g_atoms.theory_lines) {
    term_t lines = a.new_term_ref();
    return lines != 0 && a.put_int64(lines, job->theory_lines) && a.unify(a0 + 1, lines);
  }
  return FALSE;
}

// '$marvok_environment'(+What): with changed, true when the process
// environment is no longer as the request noted it (Job::env, which a
// take-over carries from the evaluation given up); with restore, sets it
// back.
MARVOK_FOREIGN(pl_environment) {
  atom_t what = 0;
  Job* job = t_role.job;
  if (job == nullptr || !api().get_atom(a0, &what)) return FALSE;
  if (what == g_atoms.changed) return job->env.changed();
  job->env.restore();
  return TRUE;
}

// '$marvok_unrestored'(+Text): parts of the state outside the programs
// that could not be set back (see undo.pl), one per line, for the request
// to report (a take-over's: for the next evaluation to report).
MARVOK_FOREIGN(pl_unrestored) {
  Job* job = t_role.job;
  if (job == nullptr) return TRUE;
  if (!job->unrestored.empty()) job->unrestored += '\n';
  job->unrestored += string_arg(api(), a0);
  return TRUE;
}

// '$marvok_touched': the request may have changed the state outside its
// program; true outside a request.
MARVOK_FOREIGN(pl_touched) {
  (void)a0;
  Job* job = t_role.job;
  return job == nullptr || job->touched;
}

// '$marvok_recheck': the next goal handed out as a term is checked as
// closed code whatever its predicate (see '$marvok_next').
MARVOK_FOREIGN(pl_recheck) {
  (void)a0;
  if (Job* job = t_role.job) {
    job->checked_name.clear();
    job->checked_arity = SIZE_MAX;
  }
  return TRUE;
}

// '$marvok_undo_due'(+StackLimit): an evaluation's undo is due, with the
// stack limit the worker had before it (see finish_undo/1).
MARVOK_FOREIGN(pl_undo_due) {
  Job* job = t_role.job;
  int64_t limit = 0;
  if (job == nullptr || !api().get_int64(a0, &limit)) return FALSE;
  job->undo_due = true;
  job->stack_limit = limit;
  return TRUE;
}

// '$marvok_undo_done': the evaluation's undo ran to its end.
MARVOK_FOREIGN(pl_undo_done) {
  (void)a0;
  if (Job* job = t_role.job) job->undo_due = false;
  return TRUE;
}

// '$marvok_worker_idle': the worker serving the queue has no request to
// serve (read by the collector thread, which empties the modules of
// programs that went only meanwhile; see modules.pl).
MARVOK_FOREIGN(pl_worker_idle) {
  (void)a0;
  const Bridge* b = serving_bridge();
  return b == nullptr || (!b->busy && b->queued == 0);
}

// '$marvok_collecting'(+What): the collector begins (begin) or ends (end)
// emptying a module: a fork waits for it to end (see collecting).
MARVOK_FOREIGN(pl_collecting) {
  atom_t what = 0;
  if (!api().get_atom(a0, &what)) return FALSE;
  collecting(what == g_atoms.begin);
  return TRUE;
}

// '$marvok_trim': gives the memory the C library holds free back to the
// system where it can (glibc's malloc_trim; nothing elsewhere), once it
// holds more than kTrimAbove bytes free. The collector calls it once it
// has freed a program's clauses: freed while the next program was loaded
// beside them, they left the process twice as large as one program for
// good. A small program's few freed blocks are left to malloc: trimming
// holds the allocator's locks while it walks every free page, and an
// evaluation that started meanwhile waited for it (a background that
// loads chr took a quarter longer).
MARVOK_FOREIGN(pl_trim) {
  (void)a0;
#if defined(__GLIBC__)
  constexpr size_t kTrimAbove = size_t{16} << 20;
  if (mallinfo2().fordblks > kTrimAbove) malloc_trim(0);
#endif
  return TRUE;
}

// '$marvok_abandoned': this worker was given up; it must leave the shared
// state alone, which the next worker now owns.
MARVOK_FOREIGN(pl_abandoned) {
  (void)a0;
  return t_role.worker != nullptr && t_role.worker->abandoned;
}

// '$marvok_refuse'(+Call): Call (halt, thread_exit) is being refused; noted
// for the request when the worker called it.
MARVOK_FOREIGN(pl_refuse) {
  atom_t call = 0;
  Job* job = t_role.job;
  if (job == nullptr || !api().get_atom(a0, &call)) return TRUE;
  if (call == g_atoms.halt) job->refused = kHaltText;
  if (call == g_atoms.thread_exit) job->refused = kExitText;
  return TRUE;
}

// '$marvok_refused'(-Text): true once after a call was refused on the
// worker, with what the refusal reports.
MARVOK_FOREIGN(pl_refused) {
  Job* job = t_role.job;
  if (job == nullptr || job->refused == nullptr) return FALSE;
  const char* text = job->refused;
  job->refused = nullptr;
  return api().unify_chars(a0, PL_STRING | REP_UTF8, static_cast<size_t>(-1), text);
}

// '$marvok_bridge_thread': this thread is one of the bridge's own, a worker
// (serving or abandoned) or the control thread.
MARVOK_FOREIGN(pl_bridge_thread) {
  (void)a0;
  return t_role.worker != nullptr || t_role.control;
}

// The error of a call of '$marvok_undo_lock' that is not the bridge's undo.
constexpr const char* kUndoLockRefused =
    "error(permission_error(lock, undo_lock, marvok_bridge), "
    "context(marvok_bridge:'$marvok_undo_lock'/0, "
    "'only the bridge\\'s own undo takes it'))";

// '$marvok_undo_lock': takes Bridge::undo for this worker, answering Prolog
// signals while it waits (see take_undo). Only the bridge's undo takes it:
// on a worker serving a take-over, or a request once it is critical
// (end_evaluation/1); refused in any other thread, and while a request
// runs the program's code, so that no program holds it, even one Ctrl-C
// gives up while it blocks: every later undo would wait for it.
MARVOK_FOREIGN(pl_undo_lock) {
  (void)a0;
  if (t_role.worker == nullptr || t_role.job == nullptr || t_role.job->phase != Phase::kCritical) {
    const Api& a = api();
    term_t error = a.new_term_ref();
    if (error != 0 && a.chars_to_term(kUndoLockRefused, error)) return a.raise_exception(error);
    return FALSE;
  }
  return take_undo();
}

// '$marvok_undo_unlock': gives back Bridge::undo if this thread holds it.
MARVOK_FOREIGN(pl_undo_unlock) {
  (void)a0;
  give_undo();
  return TRUE;
}

// '$marvok_cwd'(-Dir): the process's working directory.
MARVOK_FOREIGN(pl_cwd) {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) return FALSE;
  return api().unify_chars(a0, PL_ATOM | REP_UTF8, dir.size(), dir.data());
}

}  // namespace

bool record_error(Job& job, std::string message) {
  job.errors.push_back(std::move(message));
  job.truths.push_back(Truth::kError);
  return job.kind == Kind::kGoals;  // only a goal list asks on after an error
}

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
      {"$marvok_open", 2, pl_open},
      {"$marvok_loaded", 2, pl_loaded},
      {"$marvok_phase", 1, pl_phase},
      {"$marvok_abort_wanted", 1, pl_abort_wanted},
      {"$marvok_refuse", 1, pl_refuse},
      {"$marvok_refused", 1, pl_refused},
      {"$marvok_bridge_thread", 0, pl_bridge_thread},
      {"$marvok_undo_lock", 0, pl_undo_lock},
      {"$marvok_undo_unlock", 0, pl_undo_unlock},
      {"$marvok_cwd", 1, pl_cwd},
      {"$marvok_facts_only", 0, pl_facts_only},
      {"$marvok_flat_facts", 0, pl_flat_facts},
      {"$marvok_assert_facts", 1, pl_assert_facts},
      {"$marvok_cancelled", 0, pl_cancelled},
      {"$marvok_watch", 1, pl_watch},
      {"$marvok_bounded", 1, pl_bounded},
      {"$marvok_abandoned", 0, pl_abandoned},
      {"$marvok_worker_idle", 0, pl_worker_idle},
      {"$marvok_trim", 0, pl_trim},
      {"$marvok_collecting", 1, pl_collecting},
      {"$marvok_undo_due", 1, pl_undo_due},
      {"$marvok_undo_done", 0, pl_undo_done},
      {"$marvok_touch", 1, pl_touch},
      {"$marvok_touched_by", 1, pl_touched_by},
      {"$marvok_request", 2, pl_request},
      {"$marvok_touched", 0, pl_touched},
      {"$marvok_unrestored", 1, pl_unrestored},
      {"$marvok_environment", 1, pl_environment},
      {"$marvok_recheck", 0, pl_recheck},
  };
  make_atoms(api);
  for (const Def& d : defs) {
    if (!api.register_foreign_in_module("marvok_bridge", d.name, d.arity,
                                        reinterpret_cast<pl_function_t>(d.function),
                                        PL_FA_VARARGS)) {
      return false;
    }
  }
  return true;
}

}  // namespace marvok::prolog
