"""Benchmark of theory selection: the positive and negative coverage maps
and the greedy selection, on generated per-example rule lists.

    PYTHONPATH=build/<dir> python bench/bench_selection.py [--rules 100000]
        [--examples 10000] [--per-example 100] [--twin-scale 0.02]

Prints, for each step, the wall time and the process peak RSS after it,
then the peak of Python-heap memory each step allocates (tracemalloc, in a
second run of the step). With --twin-scale > 0 it also times the plain-Python twins on a
scaled-down input and checks that both give the same result there.
"""
import argparse
import os
import resource
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import Marvok as M  # noqa: E402


def make_side(rng, rules, examples, per_example, shared):
    """One ExampleHypothesisList: each entry draws rules with a skew (a few
    rules bind to many examples); a share of entries reuse an earlier list
    object, as the binding step's cache does."""
    weights = 1.0 / np.arange(1, rules + 1) ** 0.6
    weights /= weights.sum()
    sizes = rng.integers(per_example // 2, per_example * 3 // 2 + 1, size=examples)
    ids = rng.choice(rules, size=int(sizes.sum()), p=weights).tolist()
    reuse = rng.random(examples) < shared
    out, at = [], 0
    for i in range(examples):
        if out and reuse[i]:
            out.append(out[int(rng.integers(len(out)))])
            continue
        out.append([RULES[j] for j in ids[at : at + sizes[i]]])
        at += sizes[i]
    return out


def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# What each step makes.
STEPS = {"J1VBG9R": "positive coverage map", "YEKK20O": "negative coverage map",
         "TRRZPYK": "greedy selection"}


def step(name):
    return f"{name} ({STEPS[name]})".ljust(32)


def timed(name, fn):
    t = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t
    print(f"{step(name)} {elapsed * 1000:10.1f} ms   process peak RSS so far {rss_mib():8.1f} MiB")
    return result


def heap_peak(name, fn):
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"{step(name)} Python-heap peak of the step {peak / 2**20:8.1f} MiB")


def main():
    global RULES
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", type=int, default=100_000)
    ap.add_argument("--examples", type=int, default=10_000)
    ap.add_argument("--per-example", type=int, default=100)
    ap.add_argument("--shared", type=float, default=0.1)
    ap.add_argument("--twin-scale", type=float, default=0.02)
    a = ap.parse_args()

    rng = np.random.default_rng(0)
    RULES = [f"p(A,B):-q{i % 997}(A,C)&r{i // 997}(C,B)" for i in range(a.rules)]
    pos = make_side(rng, a.rules, a.examples, a.per_example, a.shared)
    neg = make_side(rng, a.rules, a.examples, a.per_example, a.shared)
    total = sum(len(e) for e in pos) + sum(len(e) for e in neg)
    print(f"{a.rules} candidate rules, {a.examples} positive and {a.examples} negative examples, "
          f"{total} rules listed for them in all; process peak RSS at the start {rss_mib():.1f} MiB")

    P = timed("J1VBG9R", lambda: M.J1VBG9R(pos, 1))
    N = timed("YEKK20O", lambda: M.YEKK20O(P, neg, a.examples))
    T = timed("TRRZPYK", lambda: M.TRRZPYK(P, N, len(pos), len(neg), "accuracy", True, False, False))
    cover = sum(map(len, P.values())) + sum(map(len, N.values()))
    print(f"{len(P)} rules in the positive map, {len(N)} in the negative map, {cover} rule-example "
          f"pairs covered in both, {len(T)} rules selected")
    # Memory of each step, in a second run under tracemalloc (slower, and its
    # own bookkeeping raises the process RSS, so it comes after the timings).
    heap_peak("J1VBG9R", lambda: M.J1VBG9R(pos, 1))
    heap_peak("YEKK20O", lambda: M.YEKK20O(P, neg, a.examples))
    heap_peak("TRRZPYK", lambda: M.TRRZPYK(P, N, len(pos), len(neg), "accuracy", True, False, False))

    if a.twin_scale > 0:
        from test_selection_twins import ref_j1vbg9r, ref_trrzpyk, ref_yekk20o

        r, e = max(1, int(a.rules * a.twin_scale)), max(1, int(a.examples * a.twin_scale))
        RULES = RULES[:r]
        spos = make_side(rng, r, e, a.per_example, a.shared)
        sneg = make_side(rng, r, e, a.per_example, a.shared)
        print(f"\nthe plain-Python twins on {a.twin_scale} of the input: {r} rules, {e} positive and "
              f"{e} negative examples")
        for name, engine, twin in [
            ("J1VBG9R", lambda: M.J1VBG9R(spos, 1), lambda: ref_j1vbg9r(spos, 1)),
            ("YEKK20O", lambda: M.YEKK20O(M.J1VBG9R(spos, 1), sneg, e),
             lambda: ref_yekk20o(ref_j1vbg9r(spos, 1), sneg, e)),
        ]:
            t = time.perf_counter(); x = engine(); te = time.perf_counter() - t
            t = time.perf_counter(); y = twin(); tt = time.perf_counter() - t
            assert list(x.items()) == list(y.items())
            print(f"{step(name)} engine {te * 1000:9.1f} ms   twin {tt * 1000:10.1f} ms   same result")
        sp, sn = M.J1VBG9R(spos, 1), None
        sn = M.YEKK20O(sp, sneg, e)
        t = time.perf_counter(); x = M.TRRZPYK(sp, sn, e, e, None, True, False, False); te = time.perf_counter() - t
        t = time.perf_counter(); y = ref_trrzpyk(sp, sn, e, e, None, True, False, False); tt = time.perf_counter() - t
        assert x == y
        print(f"{step('TRRZPYK')} engine {te * 1000:9.1f} ms   twin {tt * 1000:10.1f} ms   same result")


if __name__ == "__main__":
    main()
