"""The indexed bottom-clause engine against a plain-Python twin of
Marvok's term-by-term scan, on generated backgrounds and examples. Any
difference in result or in the error raised is a fault of the engine."""
import random

import pytest

import Marvok
from conftest import outcome

M = Marvok


# ---------------------------------------------------------------- the scan, term by term

def scan_lines(file_name):
    if type(file_name) is list:
        return file_name
    with open(file_name) as f:
        text = f.read()
    return [line.strip() for line in text.splitlines() if line]


def scan_literal(line, args, terms, constant):
    predicate = M.Clause(line).predicate
    new = []
    for a in args:
        if a in constant:
            new.append(a)
        elif M.G5ZJ0RH(a) == "constant":
            if a not in terms:
                terms.append(a)
            new.append(M.CWJWYWS(terms.index(a)))
        elif isinstance(a, list):
            s = str(a)
            if s not in terms:
                terms.append(s)
            new.append(M.CWJWYWS(terms.index(s)))
        else:
            new.append(a)
    return M.EBNWM93(predicate, new)


def scan_bottom_clause(file_name, example, depth, constant):
    terms = list(M.Clause(example).args())
    if depth == 0:
        return M.Z4AR5FE(example, constant)
    body = []
    i = 0
    while i < depth:
        for line in scan_lines(file_name):
            if not any(t in line for t in terms):
                continue
            j = 0
            while j < len(terms):
                t = terms[j]
                if t in line:
                    args = M.Clause(line.strip()).args()
                    if args and (args[0] in terms or args[0] in constant) and t in args:
                        literal = scan_literal(line, args, terms, constant)
                        if literal not in body:
                            body.append(literal)
                j += 1
        i += 1
    return body


# ---------------------------------------------------------------- where the scan looks

# The scan asks the ConstantList about a sub-list, and meets a line that is
# no text, only where it looks: a line whose text holds a term met so far
# (its first argument tested), a line it takes (every argument tested).
@pytest.mark.parametrize("lines, example, constant, result", [
    (["q(zz,[[x]])."], "target(e_0).", "abc", []),
    (["q(e_0,[[x]])."], "target(e_0).", "abc", TypeError),
    (["q(e_0,[[x]])."], "target(e_0).", {"x"}, TypeError),
    (["q(e_0,[[x]])."], "target(e_0).", ["x"], ["q(A,B)"]),
    (["q(e_0,[[x]])."], "target(e_0).", [["x"]], ["q(A,['x'])"]),
    (["q([[x]],e_0)."], "target(e_0).", "abc", TypeError),
    (["q([[x]],e_0)."], "target(e_0).", [["x"]], ["q(['x'],A)"]),
    (["q([[x]],zz)."], "target(e_0).", frozenset({"x"}), []),
    (["q([[x]],zz,e_0x)."], "target(e_0).", {"x"}, TypeError),
    ([b"q(e_0)."], "target(e_0).", [], TypeError),
    ([b"q(e_0)."], "t().", [], []),
    (["q(e_0,c1).", None, "r(c1)."], "target(e_0).", [], TypeError),
    (["p(e_0,[[b).", bytearray(b"x")], "target(e_0).", [], IndexError),
], ids=["unreached-text", "taken-text", "taken-set", "taken-list", "taken-member",
        "first-text", "first-member", "unreached-set", "substring-set", "bytes-line",
        "bytes-no-terms", "none-line", "malformed-first"])
def test_scan_asks_only_where_it_looks(lines, example, constant, result):
    expected = outcome(scan_bottom_clause, lines, example, 2, constant)
    if isinstance(result, list):
        assert expected == ("ok", result)
    else:
        assert expected[:2] == ("error", result.__name__)
    assert outcome(M.EE8JRAI, lines, example, 2, constant) == expected
    assert outcome(M.A37410C, lines, constant, 2, [example], "unused", "memory", True)[0] == \
        expected[0]


# ---------------------------------------------------------------- generated cases

TERMS = ["e_0", "e_1", "e_10", "c1", "c2", "c11", "l1", "x", "d", "a", "b", "3", "1.0",
         "1E5", "RED", "X", "_", "car_1", "car_10", "é1", "ÄB", "٣", "-2", "inf"]
SUBLISTS = ["[[x]]", "[[a,b]]", "[[a,b],[c]]", "[[e_0]]"]
PREDICATES = ["p", "q", "has_car", "short", "r", "e_0"]
ODD_LINES = ["% p(e_0,c1).", ":- dynamic p/2.", "", "   ", "foo", "p()", "e_0", "p(e_0)(c1)",
             "p(e_0,[[b).", "q(c1,[[x).", "p(e_0 ,c 1)", "\tp(e_0,\tc1)", "p(e_0,c1)\u3000",
             "p([e_0],c1)", "p(e_0,c1]],x)"]


def gen_args(rng, pool, n):
    return [rng.choice(SUBLISTS) if rng.random() < 0.07 else rng.choice(pool) for _ in range(n)]


# A caller's line list may hold values that are no texts: the scan's first
# test of such a line, whether a term occurs in it, is the interpreter's `in`.
ODD_VALUES = [b"p(e_0,c1).", bytearray(b"q(e_0)."), 5, None]


def gen_background(rng, example_terms, odd_values=False):
    lines = []
    pool = TERMS + example_terms
    for _ in range(rng.randint(0, 4)):  # chains of related terms
        chain = [rng.choice(example_terms or pool)] + [rng.choice(pool) for _ in range(rng.randint(1, 4))]
        facts = [f"{rng.choice(PREDICATES)}({chain[k]},{chain[k + 1]})." for k in range(len(chain) - 1)]
        if rng.random() < 0.5:
            facts.reverse()
        lines += facts
    for _ in range(rng.randint(0, 12)):
        r = rng.random()
        if r < 0.12:
            lines.append(rng.choice(ODD_LINES))
        elif r < 0.14 and odd_values:
            lines.append(rng.choice(ODD_VALUES))
        elif r < 0.2 and lines:
            lines.append(rng.choice(lines))  # a repeated line
        else:
            args = gen_args(rng, pool, rng.choice([1, 2, 2, 3]))
            line = f"{rng.choice(PREDICATES)}({','.join(args)})" + ("." if rng.random() < 0.8 else "")
            if rng.random() < 0.1:
                line = " " + line.replace(",", ", ") + " "
            lines.append(line)
    rng.shuffle(lines) if rng.random() < 0.3 else None
    return lines


def gen_example(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(["t().", "t.", "t"])
    args = [rng.choice(TERMS[:8]) if rng.random() < 0.7 else rng.choice(TERMS) for _ in range(rng.choice([1, 1, 2, 3]))]
    return f"target({','.join(args)})" + ("." if rng.random() < 0.9 else "")


def gen_constants(rng):
    chosen = rng.sample(TERMS, rng.choice([0, 0, 1, 2, 3]))
    r = rng.random()
    if r < 0.1:
        return chosen + [["x"]]  # a sub-list member: the interpreter's `in`
    if r < 0.2:
        return tuple(chosen)
    # A set cannot be asked about a sub-list; a text is asked for substrings
    # and refuses a sub-list.
    if r < 0.27:
        return set(chosen)
    if r < 0.3:
        return frozenset(chosen)
    if r < 0.37:
        return "".join(chosen)
    return chosen


DEPTHS = [0, 1, 1, 2, 2, 3, 5, -1, 0.5, 1.5, 2.0, True, False, 0.0]


def example_terms(example):
    return [a for a in M.Clause(example).args() if isinstance(a, str)]


@pytest.mark.parametrize("seed", range(12))
def test_engine_matches_the_scan(seed):
    rng = random.Random(seed)
    for _ in range(300):
        examples = [gen_example(rng) for _ in range(rng.randint(1, 4))]
        terms = sorted({t for e in examples for t in example_terms(e)})
        lines = gen_background(rng, terms, odd_values=True)
        constant = gen_constants(rng)
        depth = rng.choice(DEPTHS)
        for example in examples:
            expected = outcome(scan_bottom_clause, lines, example, depth, constant)
            assert outcome(M.EE8JRAI, lines, example, depth, constant) == expected, \
                (lines, example, depth, constant)
        # One call for all examples: the background is indexed once and
        # every example starts afresh.
        expected = {}
        failed = None
        for example in examples:
            got = outcome(scan_bottom_clause, lines, example, depth, constant)
            if got[0] == "error":
                failed = got
                break
            expected[example] = got[1]
        result = outcome(M.A37410C, lines, constant, depth, examples, "unused", "memory", True)
        if failed:
            assert result == failed
        else:
            assert result == ("ok", expected), (lines, examples, depth, constant)


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r", "\x0c", "\u2028"])
def test_engine_matches_the_scan_on_files(tmp_path, ending):
    rng = random.Random(ending)
    path = tmp_path / "BK.pl"
    for _ in range(60):
        example = gen_example(rng)
        lines = gen_background(rng, example_terms(example))
        path.write_text(ending.join(lines) + rng.choice(["", ending]), newline="")
        constant = gen_constants(rng)
        depth = rng.choice([1, 2, 3])
        assert outcome(M.EE8JRAI, str(path), example, depth, constant) == \
            outcome(scan_bottom_clause, str(path), example, depth, constant)


def test_long_chains_against_file_order():
    # Each fact links the previous one; in reverse order every pass walks one
    # link further back.
    n = 40
    forward = [f"next(n{k},n{k + 1})." for k in range(n)]
    backward = list(reversed(forward))
    for lines in (forward, backward, forward[::2] + forward[1::2]):
        for depth in (1, 2, 7, n + 5):
            assert M.EE8JRAI(lines, "t(n0).", depth, []) == \
                scan_bottom_clause(lines, "t(n0).", depth, [])
