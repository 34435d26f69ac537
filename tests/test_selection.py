"""Rule coverage maps and greedy theory selection, against their
plain-Python twins and the documented cases."""
import copy
import random

import numpy as np
import pytest

import Marvok as M
from test_selection_twins import BANNER, ref_j1vbg9r, ref_trrzpyk, ref_yekk20o

R1, R2, R3 = "p(A,B):-q(A,B)", "p(A,B):-r(A,C)&s(C,B)", "p(A,B):-t(B,A)"


def items(d):
    return list(d.items())


# ---------------------------------------------------------------- coverage


@pytest.mark.parametrize(
    "P, min_pos, expected",
    [
        ([], 1, []),
        ([[], []], 0, []),
        ([[R1, R2], [], [R2, R2]], 1, [(R1, [0]), (R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], 2, [(R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], 3, []),
        ([[R1, R2], [], [R2, R2]], -5, [(R1, [0]), (R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], 1.5, [(R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], True, [(R1, [0]), (R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], 10**30, []),
        ([[R1, R2], [], [R2, R2]], -(10**30), [(R1, [0]), (R2, [0, 2])]),
        ([[R1, R2], [], [R2, R2]], float("nan"), []),
        ([[R1, R1]], 2, []),
        ([[R3], [R2, R3], [R1]], 1, [(R3, [0, 1]), (R2, [1]), (R1, [2])]),
    ],
)
def test_positive_map(P, min_pos, expected):
    before = copy.deepcopy(P)
    got = M.J1VBG9R(P, min_pos)
    assert items(got) == expected
    assert items(got) == items(ref_j1vbg9r(P, min_pos))
    assert P == before


@pytest.mark.parametrize(
    "neg, max_neg, expected",
    [
        ([[R2], [R3], [R2, R1]], 1, [(R1, [2])]),
        ([[R2], [R3], [R2, R1]], 2, [(R1, [2]), (R2, [0, 2])]),
        ([[R2], [R3], [R2, R1]], 0, []),
        ([[R3], []], 0, [(R1, []), (R2, [])]),
        ([[R2], [R2]], -1, []),
        ([], 0, [(R1, []), (R2, [])]),
        ([[R1, R1]], 0.5, [(R2, [])]),
    ],
)
def test_negative_map(neg, max_neg, expected):
    pos = M.J1VBG9R([[R1, R2], [], [R2, R2]], 1)
    pos_before = copy.deepcopy(pos)
    got = M.YEKK20O(pos, neg, max_neg)
    assert items(got) == expected
    assert items(got) == items(ref_yekk20o(pos, neg, max_neg))
    assert items(pos) == items(pos_before)


@pytest.mark.parametrize("bound", [None, "1", [1]])
def test_threshold_that_does_not_compare(bound):
    with pytest.raises(TypeError):
        M.J1VBG9R([[R1]], bound)
    with pytest.raises(TypeError):
        M.YEKK20O({R1: [0]}, [[]], bound)
    # Nothing to compare: nothing raised.
    assert M.J1VBG9R([[]], bound) == {}
    assert M.YEKK20O({}, [[R1]], bound) == {}


def test_threshold_object_is_asked_per_rule():
    asked = []

    class Bound:
        def __le__(self, count):  # count >= bound, reflected
            asked.append(count)
            return count >= 2

    got = M.J1VBG9R([[R1, R2], [R2]], Bound())
    assert items(got) == [(R2, [0, 1])] and asked == [1, 2]


def test_shared_entries_and_fresh_lists():
    shared = [R1, R2]
    P = [shared, [R3], shared, shared]
    pos = M.J1VBG9R(P, 1)
    assert items(pos) == [(R1, [0, 2, 3]), (R2, [0, 2, 3]), (R3, [1])]
    neg = M.YEKK20O(pos, [shared, shared], 2)
    assert items(neg) == [(R1, [0, 1]), (R2, [0, 1]), (R3, [])]
    assert neg[R1] is not pos[R1] and pos[R1] is not neg[R2]
    assert P == [shared, [R3], shared, shared] and shared == [R1, R2]


def test_equal_texts_are_one_rule_and_first_object_is_the_key():
    a, b = "".join(["p(A):-", "q(A)"]), "".join(["p(A):-q", "(A)"])
    assert a == b and a is not b
    got = M.J1VBG9R([[a], [b]], 1)
    assert items(got) == [(a, [0, 1])] and next(iter(got)) is a


def test_unhashable_rule():
    with pytest.raises(TypeError):
        M.J1VBG9R([[[R1]]], 1)
    with pytest.raises(TypeError):
        M.YEKK20O({R1: [0]}, [[[R1]]], 0)


def random_lists(rng, examples, rules, width, shared=True):
    names = [f"p(A):-q{i}(A)" for i in range(rules)]
    out = []
    for _ in range(examples):
        if shared and out and rng.random() < 0.2:
            out.append(rng.choice(out))  # a cached entry: the same list object
        else:
            out.append([rng.choice(names) for _ in range(rng.randrange(width))])
    return out


@pytest.mark.parametrize("seed", range(12))
def test_coverage_maps_match_twins(seed):
    rng = random.Random(seed)
    pos = random_lists(rng, rng.randrange(1, 40), rng.randrange(1, 30), 8)
    neg = random_lists(rng, rng.randrange(0, 40), rng.randrange(1, 30), 8)
    min_pos, max_neg = rng.randrange(-1, 4), rng.randrange(-1, 4)
    got_p = M.J1VBG9R(pos, min_pos)
    assert items(got_p) == items(ref_j1vbg9r(pos, min_pos))
    assert items(M.YEKK20O(got_p, neg, max_neg)) == items(ref_yekk20o(got_p, neg, max_neg))


# --------------------------------------------------------------- selection


def select(P, N, p, n, **kw):
    args = dict(function="accuracy", verbose=True, pi=False, re=False)
    args.update(kw)
    return M.TRRZPYK(P, N, p, n, **args)


@pytest.mark.parametrize(
    "P, N, p, n, expected",
    [
        # r1 starts (score 3); r2 (score 1) is examined before r3 and taken;
        # r3 then covers no new positive.
        (
            {"r1": [0, 1, 2], "r2": [3, 4], "r3": [3, 4]},
            {"r1": [], "r2": [0], "r3": []},
            5, 2, ["r1", "r2"],
        ),
        # Equal accuracy is no gain.
        ({"s": [0, 1, 2], "c": [3]}, {"s": [], "c": [0]}, 4, 4, ["s"]),
        # All positives already covered, even with no negative.
        ({"s": [0, 1, 2], "c": [1, 2]}, {"s": [], "c": []}, 3, 1, ["s"]),
        ({"only": [0]}, {"only": [0]}, 1, 1, ["only"]),
        ({"a&b": [0]}, {"a&b": []}, 1, 0, ["a,b"]),
        # A key of P that is no candidate.
        ({"x": [0, 1], "y": [2]}, {"y": []}, 3, 0, ["y"]),
        ({}, {}, 0, 0, []),
    ],
)
def test_selection_cases(P, N, p, n, expected):
    before = copy.deepcopy((P, N))
    assert select(P, N, p, n) == expected
    assert (P, N) == before


def test_empty_candidates_print_nothing(capsys):
    assert M.TRRZPYK({"r": [0]}, {}, 1, 1, None, False, True, True) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("verbose", [False, 0, [], True, "yes"])
def test_printed_theory(capsys, verbose):
    P, N = {"p(A):-q(A)&r(A)": [0, 1], "p(A):-s(A)": [2]}, {"p(A):-q(A)&r(A)": [], "p(A):-s(A)": []}
    got = M.TRRZPYK(P, N, 3, 0, object(), verbose, False, False)
    assert got == ["p(A):-q(A),r(A)", "p(A):-s(A)"]
    out = capsys.readouterr().out
    assert out == ("" if verbose else f"{BANNER}\n{got!r}\n")


def test_printing_goes_to_current_stdout(monkeypatch):
    import io
    import sys

    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    M.TRRZPYK({"r": [0]}, {"r": []}, 1, 0, None, False, False, False)
    assert buf.getvalue() == f"{BANNER}\n['r']\n"


@pytest.mark.parametrize(
    "P, N, p, n, error",
    [
        ({"a": [0]}, {"a": [], "b": []}, 1, 0, KeyError),
        ({"a": [0], "b": []}, {"a": [], "b": []}, 1, 0, ZeroDivisionError),
        ({"a": [0]}, {"a": []}, 0, 0, ZeroDivisionError),
        ({"a": [0]}, {"a": []}, 1.0, -1.0, ZeroDivisionError),
        ({"a": [0]}, {"a": []}, None, 0, TypeError),
        ({"a": [0], "b": [1.5]}, {"a": [], "b": []}, 2, 0, TypeError),
    ],
)
def test_selection_errors(capsys, P, N, p, n, error):
    with pytest.raises(error):
        M.TRRZPYK(P, N, p, n, None, False, False, False)
    assert capsys.readouterr().out == ""


def test_zero_division_messages():
    for P, N, p, n in [({"a": [], "b": [0]}, {"a": [], "b": []}, 1, 0), ({"a": [0]}, {"a": []}, 0, 0)]:
        with pytest.raises(ZeroDivisionError) as got:
            M.TRRZPYK(P, N, p, n, None, True, False, False)
        with pytest.raises(ZeroDivisionError) as want:
            ref_trrzpyk(P, N, p, n, None, True, False, False)
        assert str(got.value) == str(want.value)


def test_rewriting_with_re_wins_over_pi(capsys):
    P = {"p(A,B):-q(A,C)&q(C,B)": [0, 1], "p(A,B):-r(A,C)&s(C,B)": [2]}
    N = {k: [] for k in P}
    got = M.TRRZPYK(P, N, 3, 0, None, False, True, True)
    assert got == ["p(A,B):-q(A,C),p(C,B)", "p(A,B):-q(A,B)"]
    assert capsys.readouterr().out == f"{BANNER}\n{got!r}\n"


def test_rewriting_errors_pass_through_before_printing(capsys):
    P, N = {"p(A,B):-q&r(A,B)": [0]}, {"p(A,B):-q&r(A,B)": []}
    with pytest.raises(IndexError):
        M.TRRZPYK(P, N, 1, 0, None, False, False, True)
    assert capsys.readouterr().out == ""


def test_rewriting_to_nothing_prints_empty_theory(capsys):
    P, N = {"p(A,B):-q(A,C)&r(B,D)": [0]}, {"p(A,B):-q(A,C)&r(B,D)": []}
    assert M.TRRZPYK(P, N, 1, 0, None, False, False, True) == []
    assert capsys.readouterr().out == f"{BANNER}\n[]\n"


def test_predicate_invention_gets_the_selection(monkeypatch, capsys):
    calls = []

    def invent(*args, **kwargs):
        calls.append((args, kwargs))
        return ("p(A):-pi_1(A)&q(A)", "pi_1(A):-r(A)")

    monkeypatch.setattr(M, "V2AIT1W", invent)
    P, N = {"p(A):-q(A)&r(A)": [0, 1], "p(A):-s(A)": [2]}, {"p(A):-q(A)&r(A)": [], "p(A):-s(A)": []}
    got = M.TRRZPYK(P, N, 3, 0, None, True, 1, 0)
    assert got == ["p(A):-pi_1(A),q(A)", "pi_1(A):-r(A)"]
    assert calls == [((["p(A):-q(A)&r(A)", "p(A):-s(A)"],), {})]
    assert capsys.readouterr().out == ""


def test_predicate_invention_until_it_lands():
    P, N = {"p(A):-q(A)": [0]}, {"p(A):-q(A)": []}
    try:
        want = M.V2AIT1W(["p(A):-q(A)"])
    except NotImplementedError as e:
        with pytest.raises(NotImplementedError, match=str(e)):
            M.TRRZPYK(P, N, 1, 0, None, True, True, False)
    else:
        assert M.TRRZPYK(P, N, 1, 0, None, True, True, False) == [h.replace("&", ",") for h in want]


def random_maps(rng, rules, p, n, dup=False):
    P, N = {}, {}
    for i in range(rules):
        k = f"p(A):-q{i}(A)"
        P[k] = sorted(rng.sample(range(p), rng.randrange(1, min(p, 6) + 1)))
        N[k] = sorted(rng.sample(range(n), rng.randrange(0, min(n, 4) + 1))) if n else []
        if dup and P[k]:
            P[k].append(P[k][0])
    return P, N


@pytest.mark.parametrize("seed", range(30))
def test_selection_matches_twin(seed):
    rng = random.Random(seed)
    p, n = rng.randrange(1, 25), rng.randrange(0, 12)
    P, N = random_maps(rng, rng.randrange(1, 60), p, n, dup=seed % 5 == 0)
    # Ties are frequent: the order among them is numpy's.
    assert select(P, N, p, n) == ref_trrzpyk(P, N, p, n, None, True, False, False)


@pytest.mark.parametrize(
    "p, n",
    [(np.int64(9), np.int64(4)), (9.0, 4), (9, 4.0), (2**60, 4), (9, 2**55), (True, 4)],
)
def test_selection_with_other_numbers(p, n):
    rng = random.Random(7)
    P, N = random_maps(rng, 40, 9, 4)
    assert select(P, N, p, n) == ref_trrzpyk(P, N, p, n, None, True, False, False)


def test_selection_with_large_sparse_positions():
    P = {"a": [10**15, 5], "b": [7, -3], "c": [10**15]}
    N = {"a": [], "b": [2**40], "c": []}
    assert select(P, N, 4, 1) == ref_trrzpyk(P, N, 4, 1, None, True, False, False)
