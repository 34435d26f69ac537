"""The tabular operations against their plain-Python twins on generated
tables: every file byte for byte and every result equal, and the value lines
of text columns in the interpreter's set order under two hash seeds."""
import io
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import Marvok as M
import reference_tabular as R

FILES = ("BK.pl", "meta_data.info", "pos_example.f", "neg_example.n", "neg_example_2.n")
# Values whose written form Prolog reads back as that same constant (the
# others are refused; see test_tabular.py).
WORDS = ["red", "Blue", "dark green", "A b", "x_y", "Ünïcode", "ΣΑΣ", "İstanbul", "o_ring", "g1",
         "green", "None", "pad ", "3.5", "TRUE"]


def generated_table(seed, rows):
    rng = np.random.default_rng(seed)
    cols = {
        "Age (years)": rng.integers(-50, 90, rows),
        "score": np.round(rng.normal(0, 3, rows), rng.integers(0, 4)),
        "tiny": rng.choice([1e-7, 2.5e-5, 0.0001, 1e16, 3e17, -0.0, 12.0], rows),
        "big": rng.integers(-2**62, 2**62, rows),
        "flag": rng.choice([0, 1], rows),
        "colour": rng.choice(WORDS, rows),
        "Is Set": rng.choice([True, False], rows),
        "small int": rng.integers(0, 5, rows).astype(np.int32),
        "mixed": pd.Series(rng.choice([1, 2.5, "a", None], rows), dtype=object),
        "label": rng.choice(["no", "yes", "Yes"], rows),
        "code": rng.choice([3, 1, 2], rows),
    }
    return pd.DataFrame(cols)


def run_in(directory, fn):
    start = os.getcwd()
    os.chdir(directory)
    try:
        return fn()
    finally:
        os.chdir(start)


def contents(directory):
    out = {}
    for name in FILES:
        path = os.path.join(directory, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def both(tmp_path, fn_module, fn_twin):
    a, b = tmp_path / "module", tmp_path / "twin"
    a.mkdir(exist_ok=True)
    b.mkdir(exist_ok=True)
    got = run_in(a, fn_module)
    want = run_in(b, fn_twin)
    assert got == want
    assert contents(a) == contents(b)
    return a


CASES = [
    pytest.param(seed, rows, div, cond, target, id="seed%d-rows%d-div%s-%s" % (seed, rows, div, target))
    for seed, rows, div, cond, target in [
        (1, 40, 3, {}, "label"),
        (2, 200, 4, {"score": 2, "tiny": 1}, "code"),
        (3, 7, 2, {"Age (years)": 5.0}, "flag"),
        (4, 1000, 5, {}, "label"),
        (5, 1, 3, {}, "code"),
        (6, 0, 3, {}, "label"),
        (7, 300, 1, {"score": 4}, "Is Set"),
    ]
]


@pytest.mark.parametrize("seed,rows,div,cond,target", CASES)
def test_conversion_matches_the_twin(tmp_path, seed, rows, div, cond, target):
    df = generated_table(seed, rows)
    columns = [c for c in df.columns if c not in (target,)]
    directory = both(
        tmp_path,
        lambda: (M.prepare_logic_rules(df, columns, default_div=div, conditions=cond),
                 M.prepare_examples(df, target),
                 M.read_constants_meta_info(user_input=["Extra"]),
                 M.O0UYXHW("meta_data.info")),
        lambda: (R.ref_prepare_logic_rules(df, columns, default_div=div, conditions=cond),
                 R.ref_prepare_examples(df, target),
                 R.ref_read_constants_meta_info(user_input=["Extra"]),
                 R.ref_O0UYXHW("meta_data.info")))
    # Rules over the converted columns, with GroupLabels and plain constants.
    rng = random.Random(seed)
    table = run_in(directory, lambda: M.O0UYXHW("meta_data.info"))
    rules = []
    for _ in range(50):
        body = []
        for _ in range(rng.randint(0, 3)):
            pred = rng.choice(sorted(table))
            n = len(table[pred])
            arg = "g%d" % rng.randrange(n) if n else rng.choice(["a", "g0", "X"])
            body.append("%s(%s,%s)" % (pred, rng.choice(["A", "B"]), arg))
        rules.append("t(A):-" + rng.choice([",", "&"]).join(body))
    got = run_in(directory, lambda: M.print_rules(rules))
    want = run_in(directory, lambda: R.ref_print_rules(rules))
    assert got == want


@pytest.mark.parametrize("values", [
    pytest.param([25, 40, 31, 25, 58, 47, 31], id="ints"),
    pytest.param([0.5, 1.0, 1.0, 0.5], id="two-floats"),
    pytest.param([3, 1, 2], id="one-per-group"),
    pytest.param([1e-05, 2.5, 3.0, 1e16, -3.0, 0.1], id="float-texts"),
    pytest.param([True, False, True], id="bools"),
    pytest.param([1, 2.5, 7, 9, 11], id="int-and-float"),
])
@pytest.mark.parametrize("div,cond", [(3, {}), (2, {"c": 4}), (1, {"c": 4}), (3, {"c": 1})],
                         ids=["div3", "entry4", "div1", "entry1"])
def test_encoders_match_the_twin(values, div, cond):
    a, b = io.StringIO(), io.StringIO()
    assert M.IVL7O4I(values, "c", a, cond, div) == R.ref_IVL7O4I(values, "c", b, cond, div)
    assert a.getvalue() == b.getvalue()
    a, b = io.StringIO(), io.StringIO()
    assert M.W9E2CED(values, "c", a) == R.ref_W9E2CED(values, "c", b)
    assert a.getvalue() == b.getvalue()


def test_float_texts_are_the_interpreters(tmp_path):
    # Random bit patterns, decimal-looking values and the exponent borders,
    # through the native formatter: from a list of host floats, and from a
    # float64 column's buffer.
    rng = np.random.default_rng(0)
    bits = rng.integers(0, 2**63, 30000, dtype=np.int64).view(np.float64)
    decimal = [round(x, int(d)) for x, d in zip(rng.uniform(-1e6, 1e6, 30000),
                                                rng.integers(0, 12, 30000))]
    borders = [10.0 ** k * m for k in range(-8, 20) for m in (1, 9.999999999999999, 1.5)]
    values = [float(v) for v in np.concatenate([bits, decimal, borders]) if np.isfinite(v)]
    values += [float("inf"), -0.0, 5e-324, 1.7976931348623157e308]  # "-inf" is refused
    facts = M.W9E2CED(values, "x", io.StringIO())
    assert facts == ["x(e_%d,%s)." % (i, str(v)) for i, v in enumerate(values)]
    ints = [0, -3, 25, 2**63 - 1, -2**63]
    assert M.W9E2CED(ints, "i", io.StringIO()) == ["i(e_%d,%s)." % (r, v) for r, v in enumerate(ints)]
    # NumPy scalars give the same text as the equal host number.
    df = pd.DataFrame({"x": values})
    run_in(tmp_path, lambda: M.prepare_logic_rules(df, ["x"], default_div=1))
    with open(tmp_path / "BK.pl") as f:
        assert f.read().splitlines() == ["x(e_%d,%s)." % (i, str(v).lower()) for i, v in enumerate(df["x"].to_numpy())]


SEED_SCRIPT = textwrap.dedent("""
    import io, os, sys
    import pandas as pd
    import Marvok as M
    os.chdir(sys.argv[1])
    words = ["w%d" % i for i in range(40)] + ["Red", "blue green"]
    df = pd.DataFrame({"c": words * 3, "n": list(range(len(words))) * 3})
    M.prepare_logic_rules(df, ["c"], default_div=3)
    lines = open("meta_data.info").read().splitlines()[1:]
    assert [l[1:] for l in lines] == [str(v) for v in set(df["c"].to_list())]
    print(",".join(l[1:] for l in lines))
""")


def test_text_value_lines_follow_the_hash_seed(tmp_path):
    orders = []
    for seed in ("1", "2"):
        work = tmp_path / seed
        work.mkdir()
        env = dict(os.environ, PYTHONHASHSEED=seed)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        done = subprocess.run([sys.executable, "-c", SEED_SCRIPT, str(work)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        orders.append(done.stdout.strip())
    # The seeds give different orders, and each run matched its own set.
    assert orders[0] != orders[1]
    assert sorted(orders[0].split(",")) == sorted(orders[1].split(","))
