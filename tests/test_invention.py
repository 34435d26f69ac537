"""Predicate invention: the nesting of long bodies (EAKWW64), splitting them
through "pi_" predicates (PSUQZA8) and restructuring a theory (V2AIT1W),
against the plain-Python twins, and learning runs with pi=True."""
import os
import random
import shutil

import pytest

import Marvok as M
from reference_invention import ref_eakww64, ref_psuqza8, ref_v2ait1w

DATA = os.path.join(os.path.dirname(__file__), "..", "data")
NOTICE = "Need to do, Sorry!\n"


@pytest.mark.parametrize("body,length,want", [
    (["a", "b", "c"], 2, ("a", ["b", "c"])),
    (["a", "b", "c", "d"], 2, ("a", ("b", ["c", "d"]))),
    (["a", "b", "c"], 1, ("a", ("b", ["c"]))),
    (["a", "b"], 2, ["a", "b"]),
], ids=["three", "four", "length-1", "short"])
def test_nesting(body, length, want):
    got = M.EAKWW64(body, length)
    assert got == want == ref_eakww64(body, length)
    inner = got
    while isinstance(inner, tuple):
        inner = inner[1]
    assert type(inner) is list


def test_nesting_keeps_short_lists_and_fails_on_negative_lengths():
    body = ["a"]
    assert M.EAKWW64(body, 1) is body
    empty = []
    assert M.EAKWW64(empty, 0) is empty
    with pytest.raises(IndexError):
        M.EAKWW64(["a", "b"], -1)


# The worked splits: each from an empty table, then the table and the list.
SPLITS = [
    ("p(A,B):-q(A,C)&r(C,D)&s(D,B)",
     ["p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"],
     {"pi_0(C,D)": ("r(A,B)", "s(B,C)")}),
    ("p(A,B):-q(A,C)&r(C,D)&s(D,E)&u(E,B)",
     ["p(A,B):-q(A,C)&pi_0(C,D)", "pi_0(C,D):-r(C,D)&pi_1(D,E)", "pi_1(A,B):-s(A,B)&u(B,C)"],
     {"pi_1(D,E)": ("s(A,B)", "u(B,C)"), "pi_0(C,D)": ("r(C,D)", "pi_1(D,E)"),
      "pi_1(A,B)": ("s(A,B)", "u(B,C)")}),
]


@pytest.mark.parametrize("rule,theory,table", SPLITS, ids=["three", "four"])
def test_split_fills_the_callers_table_and_list(rule, theory, table):
    dic, r = {}, []
    body = M.Meta(rule).get_body_clauses()
    pair = M.PSUQZA8(M.EAKWW64(body, 2), rule, 0, dic, r)
    assert r == theory and dic == table
    assert list(dic) == list(table)
    assert pair == tuple(theory[-2:])


def test_split_reuses_entries_already_in_the_callers_table():
    dic = {"pi_0(C,D)": ("r(A,B)", "s(B,C)"), 7: "not a body", "pi_9(A)": ["r(A,B)", "s(B,C)"]}
    r = ["p(A,B):-u(A,C)&pi_0(C,D)", 42]
    M.PSUQZA8(("u(A,C)", ["r(C,D)", "s(D,B)"]), "p(A,B):-u(A,C)&r(C,D)&s(D,B)", 0, dic, r)
    assert r == ["p(A,B):-u(A,C)&pi_0(C,D)", 42, "pi_0(A,B):-r(A,B)&s(B,C)"]
    assert len(dic) == 3
    # A new body takes its number from the table's size, other entries included.
    M.PSUQZA8(("u(A,C)", ["w(C,D)", "x(D,B)"]), "p(A,B)", 0, dic, r)
    assert r[-2:] == ["p(A,B):-u(A,C)&pi_3(C,D)", "pi_3(A,B):-w(A,B)&x(B,C)"]
    assert list(dic)[-1] == "pi_3(C,D)"


def test_split_below_the_top_numbers_from_size_plus_one():
    dic, r = {}, []
    assert M.PSUQZA8(["q(A,C)", ["r(C,D)", "s(D,B)"]], "pi_0(A,B)", 1, dic, r) == \
        ("pi_0(A,B):-q(A,C)&pi_1(C,D)", "pi_1(A,B):-r(A,B)&s(B,C)")


@pytest.mark.parametrize("nested,error", [
    (("q(A,C)", []), IndexError),
    (("q(A,C)",), IndexError),
    ((1, ["r(C,D)", "s(D,B)"]), TypeError),
    (("q(A,C)", ["r(C,D)", "r(C,D)"]), AttributeError),
], ids=["empty-tail", "no-rest", "first-not-text", "rejected-renaming"])
def test_split_errors_leave_the_callers_containers(nested, error):
    dic, r = {}, []
    with pytest.raises(error):
        M.PSUQZA8(nested, "p(A,B)", 0, dic, r)
    assert dic == {} and r == []


def test_split_error_below_the_top_keeps_what_the_top_did():
    body = ["q(A,C)", "r(C,D)", "s(D,E)", "s(D,E)"]
    dic, r, ref_dic, ref_r = {}, [], {}, []
    with pytest.raises(AttributeError):
        M.PSUQZA8(M.EAKWW64(body, 2), "p(A,B)", 0, dic, r)
    with pytest.raises(AttributeError):
        ref_psuqza8(ref_eakww64(body, 2), "p(A,B)", 0, ref_dic, ref_r)
    assert r == ref_r == ["p(A,B):-q(A,C)&pi_0(C,D)"] and dic == ref_dic == {}


# The worked theories: (input, result or None for the input itself, notices).
THEORIES = {
    "split-only": (["t(A,B):-q(A,C)&r(C,D)&s(D,B)"],
                   ["t(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"], 0),
    "fold": (["t(A,B):-q(A,C)&q(C,B)", "t(A,B):-q(A,C)&r(C,B)", "t(A,B):-r(A,C)&q(C,B)",
              "t(A,B):-r(A,C)&r(C,B)"],
             ["t(A,B):-p_0(A,C)&p_0(C,B)", "p_0(A,B):-q(A,B)", "p_0(A,B):-r(A,B)"], 0),
    "count-differs": (["t(A,B):-q(A,C)&r(C,B)", "t(A,B):-q(A,C)&s(C,B)", "t(A,B):-s(A,B)"],
                      None, 0),
    "sequence-missing": (["t(A,B):-q(A,C)&r(C,B)", "t(A,B):-q(A,C)&s(C,B)"], None, 0),
    "constant": (["t(A,B):-q(A,C)&r(C,b)", "t(A,B):-q(A,C)&s(C,B)"], None, 1),
    "two-constants": (["t(A,B):-q(A,C)&r(C,b)", "t(A,B):-q(A,C)&s(C,1)"], None, 2),
    # q is not a part of rq, and one predicate never folds.
    "whole-names": (["t(A,B):-rq(A,C)&rq(C,B)", "t(A,B):-rq(A,C)&s(C,B)",
                     "t(A,B):-s(A,C)&q(C,B)", "t(A,B):-s(A,C)&s(C,B)"], None, 0),
    "one-predicate": (["t(A,B):-q(A,B)&r(B,A)", "t(A,B):-q(A,B)"], None, 0),
    "one-predicate-first-short": (["t(A,B):-q(A,B)", "t(A,B):-q(A,B)&r(B,A)"], None, 0),
    "one-predicate-and-a-constant": (["t(A,B):-q(A,B)", "t(A,b):-q(A,B)&r(B,b)"], None, 1),
    # Names like invented ones give the input back.
    "named-like-p": (["t(A,B):-p_0(A,C)&p_0(C,B)", "t(A,B):-p_0(A,C)&q(C,B)"], None, 0),
    "named-like-pi": (["t(A,B):-pi_1(A,C)&q(C,D)&r(D,B)"], None, 0),
}


@pytest.mark.parametrize("name", THEORIES)
def test_restructuring(name, capsys):
    theory, want, notices = THEORIES[name]
    got = M.V2AIT1W(theory)
    if want is None:
        assert got is theory
    else:
        assert got == want and got is not theory
    assert capsys.readouterr().out == NOTICE * notices
    assert ref_v2ait1w(theory) == got
    capsys.readouterr()


def test_restructuring_an_empty_or_short_theory_gives_a_new_list():
    empty = []
    assert M.V2AIT1W(empty) == [] and M.V2AIT1W(empty) is not empty
    theory = ("t(A):-q(A)", "t(A):-r(A,b)", "t(A):-q(A)")
    assert M.V2AIT1W(theory) == ["t(A):-q(A)", "t(A):-r(A,b)"]


@pytest.mark.parametrize("max_length,want", [
    (3, ["t(A,B):-q(A,C)&r(C,D)&s(D,B)"]),
    (1, ["t(A,B):-q(A,C)&pi_0(C,D)", "pi_0(C,D):-r(C,D)&pi_1(D,B)", "pi_1(A,B):-s(A,B)"]),
    (2.5, ["t(A,B):-q(A,C)&pi_0(C,D)", "pi_0(A,B):-r(A,B)&s(B,C)"]),
    (1.5, ["t(A,B):-q(A,C)&pi_0(C,D)", "pi_0(C,D):-r(C,D)&pi_1(D,B)", "pi_1(A,B):-s(A,B)"]),
], ids=["3", "1", "2.5", "1.5"])
def test_restructuring_limits(max_length, want):
    theory = ["t(A,B):-q(A,C)&r(C,D)&s(D,B)"]
    assert M.V2AIT1W(theory, max_length=max_length) == want == ref_v2ait1w(theory, max_length)


@pytest.mark.parametrize("theory,max_length,error", [
    (["t(A):-q(A)"], 0, IndexError),
    (["t(A):-q(A)"], -2, IndexError),
    (["t(A):-q(A)"], "2", TypeError),
    ([1], 2, AttributeError),
    (["t(A,B):-q([[A]],B)&q([[A]],B)", "t(A,B):-q([[A]],B)&r(A,B)"], 2, AttributeError),
], ids=["zero", "negative", "text-limit", "not-a-rule", "double-brackets"])
def test_restructuring_errors(theory, max_length, error):
    with pytest.raises(error):
        M.V2AIT1W(theory, max_length)


PREDICATES = ["q", "r", "s", "u"]
TERMS = ["A", "B", "C", "D", "E", "b"]


def random_theory(rng):
    """Up to five rules of one to six literals, now and then with a constant."""
    theory = []
    for _ in range(rng.randint(0, 5)):
        body = ["%s(%s,%s)" % (rng.choice(PREDICATES), rng.choice(TERMS[:5] if rng.random() < 0.9
                                                                 else TERMS), rng.choice(TERMS[:5]))
                for _ in range(rng.randint(1, 6))]
        theory.append("t(A,B):-" + "&".join(body))
    return theory


def random_fold_theory(rng):
    """Rules over two or three predicates that often hold every combination."""
    names = rng.sample(["q", "r", "s"], rng.choice([2, 2, 3]))
    theory = ["t(A,B):-%s(A,C)&%s(C,B)" % (x, y) for x in names for y in names]
    rng.shuffle(theory)
    if rng.random() < 0.4:
        del theory[rng.randrange(len(theory))]
    if rng.random() < 0.2:
        theory[0] = theory[0].replace("(C,B)", "(C,b)")
    return theory


def twin_or_error(f, *args):
    """f(*args), or the type of the error it raises."""
    try:
        return f(*args)
    except Exception as e:  # the type is what the module must raise too
        return type(e)


@pytest.mark.parametrize("seed", range(6))
def test_restructuring_matches_the_twin_on_random_theories(seed, capsys):
    rng = random.Random(seed)
    for _ in range(300):
        theory = random_theory(rng) if seed < 4 else random_fold_theory(rng)
        notices = []
        want = twin_or_error(ref_v2ait1w, theory, 2, notices.append)
        capsys.readouterr()
        if isinstance(want, type):
            with pytest.raises(want):
                M.V2AIT1W(theory)
        else:
            got = M.V2AIT1W(theory)
            assert got == want, theory
            assert (got is theory) == (want is theory)
        assert capsys.readouterr().out == NOTICE * len(notices)


@pytest.mark.parametrize("seed", range(3))
def test_splits_match_the_twin_on_random_rules(seed):
    rng = random.Random(100 + seed)
    for _ in range(50):
        dic, r, ref_dic, ref_r = {}, [], {}, []
        for rule in random_theory(rng):
            body = rule.split(":-")[1].split("&")
            if len(body) <= 2:
                continue
            want = twin_or_error(ref_psuqza8, ref_eakww64(body, 2), rule, 0, ref_dic, ref_r)
            if isinstance(want, type):
                with pytest.raises(want):
                    M.PSUQZA8(M.EAKWW64(body, 2), rule, 0, dic, r)
                # What the levels above the failing one did stays (the module
                # appends no empty list where renaming rejects a rule).
                if [] not in ref_r:
                    assert r == ref_r and list(dic.items()) == list(ref_dic.items())
                break
            assert M.PSUQZA8(M.EAKWW64(body, 2), rule, 0, dic, r) == want
            assert r == ref_r and list(dic.items()) == list(ref_dic.items())


@pytest.fixture(params=["trains", "family"])
def problem(request, tmp_path, monkeypatch):
    for name in ("BK.pl", "pos_example.f", "neg_example.n"):
        shutil.copy(os.path.join(DATA, request.param, name), tmp_path)
    monkeypatch.chdir(tmp_path)
    pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
    return request.param, pos, neg


def test_learning_with_invention(problem, capsys):
    name, pos, neg = problem
    random.seed(0)
    plain = M.marvok_learn(pos, neg, key_size=len(pos), max_literals=3, verbose=True)
    random.seed(0)
    result = M.marvok_learn(pos, neg, key_size=len(pos), max_literals=3, pi=True)
    out = capsys.readouterr().out
    assert "+----------+ Hypothesis +----------+\n%r\n" % result.hypothesis in out
    # The same selection, restructured as the twin does it.
    selected = [rule.replace("),", ")&") for rule in plain.hypothesis]
    want = [rule.replace("&", ",") for rule in ref_v2ait1w(selected, notice=lambda line: None)]
    assert result.hypothesis == want
    if name == "trains":  # the long rule is split and evaluates the same
        assert result.hypothesis == ["eastbound(A):-has_car(A,B),pi_0(B)",
                                     "pi_0(A):-closed(A),short(A)"]
        assert result.accuracy == plain.accuracy == 1.0


def test_cross_validation_with_invention(problem, capsys):
    name, pos, neg = problem
    random.seed(0)
    folds = M.marvok_folds(2, True, pos, neg)
    result = M.marvok_cross_validation(folds, k_fold=2, key_size=len(pos), max_literals=3,
                                       pi=True)
    assert len(result.accuracy) == 2
    assert "+----------+ Testing +----------+" in capsys.readouterr().out
