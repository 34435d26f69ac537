"""The predicate relation (CRFJZ0D) and a whole learning run on a real problem.

    PYTHONPATH=build/<dir> python bench/bench_relation.py [--problem DIR]
        [--max-literals 2] [--repeat 3] [--save FILE] [--check FILE]

Builds the bottom clauses of the problem's examples in memory, then, after
random.seed(0), walks the learning run's first steps as marvok_learn does
(head template, arity table, then CRFJZ0D with the number of positives as
the seed) and times CRFJZ0D; then, after random.seed(0) again, times
marvok_learn as one call. Prints the size of the sampled bottom clauses
(their literals, and the pairs of literals within each clause), the
relation time (best of --repeat, each call reseeds) and its number of
ordered predicate pairs, the learning run's time and theory, and its
metrics on the training examples, each named.

--save writes the relation, the theory and the metrics to FILE as JSON;
--check compares them with a FILE saved earlier (say, by another build) and
says whether they are identical. The default problem is the drug
interaction problem in bench/datasets."""
import argparse
import contextlib
import io
import json
import os
import random
import shutil
import sys
import tempfile
import time

DEFAULT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "datasets",
                       "popper-noisy-drugdrug")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--problem", default=DEFAULT)
    ap.add_argument("--max-literals", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--save")
    ap.add_argument("--check")
    a = ap.parse_args()
    import Marvok as M

    folder = os.path.abspath(a.problem)
    # The learning run writes its program files into the working directory.
    work = tempfile.mkdtemp()
    for name in ("BK.pl", "pos_example.f", "neg_example.n"):
        shutil.copy(os.path.join(folder, name), work)
    os.chdir(work)
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
    bc_time = time.perf_counter() - t

    # The first steps of marvok_learn, with its arguments.
    random.seed(0)
    npos = len(pos)
    M.LDLCI4T(pos, neg, npos, npos, [])
    state = random.getstate()
    best = None
    for _ in range(a.repeat):
        random.setstate(state)
        t = time.perf_counter()
        relation = M.CRFJZ0D(pos, len(pos), [], [], False)
        s = time.perf_counter() - t
        best = s if best is None else min(best, s)
    size = max(1, npos // 10)
    random.seed(npos)
    sample = random.sample(sorted(pos), size)
    literals = [len(pos[k]) for k in sample]

    random.seed(0)
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        result = M.marvok_learn(pos, neg, max_literals=a.max_literals, verbose=True)
    learn = time.perf_counter() - t
    metrics = [result.accuracy, result.precision, result.sensitivity, result.specificity,
               result.fscore]

    print("problem %s: %d positive and %d negative examples; bottom clauses built in %.2f s" % (
        os.path.basename(folder), len(pos), len(neg), bc_time))
    print("  sample of %d positive bottom clauses: %d literals in all, %d in the longest, "
          "%.0f pairs of literals within a clause" % (
              len(literals), sum(literals), max(literals), sum(n * (n - 1) / 2 for n in literals)))
    print("  relation (CRFJZ0D)        %9.1f ms, best of %d; %d ordered pairs of predicates" % (
        best * 1e3, a.repeat, len(relation)))
    print("  marvok_learn max_literals %d %8.1f ms for the whole call; theory %s" % (
        a.max_literals, learn * 1e3, result.hypothesis))
    print("  training metrics          accuracy %s, precision %s, sensitivity %s, specificity %s, "
          "F1 %s" % tuple(metrics))
    record = {"relation": relation, "theory": result.hypothesis, "metrics": metrics}
    if a.save:
        with open(a.save, "w") as f:
            json.dump(record, f)
    if a.check:
        with open(a.check) as f:
            old = json.load(f)
        for key in record:
            same = "the same as in" if old[key] == record[key] else "DIFFERENT from"
            print("  %-25s %s %s" % (key + ":", same, a.check))
    os.chdir(folder)
    shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
