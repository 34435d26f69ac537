"""Builds the bottom clauses of a shipped example problem and prints them.

    python scripts/demo_bottom_clauses.py [problem directory] [depth]

The problem directory (default data/trains) holds BK.pl, pos_example.f and
neg_example.n. They are copied into a temporary working directory, where
bottom_clause_generation writes positive_bottom_clause and
negative_bottom_clause; the stored tables are read back and summarised.
"""
import os
import shutil
import sys
import tempfile

import Marvok

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ("BK.pl", "pos_example.f", "neg_example.n")


def main(argv):
    problem = argv[1] if len(argv) > 1 else os.path.join(HERE, "..", "data", "trains")
    depth = int(argv[2]) if len(argv) > 2 else 2
    problem = os.path.abspath(problem)
    start = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="marvok-demo-") as work:
        for name in FILES:
            shutil.copy(os.path.join(problem, name), work)
        os.chdir(work)
        try:
            pos_file, neg_file = Marvok.bottom_clause_generation(depth=depth, tqdm_disable=True)
            tables = [("positive", Marvok.read_pickle(pos_file)),
                      ("negative", Marvok.read_pickle(neg_file))]
        finally:
            os.chdir(start)
    print(f"Bottom clauses of {problem} at depth {depth}")
    for side, table in tables:
        sizes = [len(body) for body in table.values()]
        print(f"{side}: {len(table)} examples, {sum(sizes)} literals "
              f"(min {min(sizes, default=0)}, max {max(sizes, default=0)} per example)")
        for example, body in table.items():
            print(f"  {example} :- {', '.join(body)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
