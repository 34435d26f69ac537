"""Benchmark of abduction (marvok_abduction) and of predicate invention (V2AIT1W).

Abduction: 10 rules, each with two or three conditions chained through shared
variables and one abducible literal, over 10^3 and 10^4 generated examples
whose bottom clauses hold 50 or 200 literals (terms named as the builder
names them: generated variables, and constants of the ConstantList). Prints
examples per second, the number of distinct facts and peak memory above the
memory held before the call; the plain-Python twin from the tests runs on a
prefix of the smaller table, next to the engine on the same prefix, and the
two results are compared.

Invention: V2AIT1W on theories of 10^2 and 10^3 long canonical rules (3 to 8
body literals) over 60 predicates (literals repeat across rules, so "p_"
predicates are invented and the input comes back) and with a predicate of
its own for every literal (the split theory comes back), engine and twin.

Each measurement runs in a child process so that peak memory is its own.

    PYTHONPATH=build/<you> .venv/bin/python bench/bench_abduction.py [--sizes 1000,10000]
        [--literals 50,200] [--rules 10] [--twin-examples 100] [--theories 100,1000]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_binding import as_fast, memory_kb, reset_peak  # noqa: E402

BINARY = [f"b{i}" for i in range(12)]
UNARY = [f"u{i}" for i in range(4)]
CONSTANTS = [f"c{i}" for i in range(40)]


def generate(n, literals, seed=1):
    """Bottom clauses of examples target(e<i>): generated variables for the
    example's own terms, ConstantList members for the shared ones."""
    import Marvok
    rng = random.Random(seed)
    table = {}
    for i in range(n):
        terms = [Marvok.CWJWYWS(k) for k in range(max(4, literals // 5))] + CONSTANTS
        seen = {}
        while len(seen) < literals:
            if rng.random() < 0.8:
                literal = "%s(%s,%s)" % (rng.choice(BINARY), rng.choice(terms), rng.choice(terms))
            else:
                literal = "%s(%s)" % (rng.choice(UNARY), rng.choice(terms))
            seen[literal] = None
        table[f"target(e{i})."] = list(seen)
    return table


def rules(count, seed=2):
    """Rules target(X):-b(X,Y)&b(Y,Z)[&b(Z,W)] with likes/2 of the chain's ends."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        chain = ["X", "Y", "Z", "W"][: rng.choice([3, 4])]
        body = ["%s(%s,%s)" % (rng.choice(BINARY), a, b) for a, b in zip(chain, chain[1:])]
        body.insert(rng.randrange(len(body) + 1), "likes(%s,%s)" % (chain[1], chain[-1]))
        out.append("target(X):-" + "&".join(body))
    return out


def long_theory(n, predicates, seed=3):
    """n canonical chain rules t(A,B):-q(A,C)&...; over `predicates`
    predicates their body literals repeat across rules, and with 0 every
    body literal has a predicate of its own."""
    import Marvok
    rng = random.Random(seed)
    theory = []
    fresh = iter(range(10 ** 9))
    while len(theory) < n:
        size = rng.randint(3, 8)
        chain = [Marvok.CWJWYWS(k) for k in range(size + 1)]
        body = ["q%d(%s,%s)" % (rng.randrange(predicates) if predicates else next(fresh), a, b)
                for a, b in zip(chain, chain[1:])]
        rule = Marvok.V83WF3M([["t(A,B)"] + body])
        if rule and rule not in theory:
            theory.append(rule)
    return theory


def abduction_child(job):
    """One timed abduction run in this process: its figures."""
    import Marvok
    table = generate(job["size"], job["literals"])
    if job["prefix"]:
        table = dict(list(table.items())[: job["prefix"]])
    if job["impl"] == "twin":
        from reference_abduction import ref_marvok_abduction as abduce
    else:
        abduce = Marvok.marvok_abduction
    os.chdir(tempfile.mkdtemp(prefix="marvok-bench-"))
    reset_peak()
    before, _ = memory_kb()
    start = time.perf_counter()
    facts = abduce(table, ["likes"], [], CONSTANTS, rules(job["rules"]), "coverage")
    seconds = time.perf_counter() - start
    _, peak = memory_kb()
    digest = hash(tuple(facts.items())) if job["prefix"] else None
    return {"examples": len(table), "seconds": seconds, "facts": len(facts),
            "derivations": sum(facts.values()), "peak_mb": max(0, peak - before) / 1024,
            "digest": digest}


def invention_child(job):
    """One timed V2AIT1W call in this process: its figures."""
    import io
    import contextlib
    import Marvok
    theory = long_theory(job["rules"], job["predicates"])
    if job["impl"] == "twin":
        from reference_invention import ref_v2ait1w as invent
    else:
        invent = Marvok.V2AIT1W
    reset_peak()
    before, _ = memory_kb()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        result = invent(theory)
    seconds = time.perf_counter() - start
    _, peak = memory_kb()
    return {"seconds": seconds, "kind": "input" if result is theory else "new list",
            "out": len(result), "peak_mb": max(0, peak - before) / 1024,
            "digest": hash(tuple(result))}


def run(job):
    """The figures of one job, measured in a child process."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                         check=True, capture_output=True, text=True,
                         env={**os.environ, "PYTHONHASHSEED": "0"})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--literals", default="50,200")
    parser.add_argument("--rules", type=int, default=10)
    parser.add_argument("--twin-examples", type=int, default=100)
    parser.add_argument("--theories", default="100,1000")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        job = json.loads(args.child)
        print(json.dumps((abduction_child if job["kind"] == "abduction" else invention_child)(job)))
        return

    sizes = [int(s) for s in args.sizes.split(",")]
    header = f"{'examples':>8} {'literals':>8} {'impl':>6} {'seconds':>9} {'examples/s':>11} " \
             f"{'facts':>7} {'derivations':>11} {'peak MB':>8}"
    print("marvok_abduction, %d rules" % args.rules)
    print("literals: per bottom clause; impl: engine or plain-Python twin; seconds: the call;\n"
          "facts: distinct abduced facts; derivations: the facts' counts summed;\n"
          "peak MB: peak resident memory above that before the call\n")
    print(header)
    print("-" * len(header))

    def show(r, literals, impl, note=""):
        print(f"{r['examples']:>8} {literals:>8} {impl:>6} {r['seconds']:>9.3f} "
              f"{r['examples'] / r['seconds']:>11.0f} {r['facts']:>7} {r['derivations']:>11} "
              f"{r['peak_mb']:>8.1f}{note}")

    for literals in [int(s) for s in args.literals.split(",")]:
        job = {"kind": "abduction", "literals": literals, "rules": args.rules, "prefix": 0}
        for size in sizes:
            show(run({**job, "size": size, "impl": "engine"}), literals, "engine")
        if args.twin_examples:
            prefix = {**job, "size": min(sizes), "prefix": min(args.twin_examples, min(sizes))}
            engine = run({**prefix, "impl": "engine"})
            twin = run({**prefix, "impl": "twin"})
            same = "same facts" if engine["digest"] == twin["digest"] else "FACTS DIFFER"
            first = "  (the first %d examples)" % prefix["prefix"]
            show(engine, literals, "engine", first)
            show(twin, literals, "twin", f"{first} {as_fast(engine['seconds'], twin['seconds'])}, {same}")

    print()
    print("V2AIT1W (predicate invention) on long rules (3 to 8 body literals)")
    print("rules: in the theory; preds: body predicates (own: one for each literal);\n"
          "result: the input list itself or a new list; length: rules in the result\n")
    header = f"{'rules':>6} {'preds':>6} {'impl':>6} {'seconds':>9} {'rules/s':>9} " \
             f"{'result':>9} {'length':>6} {'peak MB':>8}"
    print(header)
    print("-" * len(header))
    for n in [int(s) for s in args.theories.split(",")]:
        for predicates in (60, 0):
            job = {"kind": "invention", "rules": n, "predicates": predicates}
            engine = run({**job, "impl": "engine"})
            twin = run({**job, "impl": "twin"})
            for impl, r in (("engine", engine), ("twin", twin)):
                note = ""
                if impl == "twin":
                    same = "same result" if r["digest"] == engine["digest"] else "RESULTS DIFFER"
                    note = f"  {as_fast(engine['seconds'], r['seconds'])}, {same}"
                print(f"{n:>6} {predicates or 'own':>6} {impl:>6} {r['seconds']:>9.4f} "
                      f"{n / r['seconds']:>9.0f} {r['kind']:>9} {r['out']:>6} "
                      f"{r['peak_mb']:>8.1f}{note}")


if __name__ == "__main__":
    main()
