"""Cost per literal of the logic text model: parsing (Clause(t).args()),
positional matching (ZQ5ZYI5, on pairs) and canonical renaming (V83WF3M, on
rules of three literals).

    PYTHONPATH=build/<dir> python bench/bench_logic.py [--literals 20000]
        [--pairs 10000] [--rules 5000] [--repeat 5] [--seed 1] [--engine PATH]

Each workload is timed three ways and printed in ns per literal (a pair
counts two literals, a rule three), the fastest of --repeat runs over the
whole set:
  engine     the C++ engine alone: the logic_bench program (bench/logic_bench.cc,
             built with -DMARVOK_BUILD_BENCH=ON), run on the same texts; found
             at --engine, else $MARVOK_LOGIC_BENCH, else build/bench/logic_bench
  surface    the Python module: Marvok.Clause(t).args(), Marvok.ZQ5ZYI5(a, b),
             Marvok.V83WF3M([[h, b1, b2]]), each call made from a Python loop
             (the loop's own cost, with a no-op call, is printed as 'loop')
  python     the plain-Python twin in tests/reference_logic.py
             (RefClause(t).args(), ref_match, ref_canonical)

The texts are realistic bottom-clause literals (has_car(A,B),
load(C,rectangle,3), ...; a tenth with a single-bracket list, a tenth with
a double-bracket group, none of those in the matching pairs) made by a
seeded generator that logic_bench.cc repeats step for step; the checksum of
all texts is compared with the program's before its figures are shown. The
surface results are also compared with the twin's, outside the
timing, and any difference is counted.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from reference_logic import RefClause, ref_canonical, ref_match  # noqa: E402

MASK = (1 << 64) - 1
VARS = [chr(ord("A") + i) for i in range(12)]
SHAPES = ["circle", "triangle", "rectangle", "hexagon", "diamond", "u_shaped"]
LENGTHS = ["short", "long"]
ROOFS = ["none", "flat", "jagged", "peaked", "arc"]
PREDS = [
    ("has_car", "vv"), ("load", "vsd"), ("shape", "vs"), ("length", "vl"), ("roof", "vr"),
    ("wheels", "vd"), ("closed", "v"), ("next", "vv"), ("cargo", "vb"), ("loads", "vgd"),
]


class Lcg:
    """The 64-bit LCG of logic_bench.cc, high bits drawn."""

    def __init__(self, seed):
        self.state = seed & MASK

    def pick(self, n):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return (self.state >> 33) % n


def render_arg(rng, kind):
    if kind == "v":
        return VARS[rng.pick(12)]
    if kind == "s":
        return SHAPES[rng.pick(6)]
    if kind == "d":
        return str(rng.pick(4))
    if kind == "l":
        return LENGTHS[rng.pick(2)]
    if kind == "r":
        return ROOFS[rng.pick(5)]
    if kind == "b":
        first = SHAPES[rng.pick(6)]
        return "[" + first + "," + SHAPES[rng.pick(6)] + "]"
    n = 2 + rng.pick(2)
    return "[[" + ",".join(SHAPES[rng.pick(6)] for _ in range(n)) + "]]"


def pick_pred(rng, groups):
    r = rng.pick(20 if groups else 18)
    if r < 16:
        return r % 8
    return 8 if r < 18 else 9


def render_args(rng, p):
    return [render_arg(rng, k) for k in PREDS[p][1]]


def literal(p, args):
    return PREDS[p][0] + "(" + ",".join(args) + ")"


def gen_literal(rng, groups):
    p = pick_pred(rng, groups)
    return literal(p, render_args(rng, p))


def gen_pair(rng):
    p = pick_pred(rng, False)
    b = render_args(rng, p)
    bt = literal(p, b)
    kind = rng.pick(8)
    if kind == 0:
        return bt, bt
    if kind <= 2:
        return gen_literal(rng, False), bt
    a = []
    for i, arg in enumerate(b):
        if PREDS[p][1][i] == "v":
            a.append(VARS[rng.pick(12)])
        elif rng.pick(2) == 0:
            a.append(arg)
        else:
            a.append(VARS[rng.pick(12)])
    return literal(p, a), bt


def gen_rule(rng):
    first = VARS[rng.pick(12)]
    head = "target(" + first + "," + VARS[rng.pick(12)] + ")"
    return [head, gen_literal(rng, True), gen_literal(rng, True)]


def generate(literals, pairs, rules, seed):
    rng = Lcg(seed)
    lits = [gen_literal(rng, True) for _ in range(literals)]
    prs = [gen_pair(rng) for _ in range(pairs)]
    rls = [gen_rule(rng) for _ in range(rules)]
    return lits, prs, rls


def checksum(lits, prs, rls):
    h = 14695981039346656037
    texts = lits + [t for p in prs for t in p] + [t for r in rls for t in r]
    for t in texts:
        for c in t.encode() + b"\n":
            h = ((h ^ c) * 1099511628211) & MASK
    return f"{h:016x}"


def best_ns(repeat, run):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        ns = (time.perf_counter() - t0) * 1e9
        best = ns if best is None or ns < best else best
    return best


def run_engine(path, args):
    """The engine's figures from logic_bench, or (None, reason)."""
    if not path or not os.path.isfile(path) or not os.access(path, os.X_OK):
        return None, f"no logic_bench at {path} (build with -DMARVOK_BUILD_BENCH=ON)"
    cmd = [path, "--machine", "--literals", str(args.literals), "--pairs", str(args.pairs),
           "--rules", str(args.rules), "--repeat", str(args.repeat), "--seed", str(args.seed)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"{path} did not run: {e}"
    if done.returncode != 0:
        return None, f"{path} exited {done.returncode}: {done.stderr.strip()}"
    figures = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(" ")
        figures[key] = value.strip()
    return figures, None


def timings(parse_one, match_one, canonical_one, lits, prs, hypos, repeat):
    """Best times of the three loops, each calling one workload function."""
    def parse():
        for t in lits:
            parse_one(t)

    def pairs():
        for a, b in prs:
            match_one(a, b)

    def rules():
        for h in hypos:
            canonical_one(h)

    return best_ns(repeat, parse), best_ns(repeat, pairs), best_ns(repeat, rules)


def surface_timings(M, lits, prs, hypos, repeat):
    Clause = M.Clause
    return timings(lambda t: Clause(t).args(), M.ZQ5ZYI5, M.V83WF3M, lits, prs, hypos, repeat)


def python_timings(lits, prs, hypos, repeat):
    return timings(lambda t: RefClause(t).args(), ref_match, ref_canonical, lits, prs, hypos,
                   repeat)


def loop_timings(lits, prs, hypos, repeat):
    """The bare Python loops of the surface timings, calling a no-op."""
    def noop(*_):
        return None

    return timings(noop, noop, noop, lits, prs, hypos, repeat)


def differences(M, lits, prs, hypos):
    """Number of inputs where the surface and the twin disagree."""
    parse = sum(M.Clause(t).args() != RefClause(t).args() for t in lits)
    match = sum(M.ZQ5ZYI5(a, b) != ref_match(a, b) for a, b in prs)
    canon = sum(M.V83WF3M(h) != ref_canonical(h) for h in hypos)
    return parse, match, canon


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--literals", type=int, default=20000, help="literals parsed")
    ap.add_argument("--pairs", type=int, default=10000, help="pairs matched")
    ap.add_argument("--rules", type=int, default=5000, help="3-literal rules renamed")
    ap.add_argument("--repeat", type=int, default=5, help="runs per workload; the best is shown")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--engine", default=os.environ.get("MARVOK_LOGIC_BENCH")
                    or os.path.join(ROOT, "build", "bench", "logic_bench"),
                    help="path of the logic_bench program")
    args = ap.parse_args()
    for name in ("literals", "pairs", "rules", "repeat"):
        if getattr(args, name) < 1:
            ap.error(f"--{name} must be at least 1")
    if args.seed < 0:
        ap.error("--seed must be non-negative")

    try:
        import Marvok as M
    except ImportError as e:
        sys.exit(f"cannot import Marvok ({e}); set PYTHONPATH to the build directory")

    lits, prs, rls = generate(args.literals, args.pairs, args.rules, args.seed)
    hypos = [[r] for r in rls]
    ours = checksum(lits, prs, rls)

    engine, why = run_engine(args.engine, args)
    if engine is not None and engine.get("checksum") != ours:
        why = (f"{args.engine} timed other texts (checksum {engine.get('checksum')}, "
               f"expected {ours}); its figures are left out")
        engine = None

    surface = surface_timings(M, lits, prs, hypos, args.repeat)
    python = python_timings(lits, prs, hypos, args.repeat)
    loop = loop_timings(lits, prs, hypos, args.repeat)
    diffs = differences(M, lits, prs, hypos)

    per_literal = (args.literals, 2 * args.pairs, 3 * args.rules)
    rows = [
        ("parse", "Clause(t).args()", "read_literal", 0),
        ("match", "ZQ5ZYI5(a, b)", "match_literals", 1),
        ("canonical", "V83WF3M([[h,b1,b2]])", "canonical_rule", 2),
    ]

    def cell(x):
        return f"{x:10.1f}" if x is not None else f"{'-':>10}"

    def engine_ns(key):
        return float(engine[key]) if engine and key in engine else None

    print(f"logic text model, ns per literal (best of {args.repeat} runs; checksum of the texts {ours})")
    print(f"  {args.literals} literals, {args.pairs} pairs (2 literals each), "
          f"{args.rules} rules (3 literals each)")
    print(f"  {'workload':<10} {'call':<22} {'engine':>10} {'surface':>10} {'python':>10}"
          f" {'loop':>8} {'surf/eng':>9} {'py/surf':>8}")
    for name, call, key, i in rows:
        e = engine_ns(key)
        s = surface[i] / per_literal[i]
        p = python[i] / per_literal[i]
        ratio_se = f"{s / e:9.1f}" if e else f"{'-':>9}"
        print(f"  {name:<10} {call:<22} {cell(e)} {cell(s)} {cell(p)}"
              f" {loop[i] / per_literal[i]:8.1f} {ratio_se} {p / s:8.1f}")
    e = engine_ns("canonical_clause")
    print(f"  {'canonical':<10} {'(canonical_clause)':<22} {cell(e)} {cell(None)} {cell(None)}")
    print("  engine: the C++ engine alone (logic_bench); surface: the module's call from a Python loop;\n"
          "  python: the plain-Python twin; loop: the bare Python loop with a no-op call, included\n"
          "  in surface and python; surf/eng: surface time over engine time; py/surf: python time\n"
          "  over surface time; (canonical_clause): the engine's renaming of one clause alone")
    if why:
        print(f"  engine column empty: {why}")
    print(f"  inputs where the surface and the twin give other results: parse {diffs[0]}/{args.literals}, "
          f"match {diffs[1]}/{args.pairs}, canonical {diffs[2]}/{args.rules}")


if __name__ == "__main__":
    main()
