"""The logic text model through the module: parser, builders, term kinds,
variable names, head templates, matching, link tests, canonical renaming."""
import random

import pytest

import Marvok
from conftest import outcome
from reference_logic import (RefClause, ref_av4fz3l, ref_canonical, ref_float, ref_head_template,
                             ref_kind, ref_linked, ref_match, ref_name)

M = Marvok


@pytest.mark.parametrize("text,predicate,args", [
    ("p(a,B)", "p", ["a", "B"]),
    ("target(e_0).", "target", ["e_0"]),
    ("p (a, b)", "p", ["a", "b"]),
    ("p", "p", []),
    ("p.", "p.", []),
    ("p([a,b],c)", "p", ["a,b", "c"]),
    ("p([[a,b]],c)", "p", [["a,b"], "c"]),
    ("p([[a,b],[c,d]])", "p", [["a,b", "c,d"]]),
    ("p([[]])", "p", [[]]),
    ("p([a,[b]])", "p", ["a", "b", "*"]),
    ("p(f(x),y)", "p", ["f(x"]),
    ("p('New York',b)", "p", ["'NewYork'", "b"]),
    ("p(a,\tb)", "p", ["a", "\tb"]),
    ("\tp(a)", "\tp", ["a"]),
    # "$" and "*" of the literal's own text are ordinary characters.
    ("cost($5,*)", "cost", ["$5", "*"]),
    ("p(a$b)", "p", ["a$b"]),
    ("p($)", "p", ["$"]),
    ("p([[a]],$,*)", "p", [["a"], "$", "*"]),
    ("p(*,[[a]])", "p", ["*", ["a"]]),
])
def test_clause_parses(text, predicate, args):
    c = M.Clause(text)
    assert c.predicate == predicate
    assert c.args() == args
    assert c.args() is not c.args()


def test_clause_keeps_body_and_reparses_it():
    c = M.Clause("target(e_0).")
    assert c.body == ["e_0", "."]
    c.body = ["x,y"]
    assert c.args() == ["x", "y"]
    assert M.Clause.args(name=M.Clause("q(a)")) == ["a"]


@pytest.mark.parametrize("call,error", [
    (lambda: M.Clause(5), AttributeError),
    (lambda: M.Clause("p([[a],b)").args(), IndexError),
    (lambda: M.Meta(None), AttributeError),
    (lambda: M.AV4FZ3L(["$", "a"]), IndexError),
    (lambda: M.HOMJ8NW("abc"), ValueError),
    (lambda: M.BWMATGO(1, []), TypeError),
    (lambda: M.BWMATGO("h", [1]), TypeError),
    (lambda: M.EBNWM93(1, []), TypeError),
    (lambda: M.G5ZJ0RH(5), AttributeError),
    (lambda: M.I61TSJ3([]), TypeError),
    (lambda: M.I61TSJ3(10 ** 400), OverflowError),
    (lambda: M.CWJWYWS(1.5), TypeError),
    (lambda: M.CWJWYWS("a"), TypeError),
    (lambda: M.Z4AR5FE("p(a)", 5), TypeError),
    (lambda: M.V83WF3M([]), IndexError),
    (lambda: M.V83WF3M([[]]), IndexError),
    # A double-bracket list where a text is needed: a clear TypeError.
    (lambda: M.ZQ5ZYI5("p([[a]])", "p(b)"), TypeError),
    (lambda: M.ZQ5ZYI5("p([[a]])", "p([[a]])"), TypeError),
    (lambda: M.T07T82W("p(A)", ["q(A,[[b]])"], []), TypeError),
    (lambda: M.VR6D4WH("p(A)", ["q([[A]])"], []), TypeError),
])
def test_errors(call, error):
    with pytest.raises(error):
        call()


# Every step that takes plain-text arguments only says so in one wording,
# each with its own error type.
@pytest.mark.parametrize("call, error, step, literal", [
    (lambda: M.ZQ5ZYI5("p([[a]])", "p(b)"), TypeError, "literal matching", "p([[a]])"),
    (lambda: M.T07T82W("p(A)", ["q(A,[[b]])"], []), TypeError, "the link test", "q(A,[[b]])"),
    (lambda: M.T07T82W("p(A)", ["q(A,[[b]])"], {"x"}), TypeError, "the link test", "q(A,[[b]])"),
    (lambda: M.SSWHT1O(["q([[A]],B)"], "p(A,B)", [], 1, False, {}), TypeError, "the link test",
     "q([[A]],B)"),
    (lambda: M.CRFJZ0D({"t(a,b)": ["q([[a,b]],C)"]}, 1, [], [], False), ValueError,
     "the predicate relation", "q([[a,b]],C)"),
    (lambda: M.C33Y4E4({"p(a,b)": ["q(A,[[x]])"]}, "p(A,B)", ["p(A,B):-q(A,B)"], {}, {}, {}, [],
                       False, True, False, 20, False), ValueError, "binding", "q(A,[[x]])"),
    (lambda: M.EE8JRAI(["p(a)."], "p([[a]]).", 1, []), ValueError, "building a bottom clause",
     "p([[a]])."),
    (lambda: M.V2AIT1W(["t(A,B):-q(A,C)&r(C,B)", "t(A,B):-q(A,C)&r(C,B)&u([[C]],B)"]),
     AttributeError, "the upper-case test", "u([[C]],B)"),
], ids=["matching", "link test", "link test, set", "shapes", "relation", "binding", "bottom clause",
        "invention"])
def test_double_bracket_argument_errors_share_one_wording(call, error, step, literal):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == (f"{step} takes plain-text arguments, but {literal} has a "
                            "double-bracket argument")


def test_sub_list_passes_as_a_value_facing_a_variable():
    assert M.ZQ5ZYI5("p(X)", "p([[a]])") == [{"X": ["a"]}]


@pytest.mark.parametrize("rule,head,body", [
    ("p(A,B):-q(A,C)&r(C,B)", "p(A,B)", ["q(A,C)", "r(C,B)"]),
    ("p(A,B):-", "p(A,B)", [""]),
    ("q(A)", "q(A)", [""]),
    ("p(A):-q(A),r(A)", "p(A)", ["q(A),r(A)"]),
    ("p(A):-q(A)&&r(A)", "p(A)", ["q(A)", "", "r(A)"]),
    ("p(A) :- q(A)", "p(A) ", [" q(A)"]),
    ("a:-b:-c", "a", ["b:-c"]),
])
def test_meta(rule, head, body):
    m = M.Meta(rule)
    assert (m.head, m.get_body_clauses()) == (head, body)


@pytest.mark.parametrize("op,args,result", [
    (M.EBNWM93, ("q", ["A", "C"]), "q(A,C)"),
    (M.EBNWM93, ("q", []), "q()"),
    (M.EBNWM93, ("p", [["a,b"], "c"]), "p(['a,b'],c)"),
    (M.EBNWM93, ("p", [["a", "b"]]), "p(['a', 'b'])"),
    (M.EBNWM93, ("p", (1, 2.5, None)), "p(1,2.5,None)"),
    (M.BWMATGO, ("p(A,B)", ["q(A,C)", "r(C,B)"]), "p(A,B):-q(A,C)&r(C,B)"),
    (M.YJGV83T, ("p(A,B)", ("q(A,C)", "r(C,B)")), "p(A,B):-q(A,C)&r(C,B)"),
    (M.XKDTQQP, ("p(A,B)", ["q(A,C)", "r(C,B)"]), "p(A,B):-q(A,C),r(C,B)"),
    (M.BWMATGO, ("h(A)", []), "h(A):-"),
    (M.XKDTQQP, ("h(A)", []), "h(A):-"),
    (M.BWMATGO, ("h", ["", "b"]), "h:-&b"),
    (M.HOMJ8NW, ("a,b], c,,d",), ["a,b", "c", "d"]),
    (M.HOMJ8NW, ("],x",), ["", "x"]),
    (M.AV4FZ3L, (["$", "a,b", "*", "c"],), [["a,b"], "c"]),
    (M.AV4FZ3L, (["x", "*"],), []),
])
def test_builders(op, args, result):
    assert op(*args) == result


@pytest.mark.parametrize("n,name", [(0, "A"), (25, "Z"), (26, "AB"), (27, "BB"), (51, "ZB"),
                                    (52, "AC"), (675, "ZZ"), (676, "AAB"), (17576, "AAAB"),
                                    (-1, ""), (0.0, "A"), (True, "B"), (10 ** 20, ref_name(10 ** 20))])
def test_variable_names(n, name):
    assert M.CWJWYWS(n) == name


def test_term_kinds_match_the_interpreter_on_generated_text():
    rng = random.Random(5)
    # The edges of each character range the classifier tests (@ A Z [ ` a z { / 0 9 :).
    alphabet = "aAeE1_0.+- \tnifxINFX½²٣ǅßÄ\u00a0\u2003@Z[`z{/9:"
    words = ["nan", "inf", "Infinity", "1e5", "1E5", "-3.5", "1_000", "1__0", "_", "0x1F", "", "½"]
    for _ in range(5000):
        words.append("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))))
    for w in words:
        assert M.G5ZJ0RH(w) == ref_kind(w), repr(w)
        assert M.I61TSJ3(w) == ref_float(w), repr(w)
    assert M.G5ZJ0RH([]) == "variable"


def _random_literal(rng):
    parts = ["a", "B", "x1", "[", "]", "[[", "]]", ",", " ", "(", ")", "Y", "7", "1.5", "ä", "É", "."]
    return "p(" + "".join(rng.choice(parts) for _ in range(rng.randint(0, 10)))


def test_parser_matches_its_twin_on_generated_text():
    rng = random.Random(7)
    for _ in range(5000):
        text = _random_literal(rng)
        ref = RefClause(text)
        try:
            expected = ref.args()
        except IndexError:
            with pytest.raises(IndexError):
                M.Clause(text).args()
            continue
        c = M.Clause(text)
        assert (c.predicate, c.body, c.args()) == (ref.predicate, ref.body, expected), text


@pytest.mark.parametrize("pos,constant,result", [
    ("p(ann,bob).", [], "p(A,B)"),
    ("p(a,a).", [], "p(A,B)"),
    ("p(a,b,c).", ["b"], "p(A,b,C)"),
    ("p(ann,3).", [3], "p(A,B)"),
    ("p([a,b],c).", ["a,b"], "p(a,b,B)"),
    ("p()", 5, "p()"),
    ("p(" + ",".join("x" * 27) + ")", [], "p(" + ",".join(ref_name(i) for i in range(27)) + ")"),
    ("p(ab,c)", "abc", "p(ab,c)"),
])
def test_head_template(pos, constant, result):
    assert M.Z4AR5FE(pos, constant) == result
    if not isinstance(constant, int):
        assert ref_head_template(pos, constant) == result


# The interpreter's `in` decides ConstantList membership: a set cannot be
# asked about a double-bracket sub-list, a text refuses it, a list or a
# tuple of texts just does not hold it.
@pytest.mark.parametrize("constant", [
    {"b"}, frozenset({"b"}), {"b": 1}, "abc", ["b"], ("b",), [["a"]], [],
], ids=["set", "frozenset", "map", "text", "list", "tuple", "list-holding-it", "empty"])
def test_head_template_asks_membership_as_the_interpreter(constant):
    assert outcome(M.Z4AR5FE, "p([[a]],b).", constant) == \
        outcome(ref_head_template, "p([[a]],b).", constant)
    assert M.Z4AR5FE("p(a,b).", constant) == ref_head_template("p(a,b).", constant)


def test_head_template_keeps_the_native_set_for_texts():
    assert M.Z4AR5FE("p(a,b,c).", {"a", "c"}) == "p(a,B,c)"
    with pytest.raises(TypeError, match="unhashable"):
        M.Z4AR5FE("p(a,[[b]]).", {"a"})


def with_body(first):
    c = M.Clause("p(a)")
    c.body = [first]
    return c


# A value that is no text meets the interpreter's own error at the first step
# that uses it as one: bytes and bytearray have replace, partition, split and
# index, and refuse texts as their arguments; + refuses to join them to text.
@pytest.mark.parametrize("call, step", [
    (lambda: M.Clause(b"p(a)"), lambda: b"p(a)".replace("[[", "$[", 100)),
    (lambda: M.Clause(bytearray(b"p(a)")), lambda: bytearray(b"p(a)").replace("[[", "$[", 100)),
    (lambda: with_body(b"a,b").args(), lambda: "[" in b"a,b"),
    (lambda: with_body(5).args(), lambda: "[" in 5),
    (lambda: with_body(["a"]).args(), lambda: ["a"].split(",")),
    (lambda: M.Meta(b"p:-q"), lambda: b"p:-q".partition(":-")),
    (lambda: M.HOMJ8NW(b"a],b"), lambda: b"a],b".index("]")),
    (lambda: M.ZQ5ZYI5("p(A)", b"p(a)"), lambda: b"p(a)".replace(" ", "")),
    (lambda: M.Z4AR5FE(b"p(a)", []), lambda: b"p(a)".replace("[[", "$[", 100)),
    (lambda: M.T07T82W("p(A)", ["q(A)", b"r(A)"], []), lambda: b"r(A)".replace("[[", "$[", 100)),
    (lambda: M.V83WF3M([["p(A)", bytearray(b"q(A)")]]), lambda: bytearray(b"q(A)").replace(" ", "")),
    (lambda: M.EE8JRAI([], b"t(e_0).", 1, []), lambda: b"t(e_0).".replace("[[", "$[", 100)),
    (lambda: M.S10ABDS([b"s(X)"], []), lambda: b"s(X)".replace("[[", "$[", 100)),
    (lambda: M.EBNWM93(b"p", ["a"]), lambda: b"p" + "("),
    (lambda: M.EBNWM93(["p"], ["a"]), lambda: ["p"] + "("),
    (lambda: M.BWMATGO(b"h", ["q"]), lambda: b"h" + ":-"),
    (lambda: M.XKDTQQP(bytearray(b"h"), ["q"]), lambda: bytearray(b"h") + ":-"),
], ids=["Clause", "Clause-bytearray", "args", "args-number", "args-list", "Meta", "HOMJ8NW",
        "ZQ5ZYI5", "Z4AR5FE", "T07T82W", "V83WF3M", "EE8JRAI", "S10ABDS", "EBNWM93",
        "EBNWM93-list", "BWMATGO", "XKDTQQP"])
def test_values_that_are_no_texts_meet_the_interpreters_error(call, step):
    expected = outcome(step)
    assert expected[0] == "error"
    assert outcome(call) == expected


# The groups that AV4FZ3L folds are slices of the value it is given.
@pytest.mark.parametrize("args, result", [
    (["$", "a", "*", "b"], [["a"], "b"]),
    (("$", "a", "*", "b"), [("a",), "b"]),
    (("x", "$", "*", "$", "c", "d", "*"), ["x", (), ("c", "d")]),
    ("x$ab*y", ["x", "ab", "y"]),
    ("$*", [""]),
], ids=["list", "tuple", "tuple-groups", "text", "text-empty-group"])
def test_groups_are_slices_of_the_tokens(args, result):
    got = M.AV4FZ3L(args)
    assert got == result
    assert [type(g) for g in got] == [type(r) for r in result]
    assert ref_av4fz3l(args) == result


def test_bracket_piece_without_closing_bracket_is_refused():
    # Outside what the parser passes it: the position of "]" is not found.
    with pytest.raises(ValueError, match="substring not found"):
        M.HOMJ8NW("a,b")


@pytest.mark.parametrize("a,b", [
    ("p(X,b)", "p(a,b)"), ("p(a,Y)", "p(X,b)"), ("p(X,Y)", "p(A,B)"), ("p(X,X)", "p(a,b)"),
    ("p(1,b)", "p(2,b)"), ("p(1,b)", "p(X,b)"), ("p(1.0)", "p(1)"), ("p(a,c)", "p(a,b)"),
    ("p(a,b)", "q(a,b)"), ("p(a)", "p(a,b)"), ("p(a, b)", "p(a,b)"), ("p(Ab)", "p(c)"),
    ("p", "p()"), ("p(a).", "p(a)"), ("p(Ä)", "p(b)"), ("p(٣)", "p(٤)"),
])
def test_matching(a, b):
    assert M.ZQ5ZYI5(a, b) == ref_match(a, b)


@pytest.mark.parametrize("head,body,constant,linked,chained", [
    ("p(A,B)", ["q(A,C)", "r(C,B)"], [], True, True),
    ("p(A,B)", ["q(C,D)"], [], False, False),
    ("p(A,B)", ["q(A,C)", "r(D,E)"], [], False, False),
    ("p(A)", ["q(A,1)"], [], True, True),
    ("p(a)", ["q(a,1)"], [], False, False),
    ("p(A)", ["q(A,B)", "r(B,C)"], ["B"], False, True),
    ("p(A)", ["q(A,[X,Y])", "r([X,Y])"], [], True, True),
    ("p(A,B)", ["q(C,A)"], [], True, False),
    ("p(A,B)", ["q()"], [], False, False),
    ("p(x)", [], [], True, True),
])
def test_link_tests(head, body, constant, linked, chained):
    assert M.T07T82W(head, body, constant) is linked
    assert ref_linked(head, body, constant) is linked
    assert M.VR6D4WH(head, body, constant) is chained


def test_link_test_stops_before_a_later_non_text():
    assert M.T07T82W("p(A)", ["q(b)", 5], []) is False
    with pytest.raises(AttributeError):
        M.T07T82W("p(A)", ["q(A)", 5], [])


@pytest.mark.parametrize("hypo,result", [
    ([["p(X,Y)", "q(X,Z)", "r(Z,Y)"]], "p(A,B):-q(A,C)&r(C,B)"),
    ([["p(Y,X)", "q(X,Z)"]], "p(A,B):-q(B,C)"),
    ([["p(X,1)", "q(X,a)"]], "p(A,1):-q(A,a)"),
    ([["p(X)", "q(X,Y)", "q(X,Y)"]], []),
    ([["p(X,Y)", "p(X,Y)"]], []),
    ([["p(X)", "q(X,Y)", "q(X,Z)"]], "p(A):-q(A,B)&q(A,C)"),
    ([["p(X, Y)", "q(Y)."]], "p(A,B):-q(B)"),
    ([["p(X,a)"]], "p(A,a):-"),
    ([["p(x)", "q(ANN)"]], "p(x):-q(A)"),
    ([["p(X)", "q(X,[[a,b]])"]], "p(A):-q(A,B)"),
    ([["p(" + ",".join("V%d" % i for i in range(27)) + ")"]],
     "p(" + ",".join(ref_name(i) for i in range(27)) + "):-"),
    ([["p(X)", "q(X)"], ["r(Y)"]], []),
])
def test_canonical_renaming(hypo, result):
    assert M.V83WF3M(hypo) == result
    if not any("[[" in lit for clause in hypo for lit in clause):
        assert ref_canonical(hypo) == result


def test_canonical_renaming_matches_its_twin_on_generated_rules():
    rng = random.Random(3)
    terms = ["X", "Y", "Z", "a", "b", "1", "2.5", "W1", "ÄB", "é"]
    for _ in range(3000):
        lits = ["%s(%s)" % (rng.choice("pqr"), ",".join(rng.choice(terms) for _ in range(rng.randint(0, 3))))
                for _ in range(rng.randint(1, 4))]
        assert M.V83WF3M([lits]) == ref_canonical([lits]), lits


def test_link_test_keeps_its_own_copy_when_the_constants_change_the_body():
    body = ["".join(["q(A,", "B)"]), "".join(["r(B,", "C)"])]

    class Clearing:
        def __contains__(self, item):
            body.clear()
            return False

    assert M.T07T82W("p(A)", body, Clearing()) is True
    assert body == []
