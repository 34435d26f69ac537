"""Learning runs and cross-validation, end to end on the family problem."""
import os
import random

import pytest

import Marvok

GRANDPARENT = "grandparent(A,B):-parent(A,C),parent(C,B)"


def test_learning_run_finds_grandparent(family, capsys):
    pos, neg = family
    random.seed(1)
    result = Marvok.marvok_learn(pos, neg)
    assert result.hypothesis[0] == GRANDPARENT
    assert result.sensitivity == 1.0 and type(result.time_learn) is float
    out = capsys.readouterr()
    assert "+----------+ Hypothesis +----------+\n" in out.out
    assert "+----------+ Training +----------+\n" in out.out
    assert out.out.index("Hypothesis") < out.out.index("Training")
    assert sorted(os.listdir()) == ["BK.pl", "neg_example.n", "pos_example.f"]


def test_quiet_run_prints_nothing_and_repeats_from_the_same_state(family, capsys):
    pos, neg = family
    random.seed(3)
    quiet = Marvok.marvok_learn(pos, neg, verbose=True)
    assert capsys.readouterr() == ("", "")
    random.seed(3)
    loud = Marvok.marvok_learn(pos, neg, eval_fn="anything")
    assert loud.hypothesis == quiet.hypothesis
    assert (loud.accuracy, loud.fscore) == (quiet.accuracy, quiet.fscore)
    assert random.random() == (random.seed(3), Marvok.marvok_learn(pos, neg, verbose=True),
                               random.random())[2]


def test_given_meta_rules_and_an_empty_theory(family):
    pos, neg = family
    metas = ["P(A,B):-Q(A,B)"]
    result = Marvok.marvok_learn(pos, neg, file="no_such_file.pl", meta_rule=metas, verbose=True)
    # parent(A,B) alone covers negatives: nothing is selected, nothing evaluated.
    assert result.hypothesis == [] and metas == ["P(A,B):-Q(A,B)"]
    assert (result.accuracy, result.precision, result.fscore) == (0, 0, 0)


@pytest.mark.parametrize("pos,error", [({}, IndexError), ("positive_bottom_clause", AttributeError)])
def test_learning_run_errors_before_any_draw(pos, error):
    state = random.getstate()
    with pytest.raises(error):
        Marvok.marvok_learn(pos, {}, verbose=True)
    assert random.getstate() == state


def test_cross_validation(family):
    pos, neg = family
    random.seed(0)
    folds = Marvok.marvok_folds(2, True, pos, neg)
    result = Marvok.marvok_cross_validation(folds, k_fold=2, verbose=True)
    assert len(result.accuracy) == len(result.fscore) == 2
    assert all(v is None or 0 <= v <= 1 for v in result.accuracy + result.sensitivity)
    assert type(result.time_learn) is float and result.hypothesis


def test_cross_validation_with_one_fold_learns_nothing(family, capsys):
    folds = Marvok.marvok_folds(2, False, *family)
    result = Marvok.marvok_cross_validation(folds, k_fold=1)
    assert (result.hypothesis, result.accuracy, result.specificity) == ([], [0], [0])


@pytest.mark.parametrize("k_fold,error,match", [
    (0, UnboundLocalError, "'H'"),
    (-2, UnboundLocalError, "'H'"),
    (3, KeyError, "2"),
    (10, KeyError, "2"),
])
def test_cross_validation_checks_folds_before_any_effect(family, k_fold, error, match):
    pos, neg = family
    folds = Marvok.marvok_folds(2, False, pos, neg)
    before = {k: list(v) for k, v in pos.items()}
    state = random.getstate()
    with pytest.raises(error, match=match):
        Marvok.marvok_cross_validation(folds, k_fold=k_fold, verbose=True)
    assert random.getstate() == state
    assert {k: list(v) for k, v in pos.items()} == before


def test_cross_validation_missing_negative_fold(family):
    pos, _ = family
    folds = Marvok.MarvokFold({0: pos, 1: {}}, {}, pos, {})
    with pytest.raises(KeyError) as err:
        Marvok.marvok_cross_validation(folds, k_fold=2, verbose=True)
    assert err.value.args == (1,)


# Whole theories, pinned where the road is deterministic under a seed (max_literals 3 makes
# the candidate theory long enough that its longest-first sort decides what is selected).
PINNED = {
    1: ["grandparent(A,B):-parent(A,C),parent(C,B)",
        "grandparent(A,B):-parent(C,B),parent(C,D),male(A)",
        "grandparent(A,B):-parent(C,B),parent(C,D),parent(D,E)",
        "grandparent(A,B):-parent(C,B),parent(C,D),female(A)",
        "grandparent(A,B):-parent(C,B),parent(B,D),male(B)",
        "grandparent(A,B):-parent(C,B),parent(B,D),female(D)"],
    6: ["grandparent(A,B):-parent(A,C),parent(C,B)",
        "grandparent(A,B):-parent(C,B),parent(C,D),male(C)",
        "grandparent(A,B):-parent(C,B),parent(B,D),female(B)",
        "grandparent(A,B):-parent(C,B),parent(B,D),male(A)",
        "grandparent(A,B):-parent(C,B),parent(B,D),male(B)"],
    9: ["grandparent(A,B):-parent(A,C),parent(C,B)",
        "grandparent(A,B):-parent(C,B),parent(C,D),male(A)",
        "grandparent(A,B):-parent(C,B),parent(C,D),female(A)",
        "grandparent(A,B):-parent(C,B),parent(B,D),male(B)",
        "grandparent(A,B):-parent(C,B),parent(B,D),female(A)",
        "grandparent(A,B):-parent(C,B),parent(B,D),male(A)"],
}


@pytest.mark.parametrize("seed", sorted(PINNED), ids=lambda seed: "seed-%d" % seed)
def test_learning_run_gives_the_pinned_theory(family, seed):
    random.seed(seed)
    result = Marvok.marvok_learn(*family, max_literals=3, verbose=True)
    assert result.hypothesis == PINNED[seed]
    metrics = (result.accuracy, result.precision, result.sensitivity, result.specificity,
               result.fscore)
    assert metrics == (0.404, 0.364, 1.0, 0.097, 0.533)


def test_cross_validation_gives_the_pinned_theory_and_metrics(family):
    random.seed(2)
    folds = Marvok.marvok_folds(3, True, *family)
    result = Marvok.marvok_cross_validation(folds, k_fold=3, max_literals=3, verbose=True)
    assert result.hypothesis == ["grandparent(A,B):-parent(A,C),parent(C,B)",
                                 "grandparent(A,B):-parent(C,B),parent(C,D),female(A)",
                                 "grandparent(A,B):-parent(C,B),parent(B,D),male(A)",
                                 "grandparent(A,B):-parent(C,B),parent(B,D),female(A)"]
    assert (result.accuracy, result.fscore) == ([0.471, 0.333, 0.467], [0.571, 0.5, 0.556])


def stepwise(pos, neg, min_pos=1, max_neg=0, optimize=False, reduce_bc=False, bc_count=20,
             rule_noise_check=False, pi=False, recursive=False):
    """The theory of a learning run made step by step with the module's own
    operations, the coverage maps built from the caller's lists."""
    head = Marvok.Z4AR5FE(next(iter(pos)), [])
    arity = Marvok.LDLCI4T(pos, neg, len(pos), len(pos), [])
    relation = Marvok.CRFJZ0D(pos, len(pos), [], [], False)
    theory = Marvok.EUSOTFW(head, Marvok.GNW45FQ(pos, [], 3, False, []), arity, relation, False)
    theory = sorted(theory, key=len, reverse=True)
    hypo, rules = {}, {}
    p, n = [Marvok.C33Y4E4(table, head, theory, arity, hypo, rules, [], optimize, True, reduce_bc,
                           bc_count, rule_noise_check)[0] for table in (pos, neg)]
    p1 = Marvok.J1VBG9R(p, min_pos)
    return Marvok.TRRZPYK(p1, Marvok.YEKK20O(p1, n, max_neg), len(pos), len(neg), "accuracy",
                          True, pi, recursive)


class Half:
    """A bound that only the interpreter compares: k <= Half(x) is k <= x / 2."""

    def __init__(self, x):
        self.x = x

    def __ge__(self, k):
        return k <= self.x / 2

    def __le__(self, k):
        return k >= self.x / 2


def shared_examples(pos, neg):
    """The negative table with every third positive example added."""
    neg = dict(neg)
    for key in list(pos)[1::3]:
        neg[key] = pos[key]
    return neg


# The run counts its coverage maps from its own entries, leaving out of the
# negative side's the rules that can no longer pass max_neg; each threshold
# and option gives the theory of the step-by-step road, and the same draws.
@pytest.mark.parametrize("options", [
    dict(min_pos=1, max_neg=0), dict(max_neg=1), dict(min_pos=2, max_neg=3),
    dict(min_pos=3, max_neg=2), dict(max_neg=2.5), dict(min_pos=0, max_neg=-1),
    dict(max_neg=10 ** 30), dict(max_neg=float("nan")), dict(max_neg=True),
    dict(min_pos=2, max_neg=Half(5)), dict(min_pos=Half(4), max_neg=1),
    dict(max_neg=1, optimize=True), dict(max_neg=1, rule_noise_check=True),
    dict(max_neg=2, reduce_bc=True, bc_count=4), dict(max_neg=1, pi=True),
    dict(max_neg=1, recursive=True)])
@pytest.mark.parametrize("shared", [False, True], ids=["apart", "shared"])
def test_learning_run_counts_coverage_as_the_steps_do(family, options, shared):
    pos, neg = family
    if shared:  # examples in both tables: the negative side reuses their entries
        neg = shared_examples(pos, neg)
    random.seed(4)
    expected = stepwise(pos, neg, **options)
    state = random.getstate()
    random.seed(4)
    result = Marvok.marvok_learn(pos, neg, max_literals=3, verbose=True, **options)
    assert result.hypothesis == expected
    assert random.getstate() == state


# The run counts each negative example's entry once, whichever example it
# is, when it leaves out of the stored entries the rules that can no longer
# pass max_neg: a rule held by exactly max_neg negatives is kept.
@pytest.mark.parametrize("covered,max_neg,theory", [
    ([0], 1, ["t(A):-p(A)"]), ([2], 1, ["t(A):-p(A)"]), ([0, 1], 2, ["t(A):-p(A)"]),
    ([0], 0, []), ([0, 2], 1, [])])
def test_a_rule_held_by_max_neg_negatives_is_learned(tmp_path, monkeypatch, covered, max_neg,
                                                     theory):
    monkeypatch.chdir(tmp_path)
    negatives = ["b%d" % k for k in range(3)]
    facts = ["p(a%d)." % k for k in range(3)] + ["p(%s)." % negatives[k] for k in covered]
    (tmp_path / "BK.pl").write_text("\n".join(facts) + "\n")
    (tmp_path / "pos_example.f").write_text("t(a0).\nt(a1).\nt(a2).\n")
    (tmp_path / "neg_example.n").write_text("".join("t(%s).\n" % n for n in negatives))
    pos, neg = Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)
    random.seed(0)
    result = Marvok.marvok_learn(pos, neg, max_neg=max_neg, verbose=True)
    assert result.hypothesis == theory


@pytest.mark.parametrize("options", [dict(min_pos="x"), dict(max_neg="x")])
def test_a_bound_that_does_not_compare_fails_as_in_the_steps(family, options):
    random.seed(4)
    with pytest.raises(TypeError) as steps:
        stepwise(*family, **options)
    random.seed(4)
    with pytest.raises(TypeError) as run:
        Marvok.marvok_learn(*family, max_literals=3, verbose=True, **options)
    assert str(run.value) == str(steps.value)
