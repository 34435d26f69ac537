"""Marvok's main job on the data the project ships: reads the background
knowledge and the examples of each problem under data/, and prints the
head template and the canonical form of each rule that links an example's
head to the background facts about its first argument."""
import os
import sys

import Marvok

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def problems():
    data = os.path.join(ROOT, "data")
    for name in sorted(os.listdir(data)) if os.path.isdir(data) else []:
        folder = os.path.join(data, name)
        if os.path.exists(os.path.join(folder, "BK.pl")):
            yield name, folder


def lines(path):
    with open(path) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("%")]


def main():
    found = False
    for name, folder in problems():
        found = True
        facts = lines(os.path.join(folder, "BK.pl"))
        pos = lines(os.path.join(folder, "pos_example.f"))
        print("== %s: %d facts, %d positive examples" % (name, len(facts), len(pos)))
        for example in pos[:3]:
            head = Marvok.Z4AR5FE(example, [])
            first = Marvok.Clause(example).args()[0]
            body = [f.rstrip(".") for f in facts if first in Marvok.Clause(f).args()][:3]
            print(" ", example, "->", head, "->", Marvok.V83WF3M([[example] + body]))
    if not found:
        print("no problem under data/", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
