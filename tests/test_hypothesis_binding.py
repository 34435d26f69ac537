"""Binding the candidate theory to examples: the per-example rules, the two
caches filled in place, the random draws and the progress bar, compared with
the plain-Python twin on generated tables."""
import copy
import random

import pytest

import Marvok
from test_hypothesis_twins import (example_table, ref_C33Y4E4, ref_CRFJZ0D, ref_EUSOTFW, ref_GNW45FQ,
                                   ref_LDLCI4T)

HEAD = "p(A,B)"


def bind(table, theory, hypo=None, rules=None, optimize=False, verbose=True, reduce_bc=False,
         bc_count=20, noise=False, constants=()):
    hypo = {} if hypo is None else hypo
    rules = {} if rules is None else rules
    return Marvok.C33Y4E4(table, HEAD, theory, {}, hypo, rules, list(constants), optimize, verbose,
                          reduce_bc, bc_count, noise)


@pytest.mark.parametrize("bc, entry", [
    (["q(A,C)", "r(C,D)", "q(C,B)"], ["p(A,B):-q(A,C)&q(C,B)"]),
    (["q(A,C)", "q(C,B)", "q(D,E)"], []),
    (["q(A,C)"], []),
    (["q(A,A)", "q(A,B)"], []),
])
def test_worked_examples(bc, entry):
    hypotheses, hypo, rules = bind({"p(a,b)": bc}, ["p(A,B):-q(A,C)&q(C,B)"])
    assert hypotheses == [entry] and hypotheses[0] is hypo["p(a,b)"]


def test_results_are_the_callers_maps():
    hypo, rules = {}, {}
    result = bind({"p(a,b)": ["q(A,B)"]}, ["p(A,B):-q(A,B)"], hypo, rules)
    assert result[1] is hypo and result[2] is rules
    assert rules == {("q(A,B)",): "p(A,B):-q(A,B)"}


def test_empty_table_and_empty_theory():
    hypo, rules = {}, {}
    assert bind({}, ["p(A,B):-q(A,B)"], hypo, rules) == ([], {}, {})
    hypotheses, hypo, rules = bind({"p(a,b)": ["q(A,B)"], "p(c,d)": "not read"}, [])
    assert hypotheses == [[], []] and hypo == {"p(a,b)": [], "p(c,d)": []} and rules == {}


def test_cached_example_is_reused_without_a_draw():
    stored = ["kept as it is"]
    hypo = {"p(a,b)": stored}
    random.seed(3)
    hypotheses, _, rules = bind({"p(a,b)": ["q(A,B)"], "p(c,d)": ["q(A,B)", "q(B,A)"]},
                                ["p(A,B):-q(A,B)"], hypo, reduce_bc=True, bc_count=1)
    assert hypotheses[0] is stored
    after = random.random()
    random.seed(3)
    random.sample(["q(A,B)", "q(B,A)"], 1)
    assert random.random() == after


def test_tables_sharing_an_example_share_its_entry():
    hypo, rules = {}, {}
    pos, _, _ = bind({"p(a,b)": ["q(A,B)"]}, ["p(A,B):-q(A,B)"], hypo, rules)
    neg, _, _ = bind({"p(x,y)": ["q(A,B)"], "p(a,b)": ["r(A,B)"]}, ["p(A,B):-r(A,B)"], hypo, rules)
    assert neg[1] is pos[0] and neg[0] == []


def test_rejected_combination_is_cached_as_empty_list():
    hypotheses, _, rules = bind({"p(a,b)": ["q(A,B)", "p(A,B)"]}, ["p(A,B):-p(A,B)", "p(A,B):-q(A,B)"])
    assert hypotheses == [["p(A,B):-q(A,B)"]]
    assert rules == {("p(A,B)",): [], ("q(A,B)",): "p(A,B):-q(A,B)"}


def test_shared_key_keeps_the_first_order():
    theory = ["p(A,B):-q(A,C)&r(C,B)", "p(A,B):-r(C,B)&q(A,C)"]
    hypotheses, _, rules = bind({"p(a,b)": ["q(A,C)", "r(C,B)"]}, theory)
    assert rules == {("q(A,C)", "r(C,B)"): "p(A,B):-q(A,C)&r(C,B)"}
    assert hypotheses == [["p(A,B):-q(A,C)&r(C,B)"]]


def test_repeated_predicate_positions_get_consecutive_parts():
    theory = ["p(A,B):-q(A,C)&q(C,B)"]
    # Parts [q(A,C), q(C,B)] and [q(C,D)]: the chain q(A,C), q(C,B) is never offered.
    assert bind({"p(a,b)": ["q(A,C)", "q(C,B)", "q(C,D)"]}, theory)[0] == [
        ["p(A,B):-q(A,C)&q(C,D)", "p(A,B):-q(C,B)&q(C,D)"]]
    assert bind({"p(a,b)": ["q(A,C)", "q(D,E)", "q(C,B)"]}, theory)[0] == [["p(A,B):-q(A,C)&q(C,B)"]]


def test_noise_check_drops_open_chains_but_keeps_the_cache():
    theory = ["p(A,B):-q(A,C)&r(B,D)", "p(A,B):-r(C,B)&q(A,C)", "p(A,B):-q(A,C)&r(C,B)"]
    bc = ["q(A,C)", "r(B,D)", "r(C,B)"]
    hypotheses, _, rules = bind({"p(a,b)": bc}, theory, noise=True)
    assert hypotheses == [["p(A,B):-q(A,C)&r(C,B)"]]
    assert rules[("q(A,C)", "r(B,D)")] == "p(A,B):-q(A,C)&r(B,D)"
    # Two canonical rules that order to one text are listed once.
    hypotheses, _, _ = bind({"p(a,b)": ["s(C,B)", "q(A,C)"]}, ["p(A,B):-s(C,B)&q(A,C)", "p(A,B):-q(A,C)&s(C,B)"],
                            noise=True)
    assert hypotheses == [["p(A,B):-q(A,C)&s(C,B)"]]


def test_reduce_bc_draws_per_new_example():
    bc = [f"q(A,{Marvok.CWJWYWS(i)})" for i in range(1, 20)]
    with pytest.raises(ValueError):
        bind({"p(a,b)": bc}, ["p(A,B):-q(A,B)"], reduce_bc=True, bc_count=20)
    random.seed(8)
    bind({"p(a,b)": bc}, ["p(A,B):-q(A,B)"], reduce_bc=True, bc_count=19)
    after = random.random()
    random.seed(8)
    random.sample(bc, 19)
    assert random.random() == after


def test_progress_bar(capsys):
    bind({"p(a,b)": ["q(A,B)"], "p(c,d)": []}, ["p(A,B):-q(A,B)"], verbose=False)
    assert "2/2" in capsys.readouterr().err
    bind({"p(a,b)": ["q(A,B)"]}, ["p(A,B):-q(A,B)"], verbose=True)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("bc", [["q(A,[[a,b]])"], ["q(A,C)", "r([[x]],B)"]])
def test_double_bracket_argument_is_value_error(bc):
    with pytest.raises(ValueError, match="double-bracket"):
        bind({"p(a,b)": bc}, ["p(A,B):-q(A,C)&r(C,B)", "p(A,B):-q(A,B)"])


@pytest.mark.parametrize("table, error", [([], AttributeError), ({"p(a,b)": [5]}, AttributeError),
                                          ({"p(a,b)": 5}, TypeError)])
def test_bad_tables(table, error):
    with pytest.raises(error):
        bind(table, ["p(A,B):-q(A,B)"])


def test_foreign_cache_values():
    rules = {("q(A,B)",): "p(A,B):-q(A,A)", ("r(A,B)",): None}
    hypotheses, _, _ = bind({"p(a,b)": ["q(A,B)"]}, ["p(A,B):-q(A,B)"], rules=rules)
    assert hypotheses == [[]]  # the stored text fails the distinct-argument test
    with pytest.raises(AttributeError):
        bind({"p(a,b)": ["r(A,B)"]}, ["p(A,B):-r(A,B)"], rules=rules)


THEORIES = [
    ["p(A,B):-q(A,B)", "p(A,B):-q(A,C)&r(C,B)", "p(A,B):-q(A,C)&q(C,B)", "p(A,B):-s(B,A)",
     "p(A,B):-r(A,C)&t(C)", "p(A,B):-u(A,C,D)&q(D,B)", "p(A,B):-p(A,C)", "p(A,B):-q(A,C)&p(C,B)"],
    ["p(A,B):-q(A,C)&r(C,D)&s(D,B)", "p(A,B):-q(A,C)&q(C,D)&q(D,B)", "p(A,B):-t(A)&r(A,B)&t(B)",
     "p(A,B):-r(A,C)&s(C,B)", "p(A,B):-u(A,B,C)"],
]


@pytest.mark.parametrize("optimize, reduce_bc, noise", [
    (False, False, False), (True, False, False), (False, True, False), (False, False, True), (True, True, True),
])
def test_matches_the_twin(optimize, reduce_bc, noise):
    rng = random.Random(hash((optimize, reduce_bc, noise)) % 1000)
    for theory in THEORIES:
        pos = example_table(rng, 25, 8, 30, constants=("c1",))
        neg = example_table(rng, 25, 8, 30, constants=("c1",), start=20)  # five shared atoms
        runs = []
        for fn in (Marvok.C33Y4E4, ref_C33Y4E4):
            hypo, rules = {}, {}
            random.seed(17)
            out = []
            for table in (copy.deepcopy(pos), copy.deepcopy(neg)):
                h, hypo, rules = fn(table, HEAD, theory, {}, hypo, rules, ["c1"], optimize, True, reduce_bc, 8, noise)
                out.append(h)
            runs.append((out, list(hypo.items()), list(rules.items()), random.random()))
        assert runs[0] == runs[1]
        assert all(type(k) is tuple and all(type(t) is str for t in k) for k, _ in runs[0][2])


def run_steps(ops, pos, neg, max_literals):
    """The calls of one learning run, in its order, from a fixed generator state."""
    LDLCI4T, CRFJZ0D, GNW45FQ, EUSOTFW, C33Y4E4 = ops
    random.seed(2024)
    random.random()
    head = Marvok.Z4AR5FE(sorted(pos)[0], ["c1"])
    arity = LDLCI4T(pos, neg, len(pos), len(neg), [])
    relation = CRFJZ0D(pos, len(pos), ["c1"], [], False)
    meta = GNW45FQ(pos, ["c1"], max_literals, False, [])
    theory = sorted(EUSOTFW(head, meta, arity, relation, False), key=len, reverse=True)
    hypo, rules = {}, {}
    p, hypo, rules = C33Y4E4(pos, head, theory, arity, hypo, rules, ["c1"], False, True, True, 6, False)
    n, hypo, rules = C33Y4E4(neg, head, theory, arity, hypo, rules, ["c1"], False, True, True, 6, False)
    return arity, relation, meta, theory, p, n, list(rules.items()), random.random(), pos


# Terms at the edges of the character ranges that the term classifier tests.
EDGE_TERMS = ("c1", "z", "Z", "zZ", "AZ", "Z@", "`a", "a{", "9", "0:", "/0")


@pytest.mark.parametrize("max_literals,constants", [
    pytest.param(2, ("c1",), id="max2"),
    pytest.param(3, ("c1",), id="max3"),
    pytest.param(2, EDGE_TERMS, id="max2-range-edges"),
])
def test_learning_run_steps_draw_like_the_twins(max_literals, constants):
    rng = random.Random(max_literals)
    pos = example_table(rng, 30, 8, 20, constants=constants)
    neg = example_table(rng, 20, 8, 20, constants=constants, start=25)
    engine = run_steps((Marvok.LDLCI4T, Marvok.CRFJZ0D, Marvok.GNW45FQ, Marvok.EUSOTFW, Marvok.C33Y4E4),
                       copy.deepcopy(pos), copy.deepcopy(neg), max_literals)
    twin = run_steps((ref_LDLCI4T, ref_CRFJZ0D, ref_GNW45FQ, ref_EUSOTFW, ref_C33Y4E4),
                     copy.deepcopy(pos), copy.deepcopy(neg), max_literals)
    assert engine == twin
    assert engine[3] and any(engine[4])
