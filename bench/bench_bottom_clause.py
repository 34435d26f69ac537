"""Bottom-clause throughput on generated backgrounds.

    PYTHONPATH=build/<dir> python bench/bench_bottom_clause.py [--sizes 1e4 1e5 1e6]
        [--examples 1000 10000] [--depth 2] [--popper DIR]

A background of N flat facts describes trains: has_car(t,c), then per car
its length, roof, shape, load(c,l) and count(l,n); the lines of each train
are shuffled among their neighbours, so depth 2 is needed for chains that
run against file order. Examples are trains (half positive, half
negative); all other trains are unreachable facts. Then the same for the
problem folder --popper (BK.pl and its example files; by default Popper's
trains1 problem in bench/datasets/popper-trains1).

Each measurement runs in a fresh interpreter and prints:
  file       the background file's size
  read       the plain read + splitlines + strip of the background in Python
  parse      the time to read and index the background once (a call whose
             example reaches nothing)
  write      pickle.dump of the finished tables
  total      bottom_clause_generation(container="dict") wall time
  total/(parse+write)
             how many times the time of reading the background and writing
             the tables the whole call takes
  examples/s examples per second of the whole call
  one more example
             the cost of one more example, the background already read: the
             time that the same examples built again xN times over in one
             call add to the call that builds them once, per example added
             (N doubles from 4 until that call takes at least twice the
             single one, so the difference is the examples' own cost, never
             the noise of the call's fixed part)
  peak growth
             peak resident memory growth during the call (the index and the
             tables made), and its ratio to the background file's size
  index      the same for the index alone (the parse call)
  literals in the tables
             the bottom-clause literals of all examples
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

SHAPES = ["rectangle", "u_shaped", "bucket", "hexagon", "ellipse"]


def train_lines(t, rng):
    lines = []
    for c in range(rng.randint(2, 4)):
        car, load = f"c{t}_{c}", f"l{t}_{c}"
        lines += [f"has_car(t{t},{car}).", f"{rng.choice(['short', 'long'])}({car}).",
                  f"{rng.choice(['closed', 'open_car'])}({car}).",
                  f"shape({car},{rng.choice(SHAPES)}).", f"load({car},{load}).",
                  f"count({load},{rng.randint(1, 3)})."]
    return lines


def write_background(path, n_facts, seed=0):
    rng = random.Random(seed)
    trains = 0
    written = 0
    window = []
    with open(path, "w") as f:
        while written < n_facts:
            window += train_lines(trains, rng)
            trains += 1
            if len(window) > 200:  # shuffle among neighbours: some chains run backwards
                rng.shuffle(window)
                take = window[: n_facts - written]
                f.write("\n".join(take) + "\n")
                written += len(take)
                window = []
        if window and written < n_facts:
            rng.shuffle(window)
            take = window[: n_facts - written]
            f.write("\n".join(take) + "\n")
    return trains


CHILD = textwrap.dedent(r"""
    import json, os, pickle, sys, time
    import Marvok
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    os.chdir(cfg["dir"])

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    pos, neg = cfg.get("pos"), cfg.get("neg")
    if pos is None:
        pos, neg = Marvok.read_example("pos_example.f"), Marvok.read_example("neg_example.n")
    out = {"examples": len(pos) + len(neg)}
    # Warm up the code paths (imports, the progress bar, pickle) on a toy.
    Marvok.bottom_clause_generation(["p(a)."], "dict", ["p(a)."], ["p(b)."], [], 2,
                                    "warm_pos", "warm_neg", tqdm_disable=True)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak
    base = status("VmRSS:")
    t = time.perf_counter()
    if cfg["mode"] == "read":
        with open("BK.pl") as f:
            [l.strip() for l in f.read().splitlines() if l]
    elif cfg["mode"] == "parse":
        Marvok.EE8JRAI("BK.pl", "t(nothing_reaches_this).", 1, [])
    else:
        names = Marvok.bottom_clause_generation("BK.pl", "dict", pos, neg, [], cfg["depth"],
                                                tqdm_disable=True)
    out["time"] = time.perf_counter() - t
    out["peak"] = status("VmHWM:") - base
    if cfg["mode"] == "total":
        tables = [Marvok.read_pickle(n) for n in names]
        out["literals"] = sum(len(b) for tb in tables for b in tb.values())
        t = time.perf_counter()
        for i, tb in enumerate(tables):
            with open(f"rewrite{i}", "wb") as f:
                pickle.dump(tb, f)
        out["write"] = time.perf_counter() - t
        # The cost of one more example, the background already read: the
        # same examples built again `reps` times over in one call, against
        # the call that builds them once. Each call also reads and indexes
        # the background, and its time varies by more than a few examples
        # cost: reps doubles until the long call takes at least twice the
        # single one (each the best of three), so that the examples added,
        # not that fixed cost and its noise, make the difference.
        def best(times):
            runs = []
            for _ in range(3):
                t = time.perf_counter()
                Marvok.bottom_clause_generation("BK.pl", "m", pos * times, neg * times, [],
                                                cfg["depth"], tqdm_disable=True)
                runs.append(time.perf_counter() - t)
            return min(runs)

        once, reps = best(1), cfg["reps"]
        while (many := best(reps)) < 2 * once:
            if reps >= 1 << 16:
                raise SystemExit("examples repeated %d times take less than twice the time of "
                                 "one pass: repeated examples are no longer built again" % reps)
            reps *= 2
        out["per_ex"] = (many - once) / ((reps - 1) * out["examples"])
        out["reps"] = reps
    print(json.dumps(out))
""")


def child(directory, mode, depth, pos=None, neg=None, reps=4):
    cfg = {"dir": directory, "mode": mode, "depth": depth, "reps": reps}
    if pos is not None:
        cfg["pos"], cfg["neg"] = pos, neg
    cfg_path = os.path.join(directory, "..", "cfg.json")
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    res = subprocess.run([sys.executable, "-c", CHILD, cfg_path], capture_output=True,
                         text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def measure(directory, depth, pos=None, neg=None, reps=4):
    """Each part in a fresh interpreter, so every one of them starts cold."""
    r = child(directory, "total", depth, pos, neg, reps)
    r["total"] = r.pop("time")
    parse = child(directory, "parse", depth, pos, neg)
    r["parse"], r["index_peak"] = parse["time"], parse["peak"]
    r["read"] = child(directory, "read", depth, pos, neg)["time"]
    return r


def report(label, size, r):
    per_ex = r["per_ex"]
    print(f"{label:<31} file {size / 1e6:5.1f} MB  read {r['read'] * 1e3:6.1f} ms  "
          f"parse {r['parse'] * 1e3:6.1f} ms  write {r['write'] * 1e3:5.1f} ms  "
          f"total {r['total'] * 1e3:6.1f} ms  total/(parse+write) {r['total'] / (r['parse'] + r['write']):4.2f}  "
          f"examples/s {r['examples'] / r['total']:9.0f}  "
          f"one more example {per_ex * 1e6:6.2f} us (repeated x{r['reps']})  "
          f"peak growth {r['peak'] / 1e6:6.1f} MB ({r['peak'] / size:4.2f}x the file)  "
          f"index {r['index_peak'] / 1e6:6.1f} MB ({r['index_peak'] / size:4.2f}x the file)  "
          f"literals in the tables {r['literals']}")
    return per_ex


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", nargs="+", type=float, default=[1e4, 1e5, 1e6])
    ap.add_argument("--examples", nargs="+", type=int, default=[1000, 10000])
    ap.add_argument("--depth", type=int, default=2)
    ap.add_argument("--popper", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "datasets", "popper-trains1"))
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="marvok-bench-")
    try:
        per_example = {}
        smallest_trains = None
        for n in sorted(map(int, args.sizes)):
            d = os.path.join(work, f"n{n}")
            os.mkdir(d)
            trains = write_background(os.path.join(d, "BK.pl"), n)
            smallest_trains = smallest_trains or trains
            size = os.path.getsize(os.path.join(d, "BK.pl"))
            done = set()
            for e in args.examples:
                k = min(e, trains)
                if k in done:
                    continue
                done.add(k)
                pos = [f"eastbound(t{t})." for t in range(0, k, 2)]
                neg = [f"eastbound(t{t})." for t in range(1, k, 2)]
                r = measure(d, args.depth, pos, neg)
                per_example[(n, e)] = report(f"{n:>8} facts {len(pos) + len(neg):>6} examples", size, r)
        # The same examples over ever more unreachable facts.
        sizes = sorted(map(int, args.sizes))
        k = min(args.examples[0], smallest_trains)
        pos = [f"eastbound(t{t})." for t in range(0, k, 2)]
        neg = [f"eastbound(t{t})." for t in range(1, k, 2)]
        base = None
        for n in sizes:
            r = child(os.path.join(work, f"n{n}"), "total", args.depth, pos, neg, reps=60)
            base = base or r["per_ex"]
            print(f"same {k} examples over {n:>8} facts: one more example {r['per_ex'] * 1e6:6.2f} us "
                  f"(repeated x{r['reps']}), {(r['per_ex'] / base - 1) * 100:+.1f}% against its cost over "
                  f"{sizes[0]} facts")
        if os.path.isdir(args.popper):
            d = os.path.join(work, "popper")
            shutil.copytree(args.popper, d)
            size = os.path.getsize(os.path.join(d, "BK.pl"))
            report(os.path.basename(os.path.normpath(args.popper)), size, measure(d, args.depth))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
