"""Abduction: the agreement test (DIRND93), the abducible split (Z9W64JG),
grounding (S10ABDS) and marvok_abduction, against the plain-Python twins
and the AbducedFactsFile byte for byte."""
import collections
import os
import pickle
import random

import pytest

import Marvok as M
from reference_abduction import ref_dirnd93, ref_marvok_abduction, ref_s10abds, ref_z9w64jg

FILE = "abduced_facts.txt"
HEADER = "fact \t coverage \n"
RULE = "target(X):-parent(X,Y)&friend(Y,Z)&likes(X,Y)"
CLAUSE = ["parent(ann,bob)", "parent(bob,carl)", "friend(bob,carl)"]
PEOPLE = ["ann", "bob", "carl"]


def read(path=FILE):
    """The file's text, line ends as written."""
    with open(path, newline="") as f:
        return f.read()


def s(*pairs):
    """A Substitution: one one-entry map per (key, value) pair."""
    return [{k: v} for k, v in pairs]


@pytest.mark.parametrize("a,b,want", [
    (s(("X", "A"), ("Y", "B")), s(("X", "A"), ("Z", "C")), True),
    (s(("X", "A"), ("Y", "B")), s(("X", "B"), ("Z", "C")), False),
    ([], s(("Y", "A")), True),
    (s(("X", "A"), ("X", "A")), s(("X", "A")), False),
    (s(("X", "A"), ("X", "B")), s(("X", "B"), ("X", "A")), False),
    (s(("1", "A")), s(("1.0", "B")), True),
    ([{"X": "A", "Y": "B"}], s(("Y", "C")), False),
    (s(("X", ["a"])), s(("X", ["a"])), True),
    (s((1, "A")), s(("1", "A")), False),
    (s((1, "A")), s((1, "B")), False),
], ids=["equal", "differs", "empty", "twice", "order", "texts", "two-entry-map", "sub-lists",
        "int-and-text", "ints"])
def test_agreement(a, b, want):
    assert M.DIRND93(a, b) is want
    assert M.DIRND93(b=a, a=b) is want
    if all(isinstance(k, str) for m in a + b for k in m):
        assert ref_dirnd93(a, b) is want


@pytest.mark.parametrize("a,b,error", [
    (None, [], TypeError),
    ("false", s(("X", "A")), AttributeError),
    ([None], [], AttributeError),
], ids=["none", "false", "none-inside"])
def test_agreement_errors(a, b, error):
    with pytest.raises(error):
        M.DIRND93(a, b)


def test_abducible_split():
    H = ["p(X):-q(X,Y)&s(Y)", "p(X):-s(X)&r(X,Y)&s(Y)", "p(X):-r(X,X)", "p(X) :- s (X)", "p(X)"]
    want = (["p(X):-q(X,Y)", "p(X):-r(X,Y)", "p(X):-r(X,X)", "p(X) :-", "p(X):-"],
            ["s(Y)", "s(X)", "s(Y)", " s (X)"])
    assert M.Z9W64JG(H, ["s"]) == want == ref_z9w64jg(H, ["s"])
    assert M.Z9W64JG(["p(X):-s(X)&st(X)&q(X)"], "rst") == (["p(X):-q(X)"], ["s(X)", "st(X)"])
    assert M.Z9W64JG(["p(X):-s(X)"], {"s"}) == (["p(X):-"], ["s(X)"])
    assert M.Z9W64JG([], None) == ([], [])
    with pytest.raises(TypeError):
        M.Z9W64JG(["p(X):-s(X)"], None)
    with pytest.raises(AttributeError):
        M.Z9W64JG([1], ["s"])


@pytest.mark.parametrize("a,dic,want", [
    (["s(X, Y, e)"], s(("X", "b"), ("Y", "c"), ("Y", "d"), ("X", "b")),
     ["s(b,c,e)", "s(b,d,e)", "s(b,c,e)", "s(b,d,e)"]),
    (["s(X,cd,Z1)"], s(("X", "b")), ["s(b,cd,Z1)"]),
    (["s(1)"], s(("1.0", "b")), ["s(1)"]),
    (["s(X,X)"], s(("X", "b"), ("X", "c")), ["s(b,b)", "s(b,c)", "s(c,b)", "s(c,c)"]),
    (["s([[X]],X)"], s(("X", "b")), ["s(['X'],b)"]),
    (["s(X)", "r(X)"], [{"X": "b", "Y": "c"}], ["s(b)", "r(b)"]),
    (["s(X)"], s(("X", 3), (3, "c")), ["s(3)"]),
    ([], None, []),
    (["s"], "false", ["s()"]),
], ids=["worked", "unbound", "texts", "repeat", "sub-list", "two-literals", "non-text",
        "empty", "no-arguments"])
def test_grounding(a, dic, want):
    assert M.S10ABDS(a, dic) == want
    if isinstance(dic, list) and all(isinstance(k, str) and isinstance(v, str)
                                     for m in dic for k, v in m.items()):
        assert ref_s10abds(a, dic) == want


@pytest.mark.parametrize("a,dic,error", [
    ([1], [], AttributeError),
    (["s(X)"], None, TypeError),
    (["s(X)"], "false", AttributeError),
], ids=["not-text", "none", "false"])
def test_grounding_errors(a, dic, error):
    with pytest.raises(error):
        M.S10ABDS(a, dic)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_defaults_are_three_distinct_shared_lists():
    defaults = M.marvok_abduction.__defaults__
    assert defaults == ([], [], [], "coverage")
    assert len({id(d) for d in defaults[:3]}) == 3


@pytest.mark.parametrize("metric,value", [("coverage", 1), ("predictive_power", 0)])
def test_worked_example(workdir, metric, value):
    table = {"target(ann).": CLAUSE}
    got = M.marvok_abduction(table, ["likes"], [], PEOPLE, [RULE], metric)
    assert type(got) is collections.Counter
    assert got == {"likes(ann,bob)": value}
    assert read() == HEADER + "likes(ann,bob)\t%d\n" % value


@pytest.mark.parametrize("rule,constants,clause,want", [
    ("target(X):-parent(X,Y)&friend(Y,Z)&likes(X,Z)", PEOPLE, CLAUSE, {"likes(ann,Z)": 1}),
    (RULE, [], ["parent(A,B)", "parent(B,C)", "friend(B,C)"], {"likes(ann,B)": 1}),
    ("target(X):-parent(X,Y)&owns(X,Y)&likes(X,Y)", PEOPLE, ["parent(ann,bob)", "owns(ann,bob)"],
     {"likes(ann,bob)": 2}),
    ("target(X):-parent(X,Y)&likes(X,Y)", PEOPLE, CLAUSE, {}),
    ("target(X):-likes(X,Y)", PEOPLE, CLAUSE, {}),
    ("target(X,Y):-parent(X,Y)&friend(Y,Z)&likes(X,Y)", PEOPLE, CLAUSE, {}),
    (RULE, PEOPLE, "target(ann)", {}),
], ids=["unbound-argument", "generated-variables", "twice", "one-condition", "no-condition",
        "other-arity", "depth-zero"])
def test_single_example_runs(workdir, rule, constants, clause, want):
    table = {"target(ann).": clause}
    got = M.marvok_abduction(table, ["likes"], [], constants, [rule])
    assert got == want
    assert got == ref_marvok_abduction(table, ["likes"], [], constants, [rule], path="twin.txt")
    assert read() == read("twin.txt")


def test_rule_without_abducible_literal_does_not_shift_the_others(workdir):
    rules = ["target(X):-parent(X,Y)&friend(Y,Z)", RULE,
             "target(X):-parent(X,Y)&likes(Y,X)&friend(Y,Z)&likes(X,Z)"]
    got = M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], [], PEOPLE, rules)
    assert list(got.items()) == [("likes(ann,bob)", 1), ("likes(bob,ann)", 1)]


def test_example_list_and_predictive_power(workdir):
    table = {"target(ann).": CLAUSE, "target(bob).": ["parent(bob,carl)", "friend(carl,ann)"]}
    examples = ["target(ann).", "target(ann).", "target(ann).", "target(bob)."]
    got = M.marvok_abduction(table, ["likes"], examples, PEOPLE, [RULE], "predictive_power")
    # N = 4: likes(ann,bob) derived 3 times gives int(4 * 2 / 3) = 2.
    assert list(got.items()) == [("likes(ann,bob)", 2), ("likes(bob,carl)", 0)]
    assert read() == HEADER + "likes(ann,bob)\t2\nlikes(bob,carl)\t0\n"


def test_fact_lines_follow_code_point_order(workdir):
    table = {"t(a).": ["p(a,bee)", "q(bee,c)", "p(a,Zed)", "q(Zed,c)"]}
    got = M.marvok_abduction(table, ["w"], [], ["a", "c", "bee", "Zed"], ["t(X):-p(X,Y)&q(Y,Z)&w(Y)"])
    assert list(got) == ["w(bee)", "w(Zed)"]
    assert read() == HEADER + "w(Zed)\t1\nw(bee)\t1\n"


def test_no_examples_writes_the_header_alone(workdir):
    assert M.marvok_abduction({}, ["likes"], meta_rule=[RULE]) == collections.Counter()
    assert read() == HEADER


def test_stored_table_is_read_with_the_restricted_reader(workdir):
    with open("positive_bottom_clause", "wb") as f:
        pickle.dump({"target(ann).": CLAUSE}, f)
    got = M.marvok_abduction("positive_bottom_clause", ["likes"], [], PEOPLE, [RULE])
    assert got == {"likes(ann,bob)": 1}

    class Evil:
        def __reduce__(self):
            return (os.system, ("echo owned",))

    with open("evil", "wb") as f:
        pickle.dump({"target(ann).": Evil()}, f)
    with pytest.raises(pickle.UnpicklingError):
        M.marvok_abduction("evil", ["likes"], [], PEOPLE, [RULE])


@pytest.mark.parametrize("call,error", [
    (lambda: M.marvok_abduction("missing", ["likes"]), FileNotFoundError),
    (lambda: M.marvok_abduction(collections.OrderedDict(), ["likes"]), TypeError),
    (lambda: M.marvok_abduction(None, ["likes"]), TypeError),
    (lambda: M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], ["target(bob)."]), KeyError),
    (lambda: M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], metric="count"), ValueError),
    (lambda: M.marvok_abduction({"target(ann).": None}, ["likes"], meta_rule=[RULE]), TypeError),
    (lambda: M.marvok_abduction({"target(ann).": [1]}, ["likes"], meta_rule=[RULE]),
     AttributeError),
    (lambda: M.marvok_abduction({"target(ann).": CLAUSE}, None, meta_rule=[RULE]), TypeError),
    (lambda: M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], meta_rule=[1]),
     AttributeError),
    # bytes have the text methods, which refuse texts as arguments
    (lambda: M.marvok_abduction({"target(ann).": [b"likes(ann,bob)"]}, ["likes"], meta_rule=[RULE]),
     TypeError),
    (lambda: M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], meta_rule=[RULE.encode()]),
     TypeError),
], ids=["missing-file", "dict-subtype", "none-table", "unknown-example", "unknown-metric", "none-clause",
        "non-text-literal", "none-abducible", "non-text-rule", "bytes-literal", "bytes-rule"])
def test_errors_leave_an_earlier_file_as_it_was(workdir, call, error):
    with open(FILE, "w") as f:
        f.write("earlier\n")
    with pytest.raises(error) as info:
        call()
    assert read() == "earlier\n"
    assert os.listdir() in (["abduced_facts.txt"], ["abduced_facts.txt", "missing"])
    if error is ValueError:
        assert "coverage" in str(info.value) and "predictive_power" in str(info.value)


def test_empty_stored_table(workdir):
    open("empty", "wb").close()
    with pytest.raises(AttributeError):
        M.marvok_abduction("empty", ["likes"])
    with pytest.raises(TypeError):
        M.marvok_abduction("empty", ["likes"], ["target(ann)."])


def test_the_file_is_replaced_whole(workdir):
    M.marvok_abduction({"target(ann).": CLAUSE}, ["likes"], [], PEOPLE, [RULE])
    first = os.stat(FILE).st_ino
    M.marvok_abduction({}, ["likes"])
    assert read() == HEADER and os.listdir() == [FILE]
    assert os.stat(FILE).st_ino != first


def random_table(rng, examples):
    """Examples of target/1 and target/2 with small random bottom clauses."""
    names = ["ann", "bob", "carl", "dora", "eve"]
    variables = ["A", "B", "C", "D"]
    table = {}
    for i in range(examples):
        person = rng.choice(names)
        terms = names + variables
        clause = []
        for _ in range(rng.randint(0, 8)):
            p = rng.choice(["parent", "friend", "owns"])
            literal = "%s(%s,%s)" % (p, rng.choice([person] + terms), rng.choice(terms))
            if literal not in clause:
                clause.append(literal)
        table["target(%s)." % person if rng.random() < 0.5 else "target(%s,%d)." % (person, i)] \
            = clause
    return table


def random_rules(rng):
    """One to four rules, each with one abducible likes/2 literal."""
    rules = []
    for _ in range(rng.randint(1, 4)):
        head = rng.choice(["target(X)", "target(X,W)", "target(ann)"])
        body = ["%s(%s,%s)" % (rng.choice(["parent", "friend", "owns"]),
                               rng.choice("XYZW"), rng.choice("XYZWV"))
                for _ in range(rng.randint(1, 3))]
        body.insert(rng.randint(0, len(body)), "likes(%s,%s)" % (rng.choice("XYZ"),
                                                                 rng.choice("XYZa")))
        rules.append(head + ":-" + "&".join(body))
    return rules


@pytest.mark.parametrize("seed", range(8))
def test_runs_match_the_twin_on_random_tables(workdir, seed):
    rng = random.Random(seed)
    for _ in range(40):
        table = random_table(rng, rng.randint(0, 12))
        rules = random_rules(rng)
        constants = rng.sample(["ann", "bob", "carl", "dora", "eve"], rng.randint(0, 5))
        examples = rng.sample(list(table), min(len(table), 3)) if rng.random() < 0.3 else []
        metric = rng.choice(["coverage", "predictive_power"])
        got = M.marvok_abduction(table, ["likes"], examples, constants, rules, metric)
        want = ref_marvok_abduction(table, ["likes"], examples, constants, rules, metric,
                                    path="twin.txt")
        assert list(got.items()) == list(want.items()), (table, rules, constants)
        assert read() == read("twin.txt")


ASCII_SCRIPT = """
import os, sys
import Marvok as M
os.chdir(sys.argv[1])
rule = "target(X):-parent(X,Y)&friend(Y,Z)&likes(X,Y)"
M.marvok_abduction({"target(ann).": ["parent(ann,bob)", "friend(bob,carl)"]}, ["likes"], [],
                   ["ann", "bob", "carl"], [rule])
try:
    M.marvok_abduction({"target(ann).": ["parent(ann,b\\u00f8b)", "friend(b\\u00f8b,carl)"]},
                       ["likes"], [], ["ann", "b\\u00f8b", "carl"], [rule])
except UnicodeEncodeError:
    print("refused")
"""


def test_the_file_follows_the_default_encoding(tmp_path):
    # An interpreter whose default file encoding is ASCII: a fact it cannot
    # encode leaves the earlier file as it was.
    from conftest import run_ascii_interpreter
    done = run_ascii_interpreter(ASCII_SCRIPT, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused"
    assert (tmp_path / FILE).read_bytes() == (HEADER + "likes(ann,bob)\t1\n").encode()
    assert os.listdir(tmp_path) == [FILE]
