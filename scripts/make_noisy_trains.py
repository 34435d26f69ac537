"""Writes the noisy trains problem under data/noisy_trains: 200 generated
trains of two to four cars, each car short or long, closed or open, with a
shape, a number of wheels and a load (a shape and a count). A train is
eastbound when it has a short closed car, but the label of about one train
in twenty is flipped, so no rule is right for every example. Deterministic:
the same files on every run."""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "noisy_trains")
TRAINS = 200
NOISE = 0.05
SHAPES = ["rectangle", "u_shaped", "bucket", "hexagon", "ellipse"]
LOADS = ["circle", "triangle", "rectangle", "hexagon"]


def build():
    rng = random.Random(1)
    facts, pos, neg, flipped = [], [], [], 0
    for t in range(1, TRAINS + 1):
        train = "t%d" % t
        east = False
        for c in range(1, rng.randint(2, 4) + 1):
            car = "c%d_%d" % (t, c)
            short = rng.random() < 0.5
            closed = rng.random() < 0.3
            east |= short and closed
            facts.append("has_car(%s,%s)." % (train, car))
            facts.append("%s(%s)." % ("short" if short else "long", car))
            facts.append("%s(%s)." % ("closed" if closed else "open_car", car))
            facts.append("shape(%s,%s)." % (car, rng.choice(SHAPES)))
            facts.append("wheels(%s,%d)." % (car, 2 if short else rng.choice([2, 2, 3])))
            facts.append("load(%s,%s,%d)." % (car, rng.choice(LOADS), rng.randint(0, 3)))
        if rng.random() < NOISE:
            east = not east
            flipped += 1
        (pos if east else neg).append("eastbound(%s)." % train)
    return facts, pos, neg, flipped


def main():
    facts, pos, neg, flipped = build()
    os.makedirs(OUT, exist_ok=True)
    for name, lines in (("BK.pl", facts), ("pos_example.f", pos), ("neg_example.n", neg)):
        with open(os.path.join(OUT, name), "w") as f:
            f.writelines(line + "\n" for line in lines)
    print("noisy_trains: %d facts, %d positives, %d negatives, %d labels flipped" % (
        len(facts), len(pos), len(neg), flipped))


if __name__ == "__main__":
    main()
