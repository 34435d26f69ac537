"""The whole road of learning: bottom clauses, learning runs and
cross-validation, on generated problems and on the public ones, over 1, 2,
4 and 8 threads.

    python bench/bench_road.py [--sizes 1000 10000 100000] [--threads 1 2 4 8]
                               [--only generated|public|big] [--save FILE] [--check FILE]
                               [--cars 4 5] [--trains 60000] [--repeat 5]

Generated problems (half positive, half negative examples), each size in
fresh interpreters:
- trains: 3 cars per train, 6 facts per car (the background grows with the
  examples: 18 facts per example);
- graph: pairs of people over a fixed background of 30,000 facts of three
  relations, so that the Prolog load stays small.
For each, one process walks the road with the module's own operations
(bottom clauses, arity table, relation, meta rules and candidate theory,
binding of positives and negatives with the caller's caches, coverage maps
and selection, the first Prolog evaluation with its load) and prints the
share of each step; then, for each thread count (MARVOK_THREADS), a fresh
process times bottom_clause_generation and marvok_learn as one call (its
own caches, the background loaded by it) and prints the peak memory, and
the theories and metrics must be the same for every thread count.

Public problems (bench/datasets): the drug problem at max_literals 2
and 3, the WordNet problem (a learning run at max_literals 2 and 5-fold
cross-validation) and the protein problem at max_literals 3 (bottom
clauses of about 1,100 literals, 66 million rule-example pairs on the
positive side, and an empty theory), random.seed(0) before the road, each
in fresh processes per thread count, with wall time, processor time, peak
memory and the theory and metrics; --cases runs some of them only; --save
keeps these as JSON, --check compares them with a file saved by another
build (the results must not change). Goals per second through the bridge
and cross-validation with and without the kept background are in
bench_prolog.py.

Big backgrounds (--only big, with the largest of --threads): the road over
generated trains with --trains trains (60,000) of each of --cars cars
(bench_learning.write_problem's per_train: 4 cars make 1,440,000
background facts, 5 make 1,800,000), max_literals 3, marvok_learn as one
call after random.seed(0), with its learning time; then the same
background alone in a fresh process (the first evaluation of the theory
loads it, the second finds it kept); and the WordNet road (max_literals 2)
--repeat times, each in a fresh process, with its median.
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_learning import write_problem as write_trains, yes_no  # noqa: E402

DATASETS = os.path.join(HERE, "datasets")


def write_graph(folder, n, seed=0):
    """Pairs of people over a fixed background of three relations."""
    rng = random.Random(seed)
    people = ["p%d" % i for i in range(20000)]
    bk = []
    for name in ("parent", "friend", "colleague"):
        for _ in range(10000):
            a, b = rng.sample(people, 2)
            bk.append("%s(%s,%s)." % (name, a, b))
    parents = {}
    for line in bk:
        if line.startswith("parent("):
            a, b = line[7:-2].split(",")
            parents.setdefault(a, []).append(b)
    pos, neg = [], []
    while len(pos) < n // 2:
        a = rng.choice(list(parents))
        b = rng.choice(parents[a])
        c = parents.get(b)
        pos.append("target(%s,%s)." % (a, rng.choice(c) if c else b))
    while len(neg) < n - n // 2:
        a, b = rng.sample(people, 2)
        neg.append("target(%s,%s)." % (a, b))
    for name, lines in (("BK.pl", bk), ("pos_example.f", pos), ("neg_example.n", neg)):
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    return len(bk)


WRITERS = {"trains": write_trains, "graph": write_graph}


def usable_cores():
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


# ---------------------------------------------------------------- one process

def steps(kind, n):
    """The road step by step with the module's operations: shares."""
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        facts = WRITERS[kind](work, n)
        timed = []

        def step(name, fn, *args):
            t = time.perf_counter()
            out = quiet(fn, *args)
            timed.append((name, time.perf_counter() - t))
            return out

        pos, neg = step("bottom clauses", M.bottom_clause_generation, "BK.pl", "memory",
                        "pos_example.f", "neg_example.n", [], 2, "", "", False, True)
        random.seed(0)
        head = M.Z4AR5FE(next(iter(pos)), [])
        arity = step("arity table", M.LDLCI4T, pos, neg, len(pos), len(pos), [])
        relation = step("relation", M.CRFJZ0D, pos, len(pos), [], [], False)
        metas = step("meta rules", M.GNW45FQ, pos, [], 3, False, [])
        theory = step("candidate theory", M.EUSOTFW, head, metas, arity, relation, False)
        theory = sorted(theory, key=len, reverse=True)
        hypo, rules = {}, {}
        args = ([], False, True, False, 20, False)
        p_hypo = step("bind positives", M.C33Y4E4, pos, head, theory, arity, hypo, rules, *args)[0]
        n_hypo = step("bind negatives", M.C33Y4E4, neg, head, theory, arity, hypo, rules, *args)[0]
        t = time.perf_counter()
        p1 = M.J1VBG9R(p_hypo, 1)
        p2 = M.YEKK20O(p1, n_hypo, 0)
        h = M.TRRZPYK(p1, p2, len(pos), len(neg), "accuracy", True, False, False)
        timed.append(("coverage, selection", time.perf_counter() - t))
        step("evaluation (load)", M.evaluate_theory_prolog_training, h, "BK.pl", pos, neg, True)
    total = sum(s for _, s in timed)
    print("\n%s, %d examples (%d background facts), %d candidate rules, %d threads: steps" % (
        kind, n, facts, len(theory), int(os.environ.get("MARVOK_THREADS", "0")) or os.cpu_count()))
    print("  %-20s %12s  %s" % ("step", "time", "share of the steps"))
    for name, s in timed:
        print("  %-20s %9.1f ms  %5.1f%%" % (name, s * 1e3, 100 * s / total))
    print("  %-20s %9.1f ms   peak memory of the process %.0f MB" % (
        "in all", total * 1e3, peak_mb()))


def learn_here():
    """Bottom clauses of the problem in this folder, then marvok_learn at 3
    literals after random.seed(0): their times and the result."""
    import Marvok as M
    t = time.perf_counter()
    pos, neg = quiet(M.bottom_clause_generation, container="memory", tqdm_disable=True)
    bc = time.perf_counter() - t
    random.seed(0)
    t = time.perf_counter()
    r = quiet(M.marvok_learn, pos, neg, max_literals=3, verbose=True)
    return bc, time.perf_counter() - t, r


def whole(kind, n):
    """bottom_clause_generation and marvok_learn as one call each: JSON."""
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        WRITERS[kind](work, n)
        bc, learn, r = learn_here()
    print(json.dumps({"bc": bc, "learn": learn, "peak": peak_mb(),
                      "result": digest((r.hypothesis, r.accuracy, r.fscore))}))


def public(case):
    """One road on a public problem: JSON with time, memory and results."""
    import Marvok as M
    name, what, ml = case.split(":")
    folder = os.path.join(DATASETS, name)
    cwd = os.getcwd()
    os.chdir(folder)
    t = time.perf_counter()
    pos, neg = quiet(M.bottom_clause_generation, container="memory", tqdm_disable=True)
    bc = time.perf_counter() - t
    os.chdir(cwd)
    bk = os.path.join(folder, "BK.pl")
    random.seed(0)
    if what == "cv":
        folds = M.marvok_folds(5, True, pos, neg)
        t, cpu = time.perf_counter(), time.process_time()
        r = quiet(M.marvok_cross_validation, folds, file=bk, k_fold=5, max_literals=int(ml))
    else:
        t, cpu = time.perf_counter(), time.process_time()
        r = quiet(M.marvok_learn, pos, neg, file=bk, max_literals=int(ml))
    took, cpu = time.perf_counter() - t, time.process_time() - cpu
    print(json.dumps({"bc": bc, "time": took, "cpu": cpu, "peak": peak_mb(),
                      "learning": r.time_learn if what != "cv" else None,
                      "theory": r.hypothesis,
                      "metrics": [r.accuracy, r.precision, r.sensitivity, r.specificity,
                                  r.fscore]}))


# ---------------------------------------------------------------- big backgrounds

def big_road(folder):
    """marvok_learn over the generated trains in `folder`: JSON."""
    os.chdir(folder)
    bc, road, r = learn_here()
    print(json.dumps({"bc": bc, "road": road, "learning": r.time_learn, "peak": peak_mb(),
                      "theory": r.hypothesis, "accuracy": r.accuracy,
                      "result": digest((r.hypothesis, r.accuracy, r.precision, r.sensitivity,
                                        r.specificity, r.fscore))}))


def big_load(folder, theory):
    """The theory evaluated twice over the background in `folder`: JSON."""
    import Marvok as M
    os.chdir(folder)
    pos = [line.strip() for line in open("pos_example.f")]
    neg = [line.strip() for line in open("neg_example.n")]
    M.janus.query_once("true")  # Prolog started
    times = []
    for _ in range(2):
        t = time.perf_counter()
        M.evaluate_theory_prolog(json.loads(theory), "BK.pl", pos, neg, True)
        times.append(time.perf_counter() - t)
    print(json.dumps({"first": times[0], "kept": times[1], "goals": len(pos) + len(neg)}))


def big(a):
    threads = max(a.threads)
    cores = usable_cores()
    for cars in a.cars:
        with tempfile.TemporaryDirectory() as folder:
            facts = write_trains(folder, a.trains, per_train=cars)
            r = json.loads(child(threads, "--big-road", folder))
            load = json.loads(child(threads, "--big-load", folder, json.dumps(r["theory"])))
        print("\ngenerated trains: %d trains of %d cars (%d background facts), max_literals 3, "
              "%d threads, %d cores:" % (a.trains, cars, facts, threads, cores))
        print("  bottom clauses %6.2f s; road (marvok_learn) %6.2f s, of which learning %6.2f s; "
              "peak memory %5.0f MB" % (r["bc"], r["road"], r["learning"], r["peak"]))
        print("  theory %s, training accuracy %s (digest of the theory and metrics %s)" % (
            r["theory"], r["accuracy"], r["result"]))
        print("  the background alone, in a fresh process: first evaluation (the load and %d "
              "goals) %6.2f s, second (kept) %6.2f s" % (load["goals"], load["first"],
                                                          load["kept"]))
    runs, seen = [], set()
    for _ in range(a.repeat):
        r = json.loads(child(threads, "--public", "popper-noisy-wn18rr1:learn:2"))
        runs.append((r["time"], r["learning"]))
        seen.add(digest((r["theory"], r["metrics"])))
    runs.sort()
    print("\nWordNet road (marvok_learn, max_literals 2), %d threads, %d cores, %d fresh processes: "
          "median %.3f s, of which learning %.3f s (fastest %.3f s, slowest %.3f s); same theory "
          "and metrics each time: %s" % (threads, cores, a.repeat, runs[len(runs) // 2][0],
                                         runs[len(runs) // 2][1], runs[0][0], runs[-1][0],
                                         yes_no(len(seen) == 1)))


# ---------------------------------------------------------------- driver

def child(threads, *args):
    env = dict(os.environ, MARVOK_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, *args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="*", default=[1000, 10000, 100000])
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 2, 4, 8])
    ap.add_argument("--only", choices=["generated", "public", "big"])
    ap.add_argument("--cars", type=int, nargs="*", default=[4, 5])
    ap.add_argument("--trains", type=int, default=60000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--big-road")
    ap.add_argument("--big-load", nargs=2)
    ap.add_argument("--cases", nargs="*", help="public cases to run, e.g. ilpexp-protein:learn:3")
    ap.add_argument("--save")
    ap.add_argument("--check")
    ap.add_argument("--steps", nargs=2)
    ap.add_argument("--whole", nargs=2)
    ap.add_argument("--public")
    a = ap.parse_args()
    if a.steps:
        return steps(a.steps[0], int(a.steps[1]))
    if a.whole:
        return whole(a.whole[0], int(a.whole[1]))
    if a.public:
        return public(a.public)
    if a.big_road:
        return big_road(a.big_road)
    if a.big_load:
        return big_load(*a.big_load)

    print("machine: %d CPUs, %d usable; load average %.1f (the last minute)" % (
        os.cpu_count(), usable_cores(), os.getloadavg()[0]))
    if a.only == "big":
        return big(a)
    if a.only != "public":
        for kind in ("graph", "trains"):
            for n in a.sizes:
                print(child(max(a.threads), "--steps", kind, str(n)), end="")
                results = set()
                for t in a.threads:
                    r = json.loads(child(t, "--whole", kind, str(n)))
                    results.add(r["result"])
                    print("  %d threads: bottom clauses %7.2f s, marvok_learn %7.2f s, "
                          "peak memory %6.0f MB" % (t, r["bc"], r["learn"], r["peak"]))
                print("  same theory and metrics for every thread count: %s" % yes_no(
                    len(results) == 1))
    if a.only != "generated":
        cases = ["popper-noisy-drugdrug:learn:2", "popper-noisy-drugdrug:learn:3",
                 "popper-noisy-wn18rr1:learn:2", "popper-noisy-wn18rr1:cv:2",
                 "ilpexp-protein:learn:3"]
        if a.cases:
            cases = [c for c in cases if c in a.cases]
        saved = {}
        for case in cases:
            print("\n%s" % case)
            seen = set()
            for t in a.threads:
                r = json.loads(child(t, "--public", case))
                seen.add(digest((r["theory"], r["metrics"])))
                saved[case] = {"theory": r["theory"], "metrics": r["metrics"]}
                road, accuracy = (("5-fold cross-validation", "test accuracy per fold")
                                  if case.split(":")[1] == "cv"
                                  else ("marvok_learn", "training accuracy"))
                print("  %d threads: bottom clauses %6.2f s, %s %7.2f s (processor time %7.2f s), "
                      "peak memory %6.0f MB, %s %s, %d rules" % (
                          t, r["bc"], road, r["time"], r["cpu"], r["peak"], accuracy,
                          r["metrics"][0], len(r["theory"])))
                if len(r["theory"]) <= 3:
                    print("    theory: %s" % r["theory"])
            print("  same theory and metrics for every thread count: %s" % yes_no(len(seen) == 1))
        if a.save:
            with open(a.save, "w") as f:
                json.dump(saved, f, indent=1)
        if a.check:
            with open(a.check) as f:
                expected = json.load(f)
            for case in cases:
                if case in expected:
                    same = "the same" if expected[case] == saved[case] else "DIFFERENT from those"
                    print("%s: theory and metrics %s as in %s" % (case, same, a.check))


if __name__ == "__main__":
    main()
