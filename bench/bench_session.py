"""A long session with the Prolog bridge: memory and time over many
evaluations in one process, as a notebook makes them when it edits its
background, compares two problems or sweeps settings.

    python bench/bench_session.py [--only family|switch|edit|leave]
                                  [--evaluations 10000] [--switches 20] [--edits 8]
                                  [--clauses 200000] [--kinds facts rules directive]
                                  [--leaves 7] [--middle 30000] [--pause 0]

Every sequence runs in a fresh process:
- family: the family problem of data/ (its background, positives and
  negatives), --evaluations evaluations of two theories in turn on each of
  four paths: kept (the background kept, both theories define the same
  predicates), fresh (one theory drops a predicate of the other: the
  background is loaded afresh whenever it does, every other evaluation),
  whole (the background behind a directive, `:- dynamic seen/1.`: theory
  and background loaded whole each time) and tabled (the same behind
  `:- table parent/2.`, whose module is emptied and reused as any other). Resident memory after
  the first evaluation, after the first thousand and at the end, the
  growth after the first thousand, and the mean time of an evaluation in
  the first and in the last thousand.
- switch: a background of --clauses clauses and a small one in turn,
  --switches times (a switch: one evaluation against each), for each of
  --kinds: facts (loaded by the native fact loader), rules (a rule among
  the facts: consulted) and directive (behind a directive: loaded whole).
  Resident memory after the first evaluation (one such background) and
  after the last, and the time of the first and of the last switch.
- edit: the same large background with one fact edited before each of
  --edits evaluations, for each of --kinds.
- leave: what leaving a large background costs the next evaluation:
  --leaves rounds of four evaluations, of --clauses facts, then --middle
  facts (timed: right after the large one), then one fact, then --middle
  facts again (timed: right after the small one); the median of each
  timed kind and their ratio, and the resident memory at the end (with
  the collector done: the memory of the large backgrounds' clauses given
  back). With --pause S the caller waits S seconds before each timed
  evaluation, as a notebook's user does between two cells: the collector
  empties the module of the background left meanwhile.

Each sequence also prints Prolog's own counts, read in the bridge's worker
(janus.query_once writing them to a file): clauses, predicates, modules
and source-file records ('$time_source_file'/3). The goals beside the
figures are what a long session should keep to; nothing is asserted."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAMILY = os.path.join(HERE, "..", "data", "family")

# The two theories of each family path: kept defines grandparent/2 in
# both; fresh and whole define link/2 in the first only.
THEORIES = {
    "kept": (["grandparent(A,B):-parent(A,C),parent(C,B)"],
             ["grandparent(A,B):-parent(C,B),parent(A,C)"]),
    "fresh": (["grandparent(A,B):-parent(A,C),link(C,B)", "link(A,B):-parent(A,B)"],
              ["grandparent(A,B):-parent(A,C),parent(C,B)"]),
}
THEORIES["whole"] = THEORIES["fresh"]
THEORIES["tabled"] = THEORIES["fresh"]

# The directive a background starts with on each family path.
HEADS = {"whole": ":- dynamic seen/1.\n", "tabled": ":- table parent/2.\n"}

# The goals of a long session.
GROWTH_GOAL_MB = 5.0  # growth after the first thousand evaluations
SLOWDOWN_GOAL = 1.3  # last thousand against the first
BACKGROUND_GOAL = 1.5  # the end against one large background
LEAVE_GOAL = 1.5  # right after a large background against right after a small one
LEAVE_RSS_GOAL_MB = 120  # resident memory after seven such rounds


def rss_mb():
    """The resident memory of this process, in MB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def settled(janus):
    """Waits until the bridge's collector has emptied the modules of the
    programs that went (their memory given back: twice, the second time in
    a query that started after the first); a build without one collects as
    it goes."""
    for _ in range(2):
        janus.query_once("catch(marvok_bridge:collector_idle, _, true)")


def prolog_counts(janus):
    """Prolog's clause, predicate and module counts and its source-file
    records, as a string, once the collector is done: query_once answers
    only truth, so the worker writes them to a file."""
    settled(janus)
    fd, path = tempfile.mkstemp(suffix=".txt")
    os.close(fd)
    try:
        atom = "'%s'" % path.replace("\\", "\\\\").replace("'", "\\'")
        janus.query_once(
            "statistics(clauses, C), statistics(predicates, P), statistics(modules, M), "
            "findall(F, system:'$time_source_file'(F, _, _), Fs), length(Fs, S), "
            "setup_call_cleanup(open(%s, write, Out), "
            "format(Out, 'clauses ~D, predicates ~D, modules ~D, source files ~D', "
            "[C, P, M, S]), close(Out))" % atom)
        with open(path) as f:
            return f.read()
    finally:
        os.unlink(path)


def read_lines(path):
    """The lines of the file at path that are not blank."""
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def verdict(value, goal):
    """Whether a figure meets its goal (at most goal)."""
    return "meets" if value <= goal else "misses"


def part_family(path, evaluations):
    """One family path: evaluations of its two theories in turn."""
    import Marvok as M
    block = min(1000, max(1, evaluations // 2))
    pos = read_lines(os.path.join(FAMILY, "pos_example.f"))
    neg = read_lines(os.path.join(FAMILY, "neg_example.n"))
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        with open(os.path.join(FAMILY, "BK.pl")) as f:
            background = f.read()
        with open("BK.pl", "w") as f:
            f.write(HEADS.get(path, "") + background)
        theories = THEORIES[path]
        times = []
        rss = {}
        counts = {}
        for i in range(evaluations):
            t = time.perf_counter()
            M.evaluate_theory_prolog(theories[i % 2], "BK.pl", pos, neg, True)
            times.append(time.perf_counter() - t)
            if i == 0:
                rss["first"] = rss_mb()
            if i == block - 1:
                rss["block"] = rss_mb()
                counts["block"] = prolog_counts(M.janus)
        rss["end"] = rss_mb()
        counts["end"] = prolog_counts(M.janus)
        plain = swipl_tabled(os.path.abspath("BK.pl"), evaluations, block) \
            if path == "tabled" else None
    first = sum(times[:block]) / block * 1e3
    last = sum(times[-block:]) / block * 1e3
    growth = rss["end"] - rss["block"]
    print("%s: %d evaluations; resident memory after the first %.1f MB, after %d %.1f MB, "
          "at the end %.1f MB" % (path, evaluations, rss["first"], block, rss["block"],
                                  rss["end"]))
    print("  growth after the first %d: %+.1f MB (%.2f KB an evaluation); goal at most "
          "%.0f MB: %s" % (block, growth, growth * 1024 / max(1, evaluations - block),
                           GROWTH_GOAL_MB, verdict(growth, GROWTH_GOAL_MB)))
    print("  time of an evaluation: first %d %.3f ms, last %d %.3f ms (x%.2f); goal at most "
          "x%.1f: %s" % (block, first, block, last, last / first, SLOWDOWN_GOAL,
                         verdict(last / first, SLOWDOWN_GOAL)))
    if plain is not None:
        print("  plain swipl, the same background loaded into one module and unloaded %d "
              "times (its tables abolished, its wrapper taken off): growth after the first %d "
              "%+.1f MB (%.2f KB a load)" % (evaluations, block, plain,
                                             plain * 1024 / max(1, evaluations - block)))
    print("  Prolog after %d: %s" % (block, counts["block"]))
    print("  Prolog at the end: %s" % counts["end"])


# Plain swipl's own cost of the tabled path: the same background loaded
# into one module and unloaded again, its tables abolished and its
# wrapper taken off, Runs times; prints the resident memory (KB) after
# Block loads and at the end, with the erased clauses collected.
SWIPL_TABLED = r"""
:- initialization(main, main).
main :-
    current_prolog_flag(argv, [File, Runs0, Block0]),
    atom_number(Runs0, Runs),
    atom_number(Block0, Block),
    forall(between(1, Runs, I),
           ( load_files(plain:File, [silent(true)]),
             forall(plain:parent(_, _), true),
             '$unload_file'(File),
             abolish_module_tables(plain),
             forall(( '$wrapped_predicate'(plain:parent(_, _), Ws), memberchk(W-_, Ws) ),
                    unwrap_predicate(plain:parent/2, W)),
             (   memberchk(I, [Block, Runs])
             ->  garbage_collect_clauses,
                 trim_heap,
                 rss_kb(K),
                 format("~d~n", [K])
             ;   true
             ) )).
rss_kb(K) :-
    setup_call_cleanup(open('/proc/self/statm', read, S),
                       read_pending_codes(S, Codes, []), close(S)),
    split_string(Codes, " ", "", [_, Pages|_]),
    number_string(N, Pages),
    K is N * 4.
"""


def swipl_tabled(path, evaluations, block):
    """Plain swipl's resident-memory growth (MB) after `block` of
    `evaluations` loads of the tabled background at `path` into one
    module; None without swipl."""
    swipl = shutil.which("swipl")
    if swipl is None:
        return None
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "tabled.pl")
        with open(script, "w") as f:
            f.write(SWIPL_TABLED)
        out = subprocess.run([swipl, "-q", script, "--", path, str(evaluations), str(block)],
                             capture_output=True, text=True, check=True).stdout.split()
    return (int(out[1]) - int(out[0])) / 1024


def large_background(kind, clauses, edit=None):
    """The text of a background of `clauses` clauses of the kind given;
    `edit` renames the fact of that number."""
    head = {"facts": "", "rules": "q(X) :- p(X).\n", "directive": ":- dynamic seen/1.\n"}[kind]
    facts = ["p(c%d).\n" % i for i in range(clauses)]
    if edit is not None:
        facts[edit] = "p(e%d).\n" % edit
    return head + "".join(facts)


def run_sequence(M, what, kind, clauses, steps):
    """`steps` switches (what == "switch") or edits (what == "edit") over
    a large background of the kind given."""
    theory, pos, neg = ["t(A):-p(A)"], ["t(c1)."], ["t(x)."]
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        with open("large.pl", "w") as f:
            f.write(large_background(kind, clauses))
        with open("small.pl", "w") as f:
            f.write(large_background(kind, 2))
        t = time.perf_counter()
        M.evaluate_theory_prolog(theory, "large.pl", pos, neg, True)
        settled(M.janus)
        one = rss_mb()
        first_counts = prolog_counts(M.janus)
        times = [time.perf_counter() - t]
        for i in range(steps):
            t = time.perf_counter()
            if what == "switch":
                M.evaluate_theory_prolog(theory, "small.pl", pos, neg, True)
                M.evaluate_theory_prolog(theory, "large.pl", pos, neg, True)
            else:
                with open("large.pl", "w") as f:
                    f.write(large_background(kind, clauses, edit=clauses - 1 - i))
                M.evaluate_theory_prolog(theory, "large.pl", pos, neg, True)
            times.append(time.perf_counter() - t)
        settled(M.janus)
        end = rss_mb()
        end_counts = prolog_counts(M.janus)
    name = {"switch": "switches", "edit": "edits"}[what]
    print("%s, %s (%d clauses): %d %s; resident memory with one such background %.1f MB, "
          "at the end %.1f MB (x%.2f); goal at most x%.1f: %s"
          % (what, kind, clauses, steps, name, one, end, end / one, BACKGROUND_GOAL,
             verdict(end / one, BACKGROUND_GOAL)))
    print("  time: the first load %.3f s, the first %s %.3f s, the last %.3f s"
          % (times[0], what, times[1] if steps else 0.0, times[-1] if steps else 0.0))
    print("  Prolog with one background: %s" % first_counts)
    print("  Prolog at the end: %s" % end_counts)


def run_leave(M, clauses, middle, rounds, pause):
    """`rounds` rounds of: a large background, a middle one (timed), one
    fact, the middle one (timed); `pause` seconds before each timed one."""
    theory, pos, neg = ["t(A):-p(A)"], ["t(c1)."], ["t(x)."]
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for name, n in (("large.pl", clauses), ("middle.pl", middle), ("one.pl", 1)):
            with open(name, "w") as f:
                f.write(large_background("facts", n))

        def timed(name, wait=0.0):
            time.sleep(wait)
            t = time.perf_counter()
            M.evaluate_theory_prolog(theory, name, pos, neg, True)
            return (time.perf_counter() - t) * 1e3

        timed("one.pl")
        after_large, after_small, rounds_ms = [], [], []
        for _ in range(rounds):
            t = time.perf_counter()
            timed("large.pl")
            after_large.append(timed("middle.pl", pause))
            timed("one.pl")
            after_small.append(timed("middle.pl", pause))
            rounds_ms.append((time.perf_counter() - t) * 1e3 - 2 * pause * 1e3)
        settled(M.janus)
        end = rss_mb()
        counts = prolog_counts(M.janus)
    large = sorted(after_large)[len(after_large) // 2]
    small = sorted(after_small)[len(after_small) // 2]
    print("leave, %d facts then %d facts, %d rounds, %.2f s before each timed evaluation: an "
          "evaluation of %d facts right after the large background %.1f ms, right after one of "
          "one fact %.1f ms (medians); ratio x%.2f, goal at most x%.1f: %s"
          % (clauses, middle, rounds, pause, middle, large, small, large / small, LEAVE_GOAL,
             verdict(large / small, LEAVE_GOAL)))
    print("  a round of four evaluations (the pauses not counted): median %.1f ms; where a "
          "large background's clauses are given back between two evaluations that come apart, "
          "without them beside a later evaluation" % sorted(rounds_ms)[len(rounds_ms) // 2])
    print("  resident memory at the end %.1f MB; goal at most %d MB: %s"
          % (end, LEAVE_RSS_GOAL_MB, verdict(end, LEAVE_RSS_GOAL_MB)))
    print("  Prolog at the end: %s" % counts)


def main():
    """Runs each sequence in a fresh process, or the one --part names in this one."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=["family", "switch", "edit", "leave"])
    ap.add_argument("--evaluations", type=int, default=10000)
    ap.add_argument("--switches", type=int, default=20)
    ap.add_argument("--edits", type=int, default=8)
    ap.add_argument("--clauses", type=int, default=200000)
    ap.add_argument("--kinds", nargs="+", default=["facts", "rules", "directive"],
                    choices=["facts", "rules", "directive"])
    ap.add_argument("--leaves", type=int, default=7)
    ap.add_argument("--middle", type=int, default=30000)
    ap.add_argument("--pause", type=float, default=0.0)
    ap.add_argument("--part", nargs=2)
    a = ap.parse_args()
    if a.part:
        what, which = a.part
        if what == "family":
            part_family(which, a.evaluations)
        elif what == "leave":
            import Marvok as M
            run_leave(M, a.clauses, a.middle, a.leaves, a.pause)
        else:
            import Marvok as M
            run_sequence(M, what, which, a.clauses,
                         a.switches if what == "switch" else a.edits)
        return
    print("cores: %d, load average %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    parts = [("family", p) for p in ("kept", "fresh", "whole", "tabled")]
    parts += [(what, kind) for what in ("switch", "edit") for kind in a.kinds]
    parts += [("leave", "facts")]
    for what, which in parts:
        if a.only and what != a.only:
            continue
        print(flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--part", what, which,
                        "--evaluations", str(a.evaluations), "--switches", str(a.switches),
                        "--edits", str(a.edits), "--clauses", str(a.clauses),
                        "--leaves", str(a.leaves), "--middle", str(a.middle),
                        "--pause", str(a.pause)], check=True)


if __name__ == "__main__":
    main()
