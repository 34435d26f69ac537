"""What max_literals and key_size cost on the trains1 problem.

    python bench/bench_settings.py [--repeat 3] [--threads 8]

For each row of the table in the guide (docs/learning.md, "key_size and
max_literals: what they cost"), in a fresh process per run: bottom clauses
of Popper's trains1 problem (bench/datasets/popper-trains1), a 70%
split after random.seed(0), then marvok_learn on it and an evaluation of
its theory on the rest. Prints, per row, the median over --repeat runs of
the learning time (result.time_learn), the whole marvok_learn call and the
process's peak memory, with the rules and the training and test accuracy
(the same in every run), and the machine's core count and load."""
import argparse
import contextlib
import io
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

DATASET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "datasets", "popper-trains1")
ROWS = [(2, None), (3, None), (3, "all"), (4, None), (4, 100), (4, "all"), (5, None),
        (5, "all")]


def run(max_literals, key_size):
    """One run in this process: JSON with the figures of one table row."""
    import Marvok as M
    os.chdir(DATASET)
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet:
        pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
        random.seed(0)
        train_pos, test_pos, train_neg, test_neg = M.marvok_train_test_split(0.3, True, pos, neg)
        size = {"none": [], "all": len(train_pos)}.get(key_size)
        size = int(key_size) if size is None else size
        t = time.perf_counter()
        r = M.marvok_learn(train_pos, train_neg, file="BK.pl", max_literals=max_literals,
                           key_size=size)
        whole = time.perf_counter() - t
        test = (M.evaluate_theory_prolog(r.hypothesis, "BK.pl", test_pos, test_neg).accuracy
                if r.hypothesis else 0)
    print(json.dumps({"key_size": size or max(1, len(train_pos) // 10),
                      "rules": len(r.hypothesis), "learning": r.time_learn, "whole": whole,
                      "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "accuracy": [r.accuracy, test]}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--run", nargs=2)
    a = ap.parse_args()
    if a.run:
        return run(int(a.run[0]), a.run[1])
    print("machine: %d cores; load average %.1f (the last minute); %d threads" % (
        os.cpu_count(), os.getloadavg()[0], a.threads))
    print("medians of %d runs, each in a fresh process: learning is result.time_learn, whole "
          "call marvok_learn's wall time, peak memory the process's" % a.repeat)
    print("| max_literals | key_size | rules | learning | whole call | peak memory | "
          "training / test accuracy |")
    print("|---|---|---|---|---|---|---|")
    env = dict(os.environ, MARVOK_THREADS=str(a.threads))
    for max_literals, key_size in ROWS:
        runs = [json.loads(subprocess.run(
            [sys.executable, __file__, "--run", str(max_literals), str(key_size).lower()],
            env=env, check=True, capture_output=True, text=True).stdout)
            for _ in range(a.repeat)]
        first = runs[0]
        same = all((r["rules"], r["accuracy"]) == (first["rules"], first["accuracy"])
                   for r in runs)

        def median(key):
            return statistics.median(r[key] for r in runs)

        print("| %d | %d | %d | %.2f s | %.2f s | %.0f MB | %.3g / %.3g |%s" % (
            max_literals, first["key_size"], first["rules"], median("learning"),
            median("whole"), median("peak"), first["accuracy"][0], first["accuracy"][1],
            "" if same else " (results differ between runs)"))


if __name__ == "__main__":
    main()
