"""Chain ordering and recursion folding, against their plain-Python twins
and the documented cases."""
import random

import pytest

import Marvok as M
from test_selection_twins import ref_hn5ei85, ref_swft5i5

# ---------------------------------------------------------- chain ordering

CHAINS = [
    ("p(A,B):-r(C,B)&q(A,C)", "p(A,B):-q(A,C)&r(C,B)"),
    ("p(A,B):-q(A,B)&r(B,C)", "p(A,B):-q(A,B)"),
    ("p(A,B):-q(A,D)&r(C,B)&s(D,C)", "p(A,B):-q(A,D)&s(D,C)&r(C,B)"),
    ("p(A,B):-q(A,C)&t(B,D)&r(C,A)&s(A,B)", "p(A,B):-q(A,C)&r(C,A)&s(A,B)&t(B,D)"),
    ("p(A,B):-q(A,C)&r(C,B)&s(B,D)", "p(A,B):-q(A,C)&r(C,B)"),
    ("p(A,B):-q(A,C)&r(C,B)&t(C,D)", "p(A,B):-q(A,C)&r(C,B)"),
    ("p(A,B):-q(A,C)&t(C,D)&r(C,B)", None),
    ("p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)", "p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)"),
    ("p(A,B):-q(A,C)&r(B,D)", None),
    ("p(A,B):-q(B,A)", None),
    ("p(A,B):-q(A,C,B)", None),
    ("p(A):-q(A,B)&r(B,A)", "p(A):-q(A,B)&r(B,A)"),
    ("p(A):-q(A,B)", None),
    ("p(A,B):-q(b,A)&r(A,B)", "p(A,B):-r(A,B)"),
    ("p(A,B):-q(A,C)&r(C,C)&s(C,C)&t(C,B)", "p(A,B):-q(A,C)&r(C,C)&t(C,B)"),
    # The first literal also stands in the remainder and is appended again.
    ("p(A,B):-q(A,A)&q(A,A)&r(A,B)", "p(A,B):-q(A,A)&q(A,A)&r(A,B)"),
    # The start literal's own end does not close the chain.
    ("p(A,B):-q(A,B,C)&r(C,B)", "p(A,B):-q(A,B,C)&r(C,B)"),
    # AB sorts between A and B; the pass goes on after the chain closes.
    ("p(A,B):-r(B,C)&s(AB,B)&q(A,AB)", "p(A,B):-q(A,AB)&s(AB,B)&r(B,C)"),
    ("p(A,B):-s(1,B)&q(A,1)", None),
    # Double-bracket arguments compare as lists.
    ("p([[X]],B):-q([[X]],B)", "p([[X]],B):-q([[X]],B)"),
    ("p(A,B):-q([[Y]],B)&r([[X]],Y)", None),
    ("p(A, B):-q(A, C) & r(C,B)", "p(A, B):-q(A, C) & r(C,B)"),
]


@pytest.mark.parametrize("rule, expected", CHAINS)
def test_chain_cases(rule, expected):
    want = [] if expected is None else [expected]
    assert M.HN5EI85([rule]) == want
    assert ref_hn5ei85([rule]) == want


def test_chain_list_order_and_repeats():
    rules = [r for r, _ in CHAINS[:6]] * 2
    want = [e for _, e in CHAINS[:6] if e] * 2
    assert M.HN5EI85(rules) == want
    assert M.HN5EI85(H=iter(rules)) == want
    assert M.HN5EI85([]) == []


@pytest.mark.parametrize(
    "rules, error",
    [
        (["p(A,B):-q&r(A,B)"], IndexError),
        (["p(A,B):-q()&r(A,B)"], IndexError),
        (["p(A):-"], IndexError),
        (["p(A)"], IndexError),
        (["p:-q(A,B)&r(B,C)"], IndexError),
        (["p():-q(A,B)"], IndexError),
        (["p(A,B):-q(A,B)", 5], AttributeError),
        (["p(A,B):-q&r(A,B)", 5], IndexError),
        (["p(A,B):-q([[A]],B)&r(A,B)"], TypeError),
        (["p(A,B):-r(A,B)&q([[A]],B)&s(C,B)"], TypeError),
        (5, TypeError),
    ],
)
def test_chain_errors(rules, error):
    with pytest.raises(error) as got:
        M.HN5EI85(rules)
    with pytest.raises(error) as want:
        ref_hn5ei85(rules)
    assert str(got.value) == str(want.value)


def random_rule(rng, vars_="ABCDE", preds="qrst", max_body=4, one_pred=False):
    def literal(pred):
        arity = rng.choice([1, 2, 2, 2, 3])
        return f"{pred}({','.join(rng.choice(vars_) for _ in range(arity))})"

    head = rng.choice(["p(A,B)", "p(A,B)", "p(A)", "p(A,C,B)", "p(b,A)"])
    pred = rng.choice(preds)
    body = [literal(pred if one_pred else rng.choice(preds)) for _ in range(rng.randrange(1, max_body + 1))]
    return f"{head}:-{'&'.join(body)}"


def random_chain(rng, vars_="ABCDEF"):
    """A chain from A to B through random variables, with noise literals,
    shuffled: most of these close, in one pass or in several."""
    steps = ["A"] + [rng.choice(vars_) for _ in range(rng.randrange(0, 4))] + ["B"]
    body = [f"{rng.choice('qrst')}({x},{y})" for x, y in zip(steps, steps[1:])]
    body += [f"{rng.choice('qrst')}({rng.choice(vars_)},{rng.choice(vars_)})" for _ in range(rng.randrange(3))]
    rng.shuffle(body)
    return f"p(A,B):-{'&'.join(body)}"


@pytest.mark.parametrize("seed", range(40))
def test_chain_matches_twin(seed):
    rng = random.Random(seed)
    rules = [random_rule(rng, vars_="ABCDE1ab", max_body=5) for _ in range(10)]
    rules += [random_chain(rng) for _ in range(15)]
    assert M.HN5EI85(rules) == ref_hn5ei85(rules)


# -------------------------------------------------------- recursion folding

FOLDS = [
    ([], []),
    (["p(A,B):-q(A,B)"], ["p(A,B):-q(A,B)"]),
    (["p(A,B):-"], ["p(A,B):-"]),
    (["p(A,B):-q(A,B)", "p(A,B):-q(A,B)"], ["p(A,B):-q(A,B)", "p(A,B):-q(A,B)"]),
    (
        ["p(A,B):-q(A,C)&q(C,B)", "p(A,B):-r(A,B)"],
        ["p(A,B):-r(A,B)", "p(A,B):-q(A,C)&p(C,B)", "p(A,B):-q(A,B)"],
    ),
    (
        ["p(A,B):-q(A,C)&q(C,D)&q(D,B)", "p(A,B):-q(A,C)&q(C,B)"],
        ["p(A,B):-q(A,C)&p(C,B)", "p(A,B):-q(A,B)"],
    ),
    (
        ["p(A,B):-q(A,C)&q(C,B)", "p(A,B):-q(A,B)"],
        ["p(A,B):-q(A,B)", "p(A,B):-q(A,C)&p(C,B)"],
    ),
    (["p(A,B):-q(A,C)&r(C,B)", "p(A,B):-s(A,C)&q(C,B)"], []),
    (["p(A,B):-q(A,A)&q(A,B)"], ["p(A,B):-q(A,B)"]),
    (["p(A,B):-p(A,C)&p(C,B)"], ["p(A,B):-p(A,C)&p(C,B)"]),
    (["p(A,B):-q(A,C)&q(C,D)&q(C,B)"], ["p(A,B):-q(A,C)&p(D,B)", "p(A,B):-q(A,B)"]),
    # Every later argument cancels out: nothing to recurse on, nothing added
    # (a clause on p() would break the evaluation of the theory).
    (["p(A,B):-q(A,C)&q(C,D)&q(D,C)"], []),
    (["p(A,B):-q(A,B)&q&q", "p(A):-r(A)"], ["p(A):-r(A)"]),
    # Constants take part in the count.
    (["p(A,B):-q(A,c)&q(c,B)"], ["p(A,B):-q(A,c)&p(c,B)", "p(c,A):-q(c,A)"]),
]


@pytest.mark.parametrize("rules, expected", FOLDS)
def test_fold_cases(rules, expected):
    before = list(rules)
    assert M.SWFT5I5(rules) == expected
    assert ref_swft5i5(rules) == expected
    assert rules == before


def test_fold_keeps_unchanged_rule_objects_and_counts_characters():
    long_ascii = "p(A,B):-qqqqqqqq(A,B)"
    short_wide = "p(A,B):-ééééééé(A,B)"  # fewer characters, more bytes
    got = M.SWFT5I5([long_ascii, short_wide])
    assert got == [short_wide, long_ascii]
    assert got[0] is short_wide


@pytest.mark.parametrize(
    "rules, error",
    [
        (["p(A,B):-q(A,B)", 5], TypeError),
        (["p(A,B):-q(A,B)", ["x"]], AttributeError),
        (None, TypeError),
    ],
)
def test_fold_errors(rules, error):
    with pytest.raises(error) as got:
        M.SWFT5I5(rules)
    with pytest.raises(error) as want:
        ref_swft5i5(rules)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("seed", range(40))
def test_fold_matches_twin(seed):
    rng = random.Random(seed)
    rules = [random_rule(rng, vars_="ABCDEc", preds="qr", one_pred=rng.random() < 0.7) for _ in range(20)]
    assert M.SWFT5I5(rules) == ref_swft5i5(rules)
    chained = M.HN5EI85(rules)
    assert M.SWFT5I5(chained) == ref_swft5i5(chained)
