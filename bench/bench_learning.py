"""Whole learning runs on generated train problems, step by step.

    python bench/bench_learning.py [--sizes 100 1000 10000] [--eval 10000]
    python bench/bench_learning.py --wide 3000 [--cars 3] [--max-literals 5] [--threads 1 8]

For each size (number of examples, half positive), in a fresh process:
generate a trains problem (3 cars per train, 6 facts per car), build the
bottom clauses, then walk the learning run's road with the module's own
operations and time each step (arity table, relation, meta rules and
candidate theory, positive and negative binding, coverage maps and
selection, Prolog evaluation), then time marvok_learn as one call. Prints
each step's time and share of the steps' sum, whether marvok_learn found
the theory the steps found, and the process's peak memory. Last, times the
evaluation of one theory over --eval examples.

--wide N: the meta-rule shapes step on a wide sample instead. In a fresh
process per thread count (MARVOK_THREADS): N trains of --cars cars each (a
bottom clause of 6 literals per car), bottom clauses in memory, then
- the shapes step alone (GNW45FQ over every positive, after the draws a
  learning run makes before it), and
- marvok_learn with --max-literals, key_size=len(pos) and max_neg 5, as
  one call,
printed with the machine's core count, the number of shapes and digests of
the shapes (in order) and of the theory and metrics, which must be the same
for every thread count and every build."""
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

THEORY = ["eastbound(A):-has_car(A,B),closed(B),short(B)"]


def write_problem(folder, n, seed=0, per_train=3):
    """n trains, half eastbound, `per_train` cars each with 6 facts; returns the fact count."""
    rng = random.Random(seed)
    bk, pos, neg = [], [], []
    for t in range(n):
        train = "t%d" % t
        east = t % 2 == 0
        cars = []
        for c in range(per_train):
            car = "%s_c%d" % (train, c)
            length = rng.choice(["short", "long"])
            roof = rng.choice(["closed", "open_car"])
            if not east and length == "short" and roof == "closed":
                roof = "open_car"
            cars.append([car, length, roof])
        if east and not any(l == "short" and r == "closed" for _, l, r in cars):
            cars[rng.randrange(per_train)][1:] = ["short", "closed"]
        for car, length, roof in cars:
            bk += ["has_car(%s,%s)." % (train, car), "%s(%s)." % (length, car),
                   "%s(%s)." % (roof, car), "wheels(%s,%d)." % (car, rng.choice([2, 3])),
                   "load(%s,%s)." % (car, rng.choice(["circle", "triangle", "square"])),
                   "shape(%s,%s)." % (car, rng.choice(["rectangle", "ellipse", "u_shaped"]))]
        (pos if east else neg).append("eastbound(%s)." % train)
    for name, lines in (("BK.pl", bk), ("pos_example.f", pos), ("neg_example.n", neg)):
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    return len(bk)


def timed(steps, name, fn, *args):
    t = time.perf_counter()
    out = fn(*args)
    steps.append((name, time.perf_counter() - t))
    return out


def one_size(n):
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        facts = write_problem(work, n)
        steps = []
        pos, neg = timed(steps, "bottom clauses", M.bottom_clause_generation, "BK.pl", "memory",
                         "pos_example.f", "neg_example.n", [], 2, "", "", False, True)
        random.seed(0)
        head = M.Z4AR5FE(next(iter(pos)), [])
        arity = timed(steps, "arity table", M.LDLCI4T, pos, neg, len(pos), len(pos), [])
        relation = timed(steps, "relation", M.CRFJZ0D, pos, len(pos), [], [], False)
        metas = timed(steps, "meta rules", M.GNW45FQ, pos, [], 3, False, [])
        theory = timed(steps, "candidate theory", M.EUSOTFW, head, metas, arity, relation, False)
        theory = sorted(theory, key=len, reverse=True)
        hypo, rules = {}, {}
        args = ([], False, True, False, 20, False)
        p_hypo = timed(steps, "bind positives", M.C33Y4E4, pos, head, theory, arity, hypo, rules,
                       *args)[0]
        n_hypo = timed(steps, "bind negatives", M.C33Y4E4, neg, head, theory, arity, hypo, rules,
                       *args)[0]
        t = time.perf_counter()
        p1 = M.J1VBG9R(p_hypo, 1)
        p2 = M.YEKK20O(p1, n_hypo, 0)
        h = M.TRRZPYK(p1, p2, len(pos), len(neg), "accuracy", True, False, False)
        steps.append(("selection", time.perf_counter() - t))
        r = timed(steps, "evaluation", M.evaluate_theory_prolog_training, h, "BK.pl", pos, neg, True)
        random.seed(0)
        t = time.perf_counter()
        whole = M.marvok_learn(pos, neg, max_literals=3, verbose=True)
        total = time.perf_counter() - t
    walked = sum(s for _, s in steps)
    print("\n%d examples (%d background facts), %d candidate rules; theory of the steps %s, "
          "training accuracy %s" % (n, facts, len(theory), h, r.accuracy))
    print("  %-17s %12s  %s" % ("step", "time", "share of the steps"))
    for name, s in steps:
        print("  %-17s %9.1f ms  %5.1f%%" % (name, s * 1e3, 100 * s / walked))
    print("  %-17s %9.1f ms   (marvok_learn as one call: %.1f ms; the same theory as the steps: %s)" % (
        "steps in all", walked * 1e3, total * 1e3, yes_no(whole.hypothesis == h)))
    print("  peak memory of the process %.1f MB" % (
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))


def yes_no(same):
    return "yes" if same else "NO"


def evaluation_only(n):
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        write_problem(work, n)
        pos = [l.strip() for l in open("pos_example.f")]
        neg = [l.strip() for l in open("neg_example.n")]
        t = time.perf_counter()
        r = M.evaluate_theory_prolog(THEORY, "BK.pl", pos, neg, True)
        s = time.perf_counter() - t
    print("\nevaluation of one theory over %d examples: %.1f ms (%.1f us per goal), accuracy %s" % (
        n, s * 1e3, s * 1e6 / n, r.accuracy))


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def wide_one(trains, per_train, max_literals):
    """The shapes step and marvok_learn on a wide sample: JSON."""
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        facts = write_problem(work, trains, per_train=per_train)
        with contextlib.redirect_stdout(io.StringIO()):
            pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
        random.seed(0)
        M.LDLCI4T(pos, neg, len(pos), len(pos), [])
        M.CRFJZ0D(pos, len(pos), [], [], False)
        t = time.perf_counter()
        shapes = M.GNW45FQ(pos, [], max_literals, False, len(pos))
        step = time.perf_counter() - t
        random.seed(0)
        t = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            r = M.marvok_learn(pos, neg, max_literals=max_literals, key_size=len(pos), max_neg=5,
                               verbose=True)
        learn = time.perf_counter() - t
    print(json.dumps({"facts": facts, "pos": len(pos), "shapes": len(shapes), "step": step,
                      "learn": learn, "shape_digest": digest(shapes),
                      "result": digest((r.hypothesis, r.accuracy, r.precision, r.sensitivity,
                                        r.specificity, r.fscore)),
                      "theory": r.hypothesis}))


def wide(a):
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("machine: %d CPUs, %d usable; load average %.1f (the last minute)" % (
        os.cpu_count(), cores, os.getloadavg()[0]))
    seen = set()
    for threads in a.threads:
        env = dict(os.environ, MARVOK_THREADS=str(threads))
        out = subprocess.run([sys.executable, __file__, "--wide-one", str(a.wide), "--cars",
                              str(a.cars), "--max-literals", str(a.max_literals)], env=env,
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        seen.add((r["shape_digest"], r["result"]))
        print("trains %d, %d cars each (%d facts, %d positives), max_literals %d, key_size %d, "
              "max_neg 5, %d threads:" % (a.wide, a.cars, r["facts"], r["pos"], a.max_literals,
                                          r["pos"], threads))
        print("  shapes step %7.2f s (%d shapes, digest %s), marvok_learn as one call %7.2f s, "
              "theory %s (digest of the theory and metrics %s)" % (
                  r["step"], r["shapes"], r["shape_digest"], r["learn"], r["theory"], r["result"]))
    print("same shapes, theory and metrics for every thread count: %s" % yes_no(len(seen) == 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="*", default=[100, 1000, 10000])
    ap.add_argument("--eval", type=int, default=10000)
    ap.add_argument("--one", type=int)
    ap.add_argument("--eval-one", type=int)
    ap.add_argument("--wide", type=int)
    ap.add_argument("--wide-one", type=int)
    ap.add_argument("--cars", type=int, default=3)
    ap.add_argument("--max-literals", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 8])
    a = ap.parse_args()
    if a.wide_one:
        return wide_one(a.wide_one, a.cars, a.max_literals)
    if a.wide:
        return wide(a)
    if a.one:
        return one_size(a.one)
    if a.eval_one:
        return evaluation_only(a.eval_one)
    for n in a.sizes:
        subprocess.run([sys.executable, __file__, "--one", str(n)], check=True)
    subprocess.run([sys.executable, __file__, "--eval-one", str(a.eval)], check=True)


if __name__ == "__main__":
    main()
