"""Writes the family-relations problem under data/family: parent/2, male/1
and female/1 facts of a four-generation family tree, with grandparent/2
as the target (every grandparent pair positive; as negatives, parent
pairs, siblings, great-grandparents and unrelated pairs). Deterministic: the same files on
every run."""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "family")
NAMES = ["ann", "bob", "carl", "dora", "eve", "fred", "gina", "hugo", "ida", "jack", "kate",
         "liam", "mia", "ned", "olga", "paul", "rita", "sam", "tina", "ugo", "vera", "walt",
         "xena", "yves", "zoe", "abel", "bea", "cid", "dina", "emil"]


def build():
    rng = random.Random(1)
    names = iter(NAMES)
    people, parents = {}, []
    couples = [(next(names), "male", next(names), "female")]
    generation = []
    for gen in range(3):
        nxt = []
        for dad, _, mum, _ in couples:
            people[dad], people[mum] = "male", "female"
            for _ in range(2 if gen < 2 else 1):
                child = next(names)
                sex = rng.choice(["male", "female"])
                people[child] = sex
                parents += [(dad, child), (mum, child)]
                nxt.append((child, sex))
        generation = nxt
        couples = []
        for child, sex in generation:
            partner = next(names, None)
            if partner is None:
                break
            if sex == "male":
                couples.append((child, sex, partner, "female"))
            else:
                couples.append((partner, "male", child, sex))
    return people, parents


def main():
    people, parents = build()
    children = {}
    for p, c in parents:
        children.setdefault(p, []).append(c)
    grand = sorted({(g, c) for g, ps in children.items() for p in ps for c in children.get(p, [])})
    parent_pairs = sorted(set(parents))
    siblings = sorted({(a, b) for ps in children.values() for a in ps for b in ps if a != b})
    great = sorted({(g, c) for g, p in grand for c in children.get(p, [])})
    rng = random.Random(2)
    others = [(a, b) for a in sorted(people) for b in sorted(people)
              if a != b and (a, b) not in grand and (a, b) not in parent_pairs]
    negatives = sorted(set(parent_pairs[:8] + siblings[:4] + great + rng.sample(others, 12)) -
                       set(grand))
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "BK.pl"), "w") as f:
        for p, c in parent_pairs:
            f.write("parent(%s,%s).\n" % (p, c))
        for name in sorted(people):
            f.write("%s(%s).\n" % (people[name], name))
    with open(os.path.join(OUT, "pos_example.f"), "w") as f:
        f.writelines("grandparent(%s,%s).\n" % pair for pair in grand)
    with open(os.path.join(OUT, "neg_example.n"), "w") as f:
        f.writelines("grandparent(%s,%s).\n" % pair for pair in negatives)
    print("family: %d facts, %d positives, %d negatives" % (
        len(parent_pairs) + len(people), len(grand), len(negatives)))


if __name__ == "__main__":
    main()
