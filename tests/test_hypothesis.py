"""Hypothesis space construction: arity table, predicate relation, meta-rule
shapes, candidate theory, literal pruning and the bounded chain ordering.
The engine is compared with the plain-Python twins draw for draw."""
import copy
import random
import signal

import pytest

import Marvok
from test_hypothesis_twins import (example_table, ref_CRFJZ0D, ref_EUSOTFW, ref_GNW45FQ, ref_LDLCI4T,
                                   ref_RCCQ8G2, ref_RPCCZWV, ref_SSWHT1O)


def drawn(seed, fn, *args):
    """The result of fn(*args) from a seeded generator and the generator's next draw."""
    random.seed(seed)
    out = fn(*args)
    return out, random.random()


def positives(n, bc=None):
    return {f"t(e{i:03d},b)": list(bc or ["q(A,C)", "r(C,B)"]) for i in range(n)}


# ---------------------------------------------------------------- arity table

def test_compressed_bottom_clause_sorts_in_place():
    bc = ["r(B,C)", "q(A,B)", "q(A)", "p2(A)", "p(A)", "p_x(B)"]
    assert Marvok.MCBQIO7(bc) == ["p(A)", "p2(A)", "p_x(B)", "q(A)", "r(B,C)"]
    assert bc == ["p(A)", "p2(A)", "p_x(B)", "q(A)", "q(A,B)", "r(B,C)"]
    assert Marvok.MCBQIO7([]) == []
    with pytest.raises(AttributeError):
        Marvok.MCBQIO7("q(A)")


@pytest.mark.parametrize("n, key_size, size", [
    (19, [], 1), (20, [], 2), (25, None, 2), (100, 0, 10), (30, 1, 1), (30, -3, 1), (30, 3, 3),
])
def test_arity_sample_size_and_draws(n, key_size, size):
    table = {f"t(e{i:03d})": [f"p{i}(A)", "q(A,B)"] for i in range(n)}
    twin = copy.deepcopy(table)
    got = drawn(5, Marvok.LDLCI4T, table, {}, n, 0, key_size)
    assert got == drawn(5, ref_LDLCI4T, twin, {}, n, 0, key_size)
    assert table == twin  # the same lists sorted in place
    assert len(got[0]) == size + 1


def test_arity_table_counts_of_first_sighting():
    table = {"t(a)": ["r(B,C)", "q(A,B)", "q(A)", "s()", "u([[a,b]],[c])"]}
    assert Marvok.LDLCI4T(table, None, 1, None, []) == {"q": 1, "r": 2, "s": 0, "u": 2}
    assert table["t(a)"] == ["q(A)", "q(A,B)", "r(B,C)", "s()", "u([[a,b]],[c])"]
    two = {"t(a)": ["q(A,B)"], "t(b)": ["q(A)", "z(A)"]}
    random.seed(1)
    result = Marvok.LDLCI4T(two, {}, 2, 0, 2)
    assert set(result) == {"q", "z"} and result["q"] in (1, 2)


@pytest.mark.parametrize("table, key_size, error", [
    (positives(3), 4, ValueError),
    ({}, [], ValueError),
    (positives(3), "x", TypeError),
    ({"t(a)": "t(A)"}, [], AttributeError),
])
def test_arity_table_errors(table, key_size, error):
    before = copy.deepcopy(table)
    with pytest.raises(error):
        Marvok.LDLCI4T(table, {}, len(table), 0, key_size)
    if error is ValueError:
        assert table == before


# ---------------------------------------------------------------- predicate relation

@pytest.mark.parametrize("bcs, constants, set_chain, relation", [
    ([["q(A,C)", "p(C,B)"]], [], False, [["t", "q"], ["t", "p"], ["q", "p"]]),
    ([["q(X,Y)", "p(Y,Z)"], ["p(X,Y)", "q(Y,Z)"]], [], False, [["q", "p"], ["p", "q"]]),
    ([["p(X,Y)", "p(Y,Z)"]], [], False, [["p", "p"]]),
    ([["q(A,g1)", "r(g1,C)"]], ["g1"], False, [["t", "q"], ["t", "r"]]),
    ([["s(X,5)", "u(5,Y)"]], [], False, []),
    ([["q(A,C)", "r(A,D)"]], [], True, [["t", "q"], ["t", "r"]]),
    ([["q(A,C)", "r(A,D)"]], [], False, [["t", "q"], ["t", "r"], ["q", "r"]]),
    ([[], ["q(X)"]], [], False, []),
])
def test_relation_edge_cases(bcs, constants, set_chain, relation):
    table = {f"t(a{i},{'g1' if constants else 'b'})": bc for i, bc in enumerate(bcs)}
    assert Marvok.CRFJZ0D(table, len(table), constants, len(table), set_chain) == relation


def test_relation_seeds_then_samples():
    table = example_table(random.Random(3), 40, 3, 12)
    for key_size, set_chain in [([], False), (5, True), (None, False)]:
        got = drawn(99, Marvok.CRFJZ0D, table, 40, ["c1"], key_size, set_chain)
        assert got == drawn(99, ref_CRFJZ0D, table, 40, ["c1"], key_size, set_chain)
    # The seed is the count of positives, whatever the generator held before.
    assert drawn(1, Marvok.CRFJZ0D, table, 40, [], [], False) == drawn(2, Marvok.CRFJZ0D, table, 40, [], [], False)


def test_relation_of_long_clauses_whose_pairs_meet_late():
    table = example_table(random.Random(5), 20, 40, 80, terms=30)
    for set_chain in (False, True):
        got = drawn(7, Marvok.CRFJZ0D, table, 20, ["c1"], 4, set_chain)
        assert got == drawn(7, ref_CRFJZ0D, table, 20, ["c1"], 4, set_chain)


def test_relation_stops_when_a_signal_handler_raises():
    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    bc = ["p%d(A%d,B%d)" % (i % 50, i, i // 2) for i in range(300000)]
    done = {}
    old = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Stop):
            # Called and stored from C, so that a call which ran to its end
            # leaves its result behind before the handler can run.
            done.update(zip(["relation"], map(Marvok.CRFJZ0D, [{"t(a,b)": bc}], [1], [[]], [[]],
                                               [False])))
        assert done == {}
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_relation_errors_after_seeding():
    random.seed(0)
    with pytest.raises(ValueError):
        Marvok.CRFJZ0D(positives(3), 3, [], 4, False)
    state = random.random()
    random.seed(3)
    assert random.random() == state
    with pytest.raises(ValueError):
        Marvok.CRFJZ0D({}, 0, [], [], False)


def test_relation_double_bracket_argument_is_value_error():
    with pytest.raises(ValueError, match="double-bracket"):
        Marvok.CRFJZ0D({"t(a,b)": ["q([[a,b]],C)"]}, 1, [], [], False)


# ---------------------------------------------------------------- meta-rule shapes

@pytest.mark.parametrize("bc, head, constants, max_literals, exact, shapes", [
    (["q(A,C)", "r(C,B)"], "p(A,B)", [], 2, False, ["A(A,B):-B(C,D)", "A(A,B):-B(C,D)&C(E,F)"]),
    (["q(X,Y)", "q(A,B)"], "p(A,B)", [], 1, False, ["A(A,B):-B(C,D)"]),
    (["s(A)", "t(A,B,C)"], "p(A,B)", [], 2, True, ["A(A,B):-B(C)&C(D,E,F)"]),
    (["t(A,B,C)", "s(A)"], "p(A,B)", [], 2, True, ["A(A,B):-B(C,D,E)&C(F)"]),
    (["q(A,red)"], "f(A,red)", ["red"], 1, False, ["A(A,red):-B(C,D)"]),
    (["q(A,C)"], "p(A,B)", [], 2, True, []),
    (["q(A,C)"], "p(A,B)", [], 0, True, ["A(A,B):-"]),
    (["q(A,C)"], "p(A,B)", [], 0, False, []),
    (["q(red,C)"], "f(A,red)", ["red"], 1, False, []),
])
def test_shapes_of_one_bottom_clause(bc, head, constants, max_literals, exact, shapes):
    track = {}
    result = Marvok.SSWHT1O(bc, head, constants, max_literals, exact, track)
    assert result == (shapes, track) and result[1] is track
    assert ref_SSWHT1O(bc, head, constants, max_literals, exact, {}) == (shapes, track)


def test_shapes_respect_the_callers_track():
    track = {("q",): ""}
    shapes, same = Marvok.SSWHT1O(["q(A,C)", "r(C,B)"], "p(A,B)", [], 1, False, track)
    assert shapes == ["A(A,B):-B(C,D)"] and same is track
    assert list(track) == [("q",), ("r",)]


@pytest.mark.parametrize("max_literals, exact, error", [
    (-1, True, ValueError), (2.0, True, TypeError), (2.0, False, TypeError), ("2", False, TypeError),
])
def test_shape_length_errors(max_literals, exact, error):
    with pytest.raises(error):
        Marvok.SSWHT1O(["q(A,B)"], "p(A,B)", [], max_literals, exact, {})


def test_one_literal_per_predicate():
    assert Marvok.H93SMQK(["p(A,B)", "q(B,C)", "p(C,D)", "r(A)"]) == ["p(A,B)", "q(B,C)", "r(A)"]
    assert Marvok.H93SMQK(["p(a)", "p(b)", "q(c)"]) == ["p(a)", "q(c)"]
    assert Marvok.H93SMQK([]) == []


@pytest.mark.parametrize("n, key_size, drawn_count", [(7, [], 1), (25, [], 2), (30, 0, 3), (25, 4, 4)])
def test_shapes_sample_size(n, key_size, drawn_count):
    table = {f"t(e{i:03d},b)": [f"p{i}(A,C)"] for i in range(n)}
    shapes = Marvok.GNW45FQ(table, [], 1, False, key_size)
    assert len(shapes) == 1  # every sampled clause gives A(A,B):-B(C,D) for its own predicate
    random.seed(4)
    Marvok.GNW45FQ(table, [], 1, False, key_size)
    after = random.random()
    random.seed(4)
    random.sample(sorted(table), drawn_count)
    assert random.random() == after


def test_shapes_cut_long_bottom_clauses():
    fifty = [f"q(A,{Marvok.CWJWYWS(i + 2)})" for i in range(49)] + ["r(A)"]
    assert Marvok.GNW45FQ({"t(a,b)": fifty}, [], 2, True, []) == [
        "A(A,B):-B(C,D)&C(E,F)", "A(A,B):-B(C,D)&C(E)"]
    # 51 literals: one per predicate first, so no two q literals meet.
    assert Marvok.GNW45FQ({"t(a,b)": fifty + ["r(B)"]}, [], 2, True, []) == ["A(A,B):-B(C,D)&C(E)"]


def test_shapes_match_the_twin_in_order():
    for seed in range(4):
        rng = random.Random(seed)
        table = example_table(rng, 30, 2, 12, constants=("c1",))
        args = (table, ["c1"], rng.choice([1, 2, 3]), rng.random() < 0.3, rng.choice([[], 2, 5]))
        assert drawn(seed, Marvok.GNW45FQ, *args) == drawn(seed, ref_GNW45FQ, *args)
    with pytest.raises(ValueError):
        Marvok.GNW45FQ(positives(25), [], 2, False, 40)


class ConstantList(list):
    """A ConstantList the engine must ask the interpreter about."""


def outcome(seed, fn, *args):
    """drawn(), or the type of the error raised."""
    try:
        return drawn(seed, fn, *args)
    except Exception as e:  # noqa: BLE001 (the type is compared)
        return type(e)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_shapes_of_many_examples_match_the_twin(threads, monkeypatch):
    # Enough examples for several rounds of the pool, a few literals that the
    # link test raises at, and a ConstantList of the interpreter's now and then.
    monkeypatch.setenv("MARVOK_THREADS", threads)
    raising = ["q([[A]],C)", "r(A,[[B,C)", "s([[B]])"]
    errors = 0
    for seed in range(12):
        rng = random.Random(seed)
        table = example_table(rng, 60, 0, 9, constants=("c1",))
        for bc in table.values():
            if rng.random() < 0.04:
                bc.insert(rng.randint(0, len(bc)), rng.choice(raising))
        constants = ConstantList(["c1"]) if seed % 3 == 0 else ["c1"]
        args = (table, constants, rng.choice([1, 2, 3]), rng.random() < 0.3, rng.choice([[], 20, 60]))
        engine = outcome(seed, Marvok.GNW45FQ, *args)
        assert engine == outcome(seed, ref_GNW45FQ, *args)
        errors += isinstance(engine, type)
    assert 0 < errors < 12


# ---------------------------------------------------------------- candidate theory

CHAIN = ("h(A,B)", ["A(A,B):-B(A,C)&C(C,D)&D(D,B)"], {"p": 2, "q": 2, "r": 2},
         [["h", "p"], ["h", "q"], ["h", "r"], ["p", "r"], ["r", "q"]])


@pytest.mark.parametrize("hd, rule, table, relation, distinct, theory", [
    ("grandparent(A,B)", ["A(A,B):-B(A,C)&C(C,B)"], {"parent": 2},
     [["grandparent", "parent"], ["parent", "parent"]], False, ["grandparent(A,B):-parent(A,C)&parent(C,B)"]),
    ("grandparent(A,B)", ["A(A,B):-B(A,C)&C(C,B)"], {"parent": 2},
     [["grandparent", "parent"], ["parent", "parent"]], True, []),
    ("grandparent(A,B)", ["A(A,B) :- B(A,C) & C(C,B)"], {"parent": 2},
     [["parent", "grandparent"], ["parent", "parent"]], 2, []),
    ("grandparent(A,B)", ["A(A,B):-B(A,C)&C(C,B)"], {"parent": 2},
     [["parent", "grandparent"], ["parent", "parent"]], 0, ["grandparent(A,B):-parent(A,C)&parent(C,B)"]),
    ("grandparent(A,B)", ["A(A,B):-B(A,C)&C(C,B)"], {"parent": 2},
     [("grandparent", "parent"), ("parent", "parent")], False, []),
    ("h(A,B)", ["A(A,B):-B(A,C)&C(C)", "A(A,B):-B(A)&C(A,B)"], {"p": 2, "q": 1},
     [["h", "p"], ["h", "q"], ["p", "q"]], False, ["h(A,B):-p(A,C)&q(C)"]),
    ("h(A,B)", ["A(A,B):-B(A)&C(A,B)", "A(A,B):-B(A,C)&C(C)"], {"p": 2, "q": 1},
     [["h", "p"], ["h", "q"], ["q", "p"]], False, ["h(A,B):-q(A)&p(A,B)"]),
    ("h(A,B)", ["A(A,B):-B(A,C)&C(C,B)", "A(A,B):-B(A,C)&C(B,C)"], {"p": 2},
     [["h", "p"], ["p", "p"]], False, ["h(A,B):-p(A,C)&p(C,B)"]),
    (*CHAIN, True, []),
    (*CHAIN, 2, ["h(A,B):-p(A,C)&r(C,D)&q(D,B)"]),
    (*CHAIN, False, ["h(A,B):-p(A,C)&r(C,D)&p(D,B)", "h(A,B):-p(A,C)&r(C,D)&q(D,B)",
                     "h(A,B):-q(A,C)&r(C,D)&q(D,B)", "h(A,B):-r(A,C)&p(C,D)&r(D,B)",
                     "h(A,B):-r(A,C)&q(C,D)&r(D,B)"]),
    ("h(A,B)", [], {"p": 2}, [["h", "p"]], False, []),
    ("h(A,B)", ["A(A,B)"], {"p": 0, "q": 1}, [["h", "p"], ["h", "q"]], False, ["h(A,B):-p()"]),
])
def test_candidate_theory(hd, rule, table, relation, distinct, theory):
    assert Marvok.EUSOTFW(hd, rule, table, relation, distinct) == theory
    assert ref_EUSOTFW(hd, rule, table, relation, distinct) == theory


class PairList(list):
    """A relation the engine must ask the interpreter about."""


@pytest.mark.parametrize("distinct", [False, True, 2, 1.0])
def test_candidate_theory_matches_the_twin(distinct):
    rng = random.Random(11)
    for _ in range(6):
        names = [f"p{i}" for i in range(rng.randint(2, 6))]
        table = {n: rng.choice([1, 2]) for n in names}
        pairs = [[a, b] for a in ["h"] + names for b in names if rng.random() < 0.4]
        rules = rng.sample(["A(A,B):-B(A,C)&C(C,B)", "A(A,B):-B(A)&C(A,B)", "A(A,B):-B(A,B)",
                            "A(A,B):-B(A,C)&C(C,D)&D(D,B)", "A(A,B):-B(A)&C(B)"], 3)
        expected = ref_EUSOTFW("h(A,B)", rules, table, pairs, distinct)
        assert Marvok.EUSOTFW("h(A,B)", rules, table, pairs, distinct) == expected
        assert Marvok.EUSOTFW("h(A,B)", rules, table, PairList(pairs), distinct) == expected


def test_candidate_theory_errors():
    with pytest.raises(AttributeError):
        Marvok.EUSOTFW("h(A,B)", [5], {"p": 2}, [], False)
    with pytest.raises((AttributeError, TypeError)):
        Marvok.EUSOTFW("h(A,B)", ["A(A,B):-B(A,B)"], None, [], False)


# ---------------------------------------------------------------- literal pruning

@pytest.mark.parametrize("lists, pruned", [
    ([["q(A,C)", "q(A,D)"], ["r(D,B)", "r(C,E)"]], [["q(A,C)"], ["r(C,B)"]]),
    ([["q(A,C)", "q(B,D)", "q(E,F)"]], [["q(A,C)"]]),
    ([["q(A,b)", "q(A,c)"]], [["q(A,b)", "q(A,c)"]]),
    ([["q(A,B)", "q(A,B)"], ["r(A,C)"]], [["q(A,B)"], ["r(A,C)"]]),
    ([["q(C,X)", "q(D,X)"], ["s(E,Y)", "s(D,Y)"], ["r(D,B)"]], [["q(C,X)"], ["s(E,Y)"], ["r(C,B)"]]),
    ([["q()", "q()"], ["r()"], ["s(A,[x])"]], [["q()", "q()"], ["s(A,x)"]]),
    ([[]], [[]]),
    ([], []),
])
def test_literal_pruning(lists, pruned):
    before = copy.deepcopy(lists)
    assert Marvok.RCCQ8G2(lists, ["A"]) == pruned
    assert ref_RCCQ8G2(lists, ["A"]) == pruned
    assert lists == before


def test_literal_pruning_matches_the_twin():
    rng = random.Random(5)
    for _ in range(200):
        table = example_table(rng, 1, 4, 14, predicates=("q", "r"), arity=(2,), terms=5)
        bc = next(iter(table.values()))
        lists = [[x for x in bc if x.startswith(p)] for p in rng.choice([("q", "r"), ("r", "q", "r"), ("q",)])]
        lists = [l for l in lists if l]
        assert Marvok.RCCQ8G2(lists, []) == ref_RCCQ8G2(lists, [])


# ---------------------------------------------------------------- bounded chain ordering

@pytest.mark.parametrize("rules, ordered", [
    ([], []),
    (["p(A,B):-q(B,A)"], ["p(A,B):-q(B,A)"]),
    (["p(A,B):-q(A,A,B)&r(B,C)"], ["p(A,B):-q(A,A,B)"]),
    (["p(A,B):-r(C,B)&q(A,C)"], ["p(A,B):-q(A,C)&r(C,B)"]),
    (["p(A,B):-q(A,C)&r(B,D)"], []),
    (["p(A,B):-q(A,C,B)"], []),
    (["p(A,B):-q(B,C)&r(C,A)"], []),
    (["p(A,B):-q(A,C)&t(C,D)&r(C,B)"], []),
    (["p(A,B):-q(A,D)&r(C,B)&s(D,C)"], ["p(A,B):-q(A,D)&s(D,C)&r(C,B)"]),
    (["p(A,E):-q(A,D)&s(D,C)&r(C,B)&t(B,E)"], []),
    (["p(A,B):-r(C,B)&q(A,C)", "p(A,B):-q(A,C)&r(B,D)", "p(A,B):-q(B,A)"],
     ["p(A,B):-q(A,C)&r(C,B)", "p(A,B):-q(B,A)"]),
])
def test_bounded_chain_ordering(rules, ordered):
    assert Marvok.RPCCZWV(rules) == ordered
    assert ref_RPCCZWV(rules) == ordered


@pytest.mark.parametrize("rule, error", [
    ("p(A,B):-q()&r(A,B)", IndexError),
    ("p(A,B):-", IndexError),
    ("p(A,B)", IndexError),
    ("p:-q(A,B)", IndexError),
    ("p(A,B):-q([[a]],B)", TypeError),
    ("p(A,B):-q([[a]],B)&r(A,B)", TypeError),
])
def test_bounded_chain_ordering_errors(rule, error):
    with pytest.raises(error):
        Marvok.RPCCZWV([rule])
    with pytest.raises(error):
        ref_RPCCZWV([rule])


def test_bounded_chain_ordering_matches_the_twin():
    rng = random.Random(2)
    for _ in range(300):
        body = [Marvok.EBNWM93(rng.choice("qrst"), [Marvok.CWJWYWS(rng.randrange(5)) for _ in range(rng.choice([1, 2, 2, 3]))])
                for _ in range(rng.randint(1, 5))]
        rule = Marvok.YJGV83T("p(A,B)", body)
        assert Marvok.RPCCZWV((rule,)) == ref_RPCCZWV([rule])
