"""The Prolog bridge: the fixed cost of an evaluation, goals per second,
background loads, backgrounds that load a library of Prolog's beside plain
swipl, cross-validation with and without the kept background, and memory
over 10^7 goals.

    python bench/bench_prolog.py [--only fixed|goals|load|libraries|cv|wordnet|flat]
                                 [--starts 15] [--later 3000]
                                 [--flat-goals 10000000] [--json FILE]
                                 [--compare DIR]

Every part runs in a fresh process:
- fixed: SWI-Prolog's own start (PL_initialise alone, libswipl opened
  beforehand, with the flags the bridge passes) and the first evaluation
  of a two-fact program after `import Marvok` (which opens libswipl), each
  in --starts fresh processes; then --later evaluations of that program
  (with the CPU time they take, the waiting threads' spinning included),
  and as many of a theory that changes each time, in one process; median
  and best of each;
- goals: janus.query_once round trips; then one theory evaluated over
  10^5 and 10^6 goals against a background that is already loaded, so the
  time per goal is what the bridge adds beyond the load;
- load: the first evaluation against backgrounds of 10^4 to 10^6 facts
  (the load) and a second one (the background kept);
- libraries: a background whose first line loads a library of Prolog's
  (`:- use_module(library(X)).`, for none a `:- dynamic z/1.` directive)
  and then holds one fact, evaluated 20 times after a first evaluation, in
  a fresh process for each library; beside it, in the same run, plain
  swipl loading the same file into 20 new modules once the library is
  loaded, and the goal for each row (three times swipl's median, plus
  2 ms); with --compare DIR, the same evaluations with the module built in
  DIR (an earlier build, say) first on the path;
- cv: 3-fold cross-validation on a generated trains problem, verbose off
  (training and test evaluations), with the background as it is (kept from
  one evaluation to the next) and with a copy that starts with a directive
  (":- true.", which makes every evaluation load theory and background
  afresh); the theories and metrics of both must be the same;
- wordnet: the same on the WordNet problem of bench/datasets
  (bottom clauses built with the module, random.seed(0) before the road,
  5-fold cross-validation);
- flat: --flat-goals goals in batches of 10^5 in one process, printing the
  resident memory after the first batch and after the last.

With --json the theories and metrics of the cross-validations are written
to FILE, so that runs of two builds can be compared."""
import argparse
import contextlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_learning import write_problem  # noqa: E402

WORDNET = os.path.join(HERE, "datasets", "popper-noisy-wn18rr1")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def write_facts(path, n):
    with open(path, "w") as f:
        f.write("".join("p(c%d).\n" % i for i in range(n)))


def swipl_home():
    """Prolog's home as the bridge finds it first: SWI_HOME_DIR, else swipl's PLBASE."""
    home = os.environ.get("SWI_HOME_DIR")
    if home:
        return home
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        out = subprocess.run(["swipl", "--dump-runtime-variables"], capture_output=True,
                             text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("PLBASE="):
                return line.split("=", 1)[1].strip('";')
    return "/usr/lib/swi-prolog"


def start_swipl():
    """Prints the milliseconds PL_initialise takes in this fresh process."""
    import ctypes
    lib = ctypes.CDLL("libswipl.so.9", mode=ctypes.RTLD_GLOBAL)
    args = [b"marvok", b"--home=" + swipl_home().encode(), b"--sigalert=0", b"--no-tty",
            b"--quiet", b"--no-packs", b"-f", b"none"]
    argv = (ctypes.c_char_p * (len(args) + 1))(*args, None)
    t = time.perf_counter()
    ok = lib.PL_initialise(len(args), argv)
    print("%.3f" % ((time.perf_counter() - t) * 1e3) if ok else "nan")


def first_evaluation():
    """Prints the milliseconds of the first evaluation in this fresh process."""
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        write_facts("BK.pl", 2)
        t = time.perf_counter()
        M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(c0)."], ["t(c5)."], True)
        print("%.3f" % ((time.perf_counter() - t) * 1e3))


def median_best(values):
    values = sorted(values)
    return values[len(values) // 2], values[0]


def part_fixed(starts, later):
    figures = {}
    for what in ("swipl", "first"):
        times = []
        for _ in range(starts):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--part", what],
                                 capture_output=True, text=True, check=True).stdout
            times.append(float(out.split()[-1]))
        figures[what] = median_best(times)
    print("SWI-Prolog's own start (PL_initialise), %d processes: median %.1f ms, best %.1f ms"
          % ((starts,) + figures["swipl"]))
    print("first evaluation of a two-fact program after import, %d processes: median %.1f ms, "
          "best %.1f ms (%+.1f ms over SWI-Prolog's start, medians)"
          % ((starts,) + figures["first"] + (figures["first"][0] - figures["swipl"][0],)))
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        write_facts("BK.pl", 2)
        M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(c0)."], ["t(c5)."], True)
        times, changing = [], []
        cpu = time.process_time()
        for _ in range(later):
            t = time.perf_counter()
            M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(c0)."], ["t(c5)."], True)
            times.append((time.perf_counter() - t) * 1e3)
        cpu = (time.process_time() - cpu) / later * 1e3
        # Each theory differs from the one before it.
        for i in range(later):
            theory = ["t(A):-p(A)", "t(c%d)" % (i % 7)]
            t = time.perf_counter()
            M.evaluate_theory_prolog(theory, "BK.pl", ["t(c0)."], ["t(c5)."], True)
            changing.append((time.perf_counter() - t) * 1e3)
    print("later evaluations of that program, %d in one process: median %.3f ms, best %.3f ms; "
          "%.3f ms of CPU each (every thread of the process)"
          % ((later,) + median_best(times) + (cpu,)))
    print("later evaluations of a theory that changes each time (t(A):-p(A) and a fact t(cN)) "
          "over it, %d in one process: median %.3f ms, best %.3f ms"
          % ((later,) + median_best(changing)))


def part_goals():
    import Marvok as M
    janus = M.janus
    janus.query_once("true")
    n = 20000
    t = time.perf_counter()
    for _ in range(n):
        janus.query_once("true")
    print("janus.query_once('true'): %.2f us per call" % ((time.perf_counter() - t) / n * 1e6))
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        write_facts("BK.pl", 10000)
        M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(c1)."], [], True)  # load it
        t = time.perf_counter()
        reps = 200
        for _ in range(reps):
            M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(c1)."], [], True)
        base = (time.perf_counter() - t) / reps
        print("evaluation of 1 goal, background kept: %.3f ms" % (base * 1e3))
        for n in (100000, 1000000):
            goals = ["t(c%d)." % (i % 20000) for i in range(n)]
            t = time.perf_counter()
            r = M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", goals, [], True)
            s = time.perf_counter() - t
            print("%8d goals: %.3f s, %.3f us per goal beyond the load (%.2f M goals/s), "
                  "sensitivity %s" % (n, s, (s - base) / n * 1e6, n / s / 1e6, r.sensitivity))
            # a compound argument: the goal is read by Prolog's reader
            goals = ["t(f(c%d))." % (i % 20000) for i in range(n)]
            t = time.perf_counter()
            r = M.evaluate_theory_prolog(["t(f(A)):-p(A)"], "BK.pl", goals, [], True)
            s = time.perf_counter() - t
            print("%8d goals read by Prolog's reader: %.3f us per goal, sensitivity %s" %
                  (n, (s - base) / n * 1e6, r.sensitivity))


def part_load():
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for n in (10000, 30000, 100000, 1000000):
            name = "BK%d.pl" % n
            write_facts(name, n)
            times = []
            for _ in range(2):
                t = time.perf_counter()
                M.evaluate_theory_prolog(["t(A):-p(A)"], name, ["t(c1)."], [], True)
                times.append(time.perf_counter() - t)
            print("%6d facts: first evaluation (load) %.3f s, second (kept) %.4f s" %
                  (n, times[0], times[1]))


# The libraries of the libraries part, and the first line of a background
# that loads each.
LIBRARIES = [("none", ":- dynamic z/1."), ("lists", ":- use_module(library(lists))."),
             ("chr", ":- use_module(library(chr))."), ("clpb", ":- use_module(library(clpb))."),
             ("clpfd", ":- use_module(library(clpfd)).")]
LIBRARY_RUNS = 20

# Plain swipl: loads the library (in user), then copies of the background
# file (BK1.pl .. BKn.pl: swipl loads a file into one module only) into
# LIBRARY_RUNS new modules, printing the milliseconds of each load.
SWIPL_LOADS = r"""
:- initialization(main, main).
main :-
    current_prolog_flag(argv, [Dir, Lib, Runs0]),
    atom_number(Runs0, Runs),
    (   Lib == none -> true ; use_module(library(Lib)) ),
    forall(between(1, Runs, I),
           ( atom_concat(probe_, I, M),
             format(atom(File), '~w/BK~d.pl', [Dir, I]),
             set_module(M:class(temporary)),
             get_time(T0),
             load_files(M:File, [silent(true)]),
             get_time(T1),
             Ms is (T1 - T0) * 1000,
             format("~6f~n", [Ms]) )).
"""


def library_evaluations(lib):
    """In this fresh process: LIBRARY_RUNS evaluations of the background of
    `lib` after a first one; prints their median and best milliseconds and
    the inferences the bridge's worker ran for the last one."""
    import Marvok as M
    line = dict(LIBRARIES)[lib]
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        with open("BK.pl", "w") as f:
            f.write(line + "\np(a).\n")
        M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
        times = []
        for _ in range(LIBRARY_RUNS):
            t = time.perf_counter()
            M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
            times.append((time.perf_counter() - t) * 1e3)
        path = os.path.join(work, "inferences.txt")
        probe = ("marvok_bridge:worker(W), thread_statistics(W, inferences, I), "
                 "setup_call_cleanup(open('%s', write, S), format(S, '~w', [I]), close(S))" % path)
        M.janus.query_once(probe)
        with open(path) as f:
            before = int(f.read())
        M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
        M.janus.query_once(probe)
        with open(path) as f:
            inferences = int(f.read()) - before
    print("%s %s %d" % (median_best(times) + (inferences,)))


def swipl_loads(lib):
    """Plain swipl's median milliseconds to load the background of `lib`
    into a new module, the library loaded before; None without swipl."""
    swipl = shutil.which("swipl")
    if swipl is None:
        return None
    with tempfile.TemporaryDirectory() as work:
        for i in range(1, LIBRARY_RUNS + 1):
            with open(os.path.join(work, "BK%d.pl" % i), "w") as f:
                f.write(dict(LIBRARIES)[lib] + "\np(a).\n")
        with open(os.path.join(work, "loads.pl"), "w") as f:
            f.write(SWIPL_LOADS)
        out = subprocess.run([swipl, "-q", os.path.join(work, "loads.pl"), "--", work, lib,
                              str(LIBRARY_RUNS)],
                             capture_output=True, text=True, check=True).stdout
    return median_best([float(x) for x in out.split()])[0]


def part_libraries(compare):
    builds = [("this build", None)] + ([("--compare build", compare)] if compare else [])
    print("ms an evaluation (median of %d after a first, best in brackets; worker inferences "
          "of one), a fresh process each; plain swipl: median ms to load the same file into a "
          "new module, the library loaded; goal: at most 3 x swipl + 2 ms" % LIBRARY_RUNS)
    header = "%-7s" % "library"
    for name, _ in builds:
        header += " | %-30s" % name
    print(header + " | plain swipl | goal     | this build")
    for lib, _ in LIBRARIES:
        row = "%-7s" % lib
        medians = []
        for _, path in builds:
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(path)] + (
                    [env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--part",
                                  "library", "--library", lib],
                                 capture_output=True, text=True, check=True, env=env).stdout
            median, best, inferences = out.split()
            medians.append(float(median))
            row += " | %7.2f ms (%6.2f), %9s inf" % (float(median), float(best),
                                                    "{:,}".format(int(inferences)))
        plain = swipl_loads(lib)
        if plain is None:
            row += " | no swipl    |          |"
        else:
            goal = 3 * plain + 2
            row += " | %8.2f ms | %5.2f ms | %s" % (
                plain, goal, "meets" if medians[0] <= goal else "misses")
        print(row, flush=True)


def cross_validate(M, background, folds, k, **kw):
    random.seed(0)
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet), \
            contextlib.redirect_stderr(quiet):  # the tables and bars of verbose=False
        t = time.perf_counter()
        r = M.marvok_cross_validation(folds, background, k_fold=k, **kw)
        s = time.perf_counter() - t
    return s, [r.hypothesis, r.accuracy, r.precision, r.sensitivity, r.specificity, r.fscore]


def with_and_without(M, folds, k, label, **kw):
    shutil.copy("BK.pl", "fresh.pl")
    with open("fresh.pl", "w") as f, open("BK.pl") as g:
        f.write(":- true.\n" + g.read())
    out = {}
    for name, background in (("kept", "BK.pl"), ("fresh", "fresh.pl")):
        s, result = cross_validate(M, background, folds, k, **kw)
        out[name] = result
        print("%s, %d-fold, background %s: %.2f s" % (label, k, name, s))
    same = out["kept"] == out["fresh"]
    print("  same theory and metrics with and without the kept background: %s" % same)
    print("  theory %s" % out["kept"][0])
    print("  accuracy %s" % (out["kept"][1],))
    return out["kept"]


def part_cv():
    import Marvok as M
    results = {}
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for n in (400, 4000):
            write_problem(work, n)
            M.bottom_clause_generation("BK.pl", "dict", "pos_example.f", "neg_example.n",
                                       tqdm_disable=True)
            folds = M.marvok_folds(3)
            results["trains %d" % n] = with_and_without(
                M, folds, 3, "trains %d examples" % n, max_literals=3, verbose=False)
    return results


def part_wordnet():
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for name in ("BK.pl", "pos_example.f", "neg_example.n"):
            shutil.copy(os.path.join(WORDNET, name), name)
        t = time.perf_counter()
        M.bottom_clause_generation("BK.pl", "dict", "pos_example.f", "neg_example.n",
                                   tqdm_disable=True)
        print("WordNet bottom clauses: %.2f s" % (time.perf_counter() - t))
        folds = M.marvok_folds(5)
        return {"wordnet": with_and_without(M, folds, 5, "WordNet", verbose=False)}


def part_flat(total):
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        write_facts("BK.pl", 1000)
        batch = 100000
        goals = ["t(c%d)." % (i % 2000) for i in range(batch)]
        first = None
        t = time.perf_counter()
        for i in range(total // batch):
            r = M.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", goals, [], True)
            assert r.sensitivity == 0.5
            if first is None:
                first = rss_mb()
        s = time.perf_counter() - t
        print("%d goals in one process: %.1f s; resident memory after the first batch of %d "
              "%.1f MB, after the last %.1f MB" % (total, s, batch, first, rss_mb()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only")
    ap.add_argument("--flat-goals", type=int, default=10 ** 7)
    ap.add_argument("--starts", type=int, default=15)
    ap.add_argument("--later", type=int, default=3000)
    ap.add_argument("--json")
    ap.add_argument("--compare", help="a folder holding another build of the module, for the "
                                      "libraries part")
    ap.add_argument("--library", help=argparse.SUPPRESS)
    ap.add_argument("--part")
    a = ap.parse_args()
    if a.part:
        results = None
        if a.part == "swipl":
            start_swipl()
        elif a.part == "first":
            first_evaluation()
        elif a.part == "fixed":
            part_fixed(a.starts, a.later)
        elif a.part == "goals":
            part_goals()
        elif a.part == "load":
            part_load()
        elif a.part == "libraries":
            part_libraries(a.compare)
        elif a.part == "library":
            library_evaluations(a.library)
        elif a.part == "cv":
            results = part_cv()
        elif a.part == "wordnet":
            results = part_wordnet()
        elif a.part == "flat":
            part_flat(a.flat_goals)
        if a.json and results is not None:
            with open(a.json, "a") as f:
                f.write(json.dumps(results) + "\n")
        return
    print("cores: %d, load average %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    for part in ("fixed", "goals", "load", "libraries", "cv", "wordnet", "flat"):
        if a.only and part != a.only:
            continue
        print("\n== %s" % part, flush=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--part", part,
               "--flat-goals", str(a.flat_goals), "--starts", str(a.starts),
               "--later", str(a.later)]
        if a.json:
            cmd += ["--json", os.path.abspath(a.json)]
        if a.compare:
            cmd += ["--compare", os.path.abspath(a.compare)]
        subprocess.run(cmd, check=True)


if __name__ == "__main__":
    main()
