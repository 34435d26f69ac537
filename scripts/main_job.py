"""Marvok's main job: a real learning run and a cross-validation on each
problem the project ships under data/ (Michalski's trains, a family tree,
generated trains with flipped labels), then the tabular road on a real
table (breast cancer diagnosis).

For each problem, in a temporary working directory: build the bottom
clauses of every example from the background knowledge, learn a theory
from all examples and evaluate it with the embedded Prolog engine, then
cross-validate the learner over two folds.

The tabular road, also in a temporary working directory: a pandas
DataFrame becomes background facts, example files and a MetaInformationFile;
the constants are read back, bottom clauses built, the examples split into
training and test parts, a theory learned, and its rules printed over the
recorded value ranges with their test metrics."""
import os
import random
import shutil
import sys
import tempfile

import Marvok

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FILES = ("BK.pl", "pos_example.f", "neg_example.n")
# Learning settings per problem: the trains' rule needs three body literals,
# and on the noisy trains it covers three mislabelled negatives (max_neg).
# The problems are small, so the hypothesis space is built from every
# positive example (key_size) rather than from a tenth of them.
SETTINGS = {"trains": {"max_literals": 3}, "noisy_trains": {"max_literals": 3, "max_neg": 5}}
# The argument positions whose values rules may name (the ConstantList).
CONSTANTS = {"noisy_trains": {"shape": [1], "load": [1]}}


def problems():
    data = os.path.join(ROOT, "data")
    for name in sorted(os.listdir(data)):
        folder = os.path.join(data, name)
        if all(os.path.exists(os.path.join(folder, f)) for f in FILES):
            yield name, folder


def run(name, folder):
    print("=" * 20, name, "=" * 20)
    constants = Marvok.read_constants_bk("BK.pl", [], CONSTANTS[name]) if name in CONSTANTS else []
    pos, neg = Marvok.bottom_clause_generation(constant_set=constants, container="memory",
                                               tqdm_disable=True)
    print("%d positive and %d negative examples, %d bottom-clause literals" % (
        len(pos), len(neg), sum(map(len, pos.values())) + sum(map(len, neg.values()))))
    settings = dict(SETTINGS.get(name, {}), key_size=len(pos), constant_set=constants)
    random.seed(0)
    result = Marvok.marvok_learn(pos, neg, file="BK.pl", verbose=True, **settings)
    print("Learned theory:", result.hypothesis)
    print("Training accuracy %s, precision %s, sensitivity %s, specificity %s, F1 %s; "
          "learned in %.3f s" % (result.accuracy, result.precision, result.sensitivity,
                                 result.specificity, result.fscore, result.time_learn))
    random.seed(0)
    folds = Marvok.marvok_folds(2, True, pos, neg)
    cv = Marvok.marvok_cross_validation(folds, file="BK.pl", k_fold=2, verbose=True, **settings)
    print("Cross-validation (2 folds): theory of the last fold", cv.hypothesis)
    print("  test accuracy per fold", cv.accuracy, "F1 per fold", cv.fscore)
    return result


def run_tabular(csv_path):
    import pandas as pd

    print("=" * 20, "breast cancer (tabular)", "=" * 20)
    df = pd.read_csv(csv_path)
    features = [c for c in df.columns if c != "target"]
    Marvok.prepare_logic_rules(df, features, default_div=3)
    files = Marvok.prepare_examples(df, "target", example_label="malignant")
    constants = Marvok.read_constants_meta_info()
    print("%d rows, %d columns in %d value groups each; example files %s" % (
        len(df), len(features), 3, files))
    pos, neg = Marvok.bottom_clause_generation(constant_set=constants, container="memory",
                                               tqdm_disable=True)
    random.seed(0)
    train_pos, test_pos, train_neg, test_neg = Marvok.marvok_train_test_split(0.3, True, pos, neg)
    print("training: %d malignant, %d benign; test: %d malignant, %d benign" % (
        len(train_pos), len(train_neg), len(test_pos), len(test_neg)))
    result = Marvok.marvok_learn(train_pos, train_neg, file="BK.pl", constant_set=constants,
                                 min_pos=10, max_neg=0, key_size=len(train_pos), verbose=True)
    print("Learned rules over the value ranges:")
    for rule in Marvok.print_rules(result.hypothesis):
        print("  " + rule)
    test = Marvok.evaluate_theory_prolog(result.hypothesis, "BK.pl", test_pos, test_neg, verbose=True)
    print("Test accuracy %s, precision %s, sensitivity %s, specificity %s, F1 %s" % (
        test.accuracy, test.precision, test.sensitivity, test.specificity, test.fscore))
    return test


def main():
    start = os.getcwd()
    for name, folder in problems():
        with tempfile.TemporaryDirectory(prefix="marvok-") as work:
            for f in FILES:
                shutil.copy(os.path.join(folder, f), work)
            os.chdir(work)
            try:
                run(name, folder)
            finally:
                os.chdir(start)
    csv_path = os.path.abspath(os.path.join(ROOT, "data", "breast_cancer", "breast_cancer.csv"))
    with tempfile.TemporaryDirectory(prefix="marvok-") as work:
        os.chdir(work)
        try:
            run_tabular(csv_path)
        finally:
            os.chdir(start)
    return 0


if __name__ == "__main__":
    sys.exit(main())
