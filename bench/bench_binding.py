"""Benchmark of the binding step (C33Y4E4).

Binds a candidate theory, made from the generated table by the learner's own
steps (arity table, predicate relation, meta-rule shapes, candidate theory,
longest rule first), to 10^3 and 10^4 examples whose bottom clauses hold 20 to
200 literals, with max_literals 2 and 3, and prints examples per second, rules
per second (rules listed in the ExampleHypothesisList) and peak memory above
the memory held before the call. The plain-Python twin from the tests is timed
on a prefix of the smaller table, next to the engine on the same prefix.

Each measurement runs in a child process so that peak memory is its own.

    PYTHONPATH=build/<you> .venv/bin/python bench/bench_binding.py [--sizes 1000,10000]
        [--max-literals 2,3] [--twin-examples 50]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

PREDICATES = [(f"p{i}", 1 + (i % 3 != 0)) for i in range(14)]


def generate(n, seed=1):
    """Bottom clauses named as the builder names them: terms by their index
    in the example's term list, more terms in longer clauses."""
    import Marvok
    rng = random.Random(seed)
    table = {}
    for i in range(n):
        size = rng.randint(20, 200)
        terms = max(4, size // 4)
        seen = {}
        while len(seen) < size:
            p, arity = rng.choice(PREDICATES)
            seen[Marvok.EBNWM93(p, [Marvok.CWJWYWS(rng.randrange(terms)) for _ in range(arity)])] = None
        table[f"target(e{i},f{i})."] = list(seen)
    return table


def theory_for(table, max_literals):
    import Marvok
    random.seed(0)
    head = Marvok.Z4AR5FE(next(iter(table)), [])
    arity = Marvok.LDLCI4T(table, {}, len(table), 0, [])
    relation = Marvok.CRFJZ0D(table, len(table), [], [], False)
    meta = Marvok.GNW45FQ(table, [], max_literals, False, [])
    theory = Marvok.EUSOTFW(head, meta, arity, relation, False)
    theory.sort(key=len, reverse=True)
    return head, arity, theory


def memory_kb():
    """(current, peak) resident size in kB."""
    current = peak = 0
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS"):
                    current = int(line.split()[1])
                elif line.startswith("VmHWM"):
                    peak = int(line.split()[1])
    except OSError:
        import resource
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        peak //= 1024 if sys.platform == "darwin" else 1
    return current, peak


def as_fast(engine_seconds, twin_seconds):
    """The engine's speed against the twin's, in words."""
    return f"the engine {twin_seconds / engine_seconds:.0f}x as fast as the twin"


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def child(job):
    import Marvok
    table = generate(job["size"])
    head, arity, theory = theory_for(table, job["max_literals"])
    if job["prefix"]:
        table = dict(list(table.items())[: job["prefix"]])
    if job["impl"] == "twin":
        from test_hypothesis_twins import ref_C33Y4E4 as bind
    else:
        bind = Marvok.C33Y4E4
    reset_peak()
    before, _ = memory_kb()
    start = time.perf_counter()
    hypotheses, _, rules = bind(table, head, theory, arity, {}, {}, [], False, True, False, 20, False)
    seconds = time.perf_counter() - start
    _, peak = memory_kb()
    listed = sum(map(len, hypotheses))
    digest = hash(tuple(tuple(h) for h in hypotheses)) if job["prefix"] else None
    return {"examples": len(table), "theory": len(theory), "seconds": seconds, "rules": listed,
            "keys": len(rules), "peak_mb": max(0, peak - before) / 1024, "digest": digest}


def run(job):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                         check=True, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--max-literals", default="2,3")
    parser.add_argument("--twin-examples", type=int, default=50)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return

    sizes = [int(s) for s in args.sizes.split(",")]
    lengths = [int(s) for s in args.max_literals.split(",")]
    header = f"{'table':>7} {'max_lit':>7} {'impl':>7} {'theory':>6} {'examples':>8} {'seconds':>9} " \
             f"{'examples/s':>11} {'rules/s':>11} {'keys':>9} {'peak MB':>8}"
    print("table: examples generated; max_lit: max_literals; impl: engine or plain-Python twin;\n"
          "theory: candidate rules; examples: examples bound; seconds: the binding call;\n"
          "rules/s: rules listed for the examples per second; keys: distinct rules bound;\n"
          "peak MB: peak resident memory above that before the call\n")
    print(header)
    print("-" * len(header))

    def show(size, ml, impl, r, note=""):
        print(f"{size:>7} {ml:>7} {impl:>7} {r['theory']:>6} {r['examples']:>8} {r['seconds']:>9.3f} "
              f"{r['examples'] / r['seconds']:>11.1f} {r['rules'] / r['seconds']:>11.0f} {r['keys']:>9} "
              f"{r['peak_mb']:>8.1f}{note}")

    for ml in lengths:
        for size in sizes:
            show(size, ml, "engine", run({"size": size, "max_literals": ml, "impl": "engine", "prefix": 0}))
        if args.twin_examples:
            size = min(sizes)
            prefix = min(args.twin_examples, size)
            engine = run({"size": size, "max_literals": ml, "impl": "engine", "prefix": prefix})
            twin = run({"size": size, "max_literals": ml, "impl": "twin", "prefix": prefix})
            same = "same rules" if engine["digest"] == twin["digest"] else "RULES DIFFER"
            first = f"  (the first {prefix} examples)"
            show(size, ml, "engine", engine, first)
            show(size, ml, "twin", twin, f"{first} {as_fast(engine['seconds'], twin['seconds'])}, {same}")


if __name__ == "__main__":
    main()
