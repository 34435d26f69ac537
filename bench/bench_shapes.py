"""The meta-rule shapes step on a wide sample: generated trains, every
positive sampled, long bodies.

    python bench/bench_shapes.py [--trains 3000] [--cars 3] [--max-literals 5] [--threads 1 8]

In a fresh process per thread count (MARVOK_THREADS): generate the trains
problem of bench_learning.py (--cars cars per train, 6 facts per car: a
bottom clause of 6 literals per car), build
the bottom clauses in memory, then time
- the shapes step alone (GNW45FQ over every positive, after the same draws
  as a learning run), and
- marvok_learn with max_literals 5, key_size=len(pos) and max_neg 5, as one
  call,
and print both with the machine's core count, the number of shapes, and a
digest of the shapes (in order) and of the theory and metrics, which must
be the same for every thread count and every build.
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_learning import write_problem  # noqa: E402


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def one(trains, per_train, max_literals):
    import Marvok as M
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        facts = write_problem(work, trains, per_train=per_train)
        with contextlib.redirect_stdout(io.StringIO()):
            pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
        # The draws of a learning run before its shapes: the arity table's
        # sample, the seeding and the relation's sample.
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trains", type=int, default=3000)
    ap.add_argument("--cars", type=int, default=3)
    ap.add_argument("--max-literals", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 8])
    ap.add_argument("--one", action="store_true")
    a = ap.parse_args()
    if a.one:
        return one(a.trains, a.cars, a.max_literals)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("machine: %d CPUs, %d usable; load average %.1f" % (os.cpu_count(), cores,
                                                              os.getloadavg()[0]))
    seen = set()
    for threads in a.threads:
        env = dict(os.environ, MARVOK_THREADS=str(threads))
        out = subprocess.run([sys.executable, __file__, "--one", "--trains", str(a.trains),
                              "--cars", str(a.cars), "--max-literals", str(a.max_literals)], env=env, check=True,
                             capture_output=True, text=True).stdout
        r = json.loads(out)
        seen.add((r["shape_digest"], r["result"]))
        print("trains %d, %d cars each (%d facts, %d positives), max_literals %d, key_size %d, max_neg 5, "
              "%d threads:" % (a.trains, a.cars, r["facts"], r["pos"], a.max_literals, r["pos"], threads))
        print("  shapes step %7.2f s (%d shapes, %s), marvok_learn %7.2f s, theory %s (%s)" % (
            r["step"], r["shapes"], r["shape_digest"], r["learn"], r["theory"], r["result"]))
    print("same shapes, theory and metrics for every thread count: %s" % (len(seen) == 1))


if __name__ == "__main__":
    main()
