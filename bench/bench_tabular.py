"""Tabular conversion benchmark: a generated table of N rows and 20 columns
(half numeric, half categorical) through prepare_logic_rules and
prepare_examples, then print_rules on generated rules.

Prints rows per second, each file's bytes per second, the peak memory that
the conversion adds against the DataFrame's own size, and the same road
through the plain-Python twin (tests/reference_tabular.py) on a
prefix of the table. Each measurement of memory runs in a fresh interpreter.
Then prepare_logic_rules on one column of --unique distinct values, once
ASCII names and once names of other scripts, which are checked against
SWI-Prolog's reader.

    PYTHONPATH=build/<dir> .venv/bin/python bench/bench_tabular.py [--rows 1000000] [--prefix 10000] [--rules 10000] [--unique 100000]
    .venv/bin/python bench/bench_tabular.py --road 10000 20000 [--columns 200] [--div 4] [--key-size 10]

--road runs the whole table road instead, once for each row count, each in
a fresh interpreter: a generated table of --columns numeric columns (values
0 to 1 in steps of 0.001; the class depends on two of them, with noise),
prepare_logic_rules with default_div --div, prepare_examples,
bottom_clause_generation, then marvok_learn after random.seed(0) with
min_pos 20, max_neg 1% of the negatives and key_size --key-size. Prints
the time of each step, marvok_learn's learning time (result.time_learn)
and processor time, and the process's peak memory, with the theory's size and training
accuracy.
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
sys.path.insert(0, HERE)
from bench_learning import yes_no  # noqa: E402

WORDS = ["red", "Dark Green", "blue", "yellow", "A b", "x_y", "north", "South", "east", "west"]
# Names of other scripts (Latin with accents, Greek, Cyrillic, Han, kana,
# Devanagari with its vowel signs, Arabic) that Prolog reads as one atom.
SCRIPT_WORDS = ["Straße", "köln", "Ärger", "東京", "σοφία", "Москва", "ありがとう", "हिन्दी", "مرحبا",
                "ünïcode"]


def make_table(rows, seed=0):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    cols = {}
    for i in range(5):
        cols["int %d" % i] = rng.integers(0, 10 ** (i + 1), rows)
        cols["real %d" % i] = np.round(rng.normal(50, 20, rows), i + 1)
    for i in range(10):
        vocab = ["%s %d" % (WORDS[k % len(WORDS)], k) for k in range(5 * 10 ** (i % 3))]
        cols["cat %d" % i] = pd.Series(rng.choice(vocab, rows), dtype=object)
    cols["target"] = rng.choice(["no", "yes"], rows)
    return pd.DataFrame(cols)


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(rows, work):
    """One conversion in this interpreter; the figures as a dict."""
    import Marvok

    df = make_table(rows)
    features = [c for c in df.columns if c != "target"]
    frame_bytes = int(df.memory_usage(deep=True).sum())
    os.chdir(work)
    base = rss_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here
        peak_reset = True
    except OSError:
        peak_reset = False
    t = time.perf_counter()
    Marvok.prepare_logic_rules(df, features)
    t_logic = time.perf_counter() - t
    t = time.perf_counter()
    Marvok.prepare_examples(df, "target")
    t_examples = time.perf_counter() - t
    peak = rss_kib("VmHWM")
    sizes = {name: os.path.getsize(name) for name in
             ("BK.pl", "meta_data.info", "pos_example.f", "neg_example.n")}
    return {"rows": rows, "frame_bytes": frame_bytes, "added_peak_bytes": (peak - base) * 1024,
            "peak_reset": peak_reset, "t_logic": t_logic, "t_examples": t_examples, "sizes": sizes}


def run_child(rows):
    with tempfile.TemporaryDirectory(prefix="marvok-bench-") as work:
        code = ("import json, sys; sys.path.insert(0, %r); import bench_tabular as b; "
                "print(json.dumps(b.measure(%d, %r)))" % (HERE, rows, work))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])


def mb(n):
    return "%.1f MB" % (n / 1e6) if n >= 1e5 else "%d bytes" % n


def report(fig):
    rows = fig["rows"]
    print("module, %d rows x 20 columns (bytes written, and per second of the operation that "
          "writes them):" % rows)
    print("  prepare_logic_rules %.2f s, %.0f rows/s; prepare_examples %.3f s, %.0f rows/s" % (
        fig["t_logic"], rows / fig["t_logic"], fig["t_examples"], rows / fig["t_examples"]))
    for name, size in fig["sizes"].items():
        t = fig["t_logic"] if name in ("BK.pl", "meta_data.info") else fig["t_examples"]
        print("  %-15s %12s  %8.1f MB/s" % (name, mb(size), size / t / 1e6))
    note = "" if fig["peak_reset"] else " (peak since start: clear_refs unavailable)"
    print("  the DataFrame's own size %s; peak memory added by the conversion %s (%.2f x the DataFrame)%s" % (
        mb(fig["frame_bytes"]), mb(fig["added_peak_bytes"]),
        fig["added_peak_bytes"] / fig["frame_bytes"], note))


def prefix_road(rows):
    """Module and plain-Python twin on the same prefix, in temporary folders."""
    import Marvok
    import reference_tabular as R

    df = make_table(rows)
    features = [c for c in df.columns if c != "target"]
    out = {}
    for name, logic, examples in (
            ("module", Marvok.prepare_logic_rules, Marvok.prepare_examples),
            ("plain Python", R.ref_prepare_logic_rules, R.ref_prepare_examples)):
        with tempfile.TemporaryDirectory(prefix="marvok-bench-") as work:
            start = os.getcwd()
            os.chdir(work)
            try:
                t = time.perf_counter()
                logic(df, features)
                examples(df, "target")
                out[name] = time.perf_counter() - t
                with open("BK.pl", "rb") as f:
                    out[name + " bytes"] = f.read()
            finally:
                os.chdir(start)
    same = out["module bytes"] == out["plain Python bytes"]
    print("prefix of %d rows, both operations: module %.4f s (%.0f rows/s), plain Python %.3f s "
          "(%.0f rows/s), the module %.1fx as fast; the same BK.pl from both: %s" % (
              rows, out["module"], rows / out["module"], out["plain Python"],
              rows / out["plain Python"], out["plain Python"] / out["module"], yes_no(same)))


def rules_road(count):
    import Marvok
    import reference_tabular as R

    df = make_table(1000)
    features = [c for c in df.columns if c != "target"]
    with tempfile.TemporaryDirectory(prefix="marvok-bench-") as work:
        start = os.getcwd()
        os.chdir(work)
        try:
            Marvok.prepare_logic_rules(df, features)
            table = Marvok.O0UYXHW("meta_data.info")
            encoded = [p for p, r in table.items() if r]
            rng = random.Random(0)
            rules = []
            for _ in range(count):
                body = ["%s(A,g%d)" % (p, rng.randrange(3)) for p in rng.sample(encoded, 3)]
                body.append("cat_0(A,red_0)")
                rules.append("target(A):-" + ",".join(body))
            t = time.perf_counter()
            got = Marvok.print_rules(rules)
            t_module = time.perf_counter() - t
            t = time.perf_counter()
            want = R.ref_print_rules(rules)
            t_twin = time.perf_counter() - t
        finally:
            os.chdir(start)
    print("print_rules on %d rules of 4 body literals: module %.4f s (%.0f rules/s), plain Python "
          "%.3f s (%.0f rules/s), the module %.1fx as fast; the same result from both: %s" % (
              count, t_module, count / t_module, t_twin, count / t_twin, t_twin / t_module,
              yes_no(got == want)))


def unique_values_road(count):
    """prepare_logic_rules on one column of `count` distinct values: ASCII
    names, then names of other scripts; the seconds of each."""
    import pandas as pd
    import Marvok

    tables = {"ASCII": ["%s_%d" % (WORDS[i % len(WORDS)], i) for i in range(count)],
              "non-ASCII": ["%s_%d" % (SCRIPT_WORDS[i % len(SCRIPT_WORDS)], i) for i in range(count)]}
    seconds = {}
    with tempfile.TemporaryDirectory(prefix="marvok-bench-") as work:
        start = os.getcwd()
        os.chdir(work)
        try:
            Marvok.prepare_logic_rules(pd.DataFrame({"c": SCRIPT_WORDS}), ["c"])  # Prolog started
            for name, values in tables.items():
                df = pd.DataFrame({"c": pd.Series(values, dtype=object)})
                t = time.perf_counter()
                Marvok.prepare_logic_rules(df, ["c"])
                seconds[name] = time.perf_counter() - t
        finally:
            os.chdir(start)
    print("prepare_logic_rules on one column of %d distinct values: ASCII %.3f s (%.1f us each), "
          "non-ASCII %.3f s (%.1f us each), %.1fx the ASCII time" % (
              count, seconds["ASCII"], seconds["ASCII"] / count * 1e6, seconds["non-ASCII"],
              seconds["non-ASCII"] / count * 1e6, seconds["non-ASCII"] / seconds["ASCII"]))


def table_road(rows, columns, div, key_size):
    """The whole table road on a generated table of numeric columns, in
    this interpreter: its figures as a dict."""
    import numpy as np
    import pandas as pd
    import resource
    import Marvok

    rng = np.random.default_rng(0)
    names = ["x%d" % i for i in range(columns)]
    df = pd.DataFrame(rng.random((rows, columns)).round(3), columns=names)
    df["healthy"] = df["x0"] + df["x1"] + 0.2 * rng.standard_normal(rows) < 1.3  # False first: positive
    out = {}
    with tempfile.TemporaryDirectory(prefix="marvok-bench-") as work:
        os.chdir(work)
        t = time.perf_counter()
        Marvok.prepare_logic_rules(df, names, default_div=div)
        Marvok.prepare_examples(df, "healthy", example_label="ill")
        out["convert"] = time.perf_counter() - t
        constants = Marvok.read_constants_meta_info()
        t = time.perf_counter()
        pos, neg = Marvok.bottom_clause_generation(constant_set=constants, container="memory",
                                                   tqdm_disable=True)
        out["bottom"] = time.perf_counter() - t
        random.seed(0)
        t, cpu = time.perf_counter(), time.process_time()
        r = Marvok.marvok_learn(pos, neg, file="BK.pl", constant_set=constants, min_pos=20,
                                max_neg=len(neg) // 100, key_size=key_size, verbose=True)
        out["learn"], out["cpu"] = time.perf_counter() - t, time.process_time() - cpu
    out.update(pos=len(pos), neg=len(neg), max_neg=len(neg) // 100, learning=r.time_learn,
               rules=len(r.hypothesis), accuracy=r.accuracy,
               peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    return out


def table_roads(args):
    for rows in args.road:
        code = ("import json, sys; sys.path.insert(0, %r); import bench_tabular as b; "
                "print(json.dumps(b.table_road(%d, %d, %d, %d)))" % (
                    HERE, rows, args.columns, args.div, args.key_size))
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        r = json.loads(done.stdout.strip().splitlines()[-1])
        print("%d rows x %d numeric columns, default_div %d (%d positive, %d negative examples), "
              "min_pos 20, max_neg %d (1%% of the negatives), key_size %d:" % (
                  rows, args.columns, args.div, r["pos"], r["neg"], r["max_neg"], args.key_size))
        print("  conversion %.1f s, bottom clauses %.1f s, marvok_learn %.1f s (learning %.1f s, "
              "processor time %.1f s); peak memory of the process %.2f GB; %d rules, training "
              "accuracy %s" % (r["convert"], r["bottom"], r["learn"], r["learning"], r["cpu"],
                               r["peak"] / 1e9, r["rules"], r["accuracy"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--prefix", type=int, default=10000)
    ap.add_argument("--rules", type=int, default=10000)
    ap.add_argument("--unique", type=int, default=100000)
    ap.add_argument("--road", type=int, nargs="+", help="the whole table road for these row counts")
    ap.add_argument("--columns", type=int, default=200)
    ap.add_argument("--div", type=int, default=4)
    ap.add_argument("--key-size", type=int, default=10)
    args = ap.parse_args()
    if args.road:
        return table_roads(args)
    report(run_child(args.rows))
    prefix_road(args.prefix)
    rules_road(args.rules)
    unique_values_road(args.unique)


if __name__ == "__main__":
    main()
