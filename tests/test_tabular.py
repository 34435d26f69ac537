"""Tabular conversion and rule rendering through the module: the worked
examples, the files' bytes, what is refused before any file changes, and the
reading markers."""
import io
import math
import os

import pytest

pd = pytest.importorskip("pandas")

import Marvok as M


@pytest.fixture
def work(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def read(name):
    with open(name, "rb") as f:
        return f.read().decode()


AGE = pd.DataFrame({
    "age": [25, 40, 31, 25, 58, 47, 31],
    "colour": ["red", "blue", "red", "red", "blue", "blue", "red"],
    "label": [0, 1, 0, 1, 0, 1, 1],
})


def test_worked_table_end_to_end(work):
    assert M.prepare_logic_rules(AGE, ["age", "colour"]) is None
    assert M.prepare_examples(AGE, "label") == ["pos_example.f", "neg_example.n"]
    colours = "".join("\t%s\n" % c for c in set(AGE["colour"].to_list()))
    assert read("meta_data.info") == (
        "Feature Name : age\t (Encoded) - 3\n\tg0\t[25--31]\n\tg1\t[40--47]\n\tg2\t[58--58]\n"
        "Feature Name : colour\t (Not Encoded) - 2\n" + colours +
        "label\n\t0\tpos_example.f\n\t1\tneg_example.n\n")
    assert read("BK.pl").splitlines()[:7] == [
        "age(e_0,g0).", "age(e_1,g1).", "age(e_2,g0).", "age(e_3,g0).", "age(e_4,g2).",
        "age(e_5,g1).", "age(e_6,g0)."]
    assert read("pos_example.f") == "target(e_0).\ntarget(e_2).\ntarget(e_4).\n"
    assert M.read_constants_meta_info() == ["g0", "g1", "g2"] + [c for c in set(AGE["colour"])]
    assert M.print_rules(["t(A):-age(A,g1),colour(A,red)", "t(A):-age(A,g0),age(A,g2)"]) == [
        "t(A):-age(A,B),inRange(B,40--47),colour(A,red)",
        "t(A):-age(A,B),inRange(B,25--31),age(A,C),inRange(C,58--58)"]
    assert sorted(os.listdir(".")) == ["BK.pl", "meta_data.info", "neg_example.n", "pos_example.f"]


def test_blanks_capitals_and_parentheses(work):
    df = pd.DataFrame({"P": [23, 35, 47, 51, 62, 30], "Q R": ["A b", "B", "A b", "C", "B", "C"]})
    M.prepare_logic_rules(df, ["P", "Q R"])
    assert read("BK.pl") == (
        "p(e_0,g0).\np(e_1,g1).\np(e_2,g1).\np(e_3,g2).\np(e_4,g2).\np(e_5,g0).\n"
        "q_r(e_0,a_b).\nq_r(e_1,b).\nq_r(e_2,a_b).\nq_r(e_3,c).\nq_r(e_4,b).\nq_r(e_5,c).\n")
    df = pd.DataFrame({"Age (years)": [1, 2, 3, 4, 5, 6]})
    M.prepare_logic_rules(df, ["Age (years)"])
    assert read("meta_data.info").startswith("Feature Name : Age (years)\t (Encoded) - 3\n")
    assert M.print_rules(["t(A):-age_years(A,g2)"]) == ["t(A):-age_years(A,B),inRange(B,5--6)"]


@pytest.mark.parametrize("column,kwargs,first_line", [
    pytest.param([1, 2, 3, 4, 5], {"default_div": 1, "conditions": {"c": 4}}, "(Not Encoded) - 5", id="div1"),
    pytest.param([1, 2, 3, 4, 5], {"conditions": {"c": 1}}, "(Not Encoded) - 5", id="entry1"),
    pytest.param([0, 1, 1, 0], {"default_div": 2}, "(Not Encoded) - 2", id="two-values"),
    pytest.param([7, 7, 7], {"default_div": 2}, "(Not Encoded) - 1", id="constant"),
    pytest.param([1, 2, 3], {"default_div": 4}, "(Not Encoded) - 3", id="fewer-than-groups"),
    pytest.param([1, 2, 3], {"default_div": 3}, "(Encoded) - 3", id="one-per-group"),
    pytest.param([1.0, 2.0, 3.0, 4.0], {"default_div": 3.0}, "(Encoded) - 3", id="whole-float-count"),
    pytest.param([], {}, "(Not Encoded) - 0", id="no-rows"),
])
def test_encoding_choice(work, column, kwargs, first_line):
    df = pd.DataFrame({"c": pd.Series(column, dtype="float64" if column and isinstance(column[0], float) else "int64")})
    M.prepare_logic_rules(df, ["c"], **kwargs)
    assert read("meta_data.info").splitlines()[0] == "Feature Name : c\t " + first_line


def test_non_numeric_dtypes_and_repeats(work):
    df = pd.DataFrame({"b": [True, False, True], "i": pd.Series([1, 2, 3], dtype="int32"),
                       "f": pd.Series([0.5, 1.5, 2.5], dtype="float32")})
    M.prepare_logic_rules(df, ["b", "i", "f", "b"])
    bk = read("BK.pl").splitlines()
    assert bk[:3] == ["b(e_0,true).", "b(e_1,false).", "b(e_2,true)."]
    assert bk[3:6] == ["i(e_0,1).", "i(e_1,2).", "i(e_2,3)."]
    assert bk[6:9] == ["f(e_0,0.5).", "f(e_1,1.5).", "f(e_2,2.5)."]
    assert bk[9:] == bk[:3]
    assert read("meta_data.info").count("Feature Name : b\t") == 2
    M.prepare_logic_rules(df, [])
    assert read("BK.pl") == "" and read("meta_data.info") == ""


def test_nan_in_an_unencoded_column_is_a_value_per_row(work):
    df = pd.DataFrame({"x": [1.0, float("nan"), 1.0, float("nan")]})
    M.prepare_logic_rules(df, ["x"])
    lines = read("meta_data.info").splitlines()
    assert lines[0] == "Feature Name : x\t (Not Encoded) - 3"
    assert sorted(lines[1:]) == ["\t1.0", "\tnan", "\tnan"]
    assert read("BK.pl").splitlines()[1] == "x(e_1,nan)."


def test_row_labels_play_no_part(work):
    df = pd.DataFrame({"c": ["a", "b", "c"], "y": [1, 0, 1]}, index=[10, 20, 30])
    M.prepare_logic_rules(df, ["c"])
    M.prepare_examples(df, "y")
    assert read("BK.pl") == "c(e_0,a).\nc(e_1,b).\nc(e_2,c).\n"
    assert read("pos_example.f") == "target(e_1).\n"


def test_examples_of_three_classes_and_labels(work):
    df = pd.DataFrame({"y": ["b", "a", "c", "a", "b"]})
    assert M.prepare_examples(df, "y", "my_Label") == ["pos_example.f", "neg_example.n", "neg_example_2.n"]
    assert read("pos_example.f") == "my_Label(e_1).\nmy_Label(e_3).\n"
    assert read("neg_example.n") == "my_Label(e_0).\nmy_Label(e_4).\n"
    assert read("neg_example_2.n") == "my_Label(e_2).\n"
    assert read("meta_data.info") == ("y\n\ta\tpos_example.f\n\tb\tneg_example.n\n"
                                      "\tc\tneg_example_2.n\n")
    M.prepare_examples(df, "y")
    assert read("meta_data.info").count("y\n") == 2


@pytest.mark.parametrize("values,classes", [
    pytest.param(["yes", "no", "Yes"], ["Yes", "no", "yes"], id="code-point-order"),
    pytest.param([True, False], ["False", "True"], id="bools"),
    pytest.param([1, 1.0, 2], ["1", "2"], id="one-and-one-point-zero"),
    pytest.param([2.5, 0.5, 2.5], ["0.5", "2.5"], id="floats"),
])
def test_class_order(work, values, classes):
    M.prepare_examples(pd.DataFrame({"t": pd.Series(values, dtype=object)}), "t")
    assert [l.split("\t")[1] for l in read("meta_data.info").splitlines()[1:]] == classes


def test_same_file_for_both_classes_keeps_row_order(work):
    df = pd.DataFrame({"t": [1, 0, 1, 0]})
    assert M.prepare_examples(df, "t", positive_example="all.f", negative_example="./all.f") == [
        "all.f", "./all.f"]
    assert read("all.f") == "target(e_0).\ntarget(e_1).\ntarget(e_2).\ntarget(e_3).\n"


def test_single_class_empties_the_negative_file(work):
    with open("neg_example.n", "w") as f:
        f.write("target(e_9).\n")
    assert M.prepare_examples(pd.DataFrame({"t": [1, 1]}), "t") == ["pos_example.f"]
    assert read("neg_example.n") == ""


def test_no_rows_gives_the_target_line_alone(work):
    assert M.prepare_examples(pd.DataFrame({"t": pd.Series([], dtype="int64")}), "t") == []
    assert read("meta_data.info") == "t\n"
    assert not os.path.exists("pos_example.f")


OLD = {"BK.pl": "old(bk).\n", "meta_data.info": "old meta\n", "pos_example.f": "old(e_0).\n",
       "neg_example.n": "old(e_1).\n"}


def bad_logic(df, **kw):
    return lambda: M.prepare_logic_rules(df, list(df.columns), **kw)


def bad_value(value):
    return bad_logic(pd.DataFrame({"c": ["ok", value], "n": [1, 2]}))


def bad_column(name):
    return bad_logic(pd.DataFrame({"ok": ["a"], name: ["b"]}))


def bad_label(label):
    return lambda: M.prepare_examples(pd.DataFrame({"t": [0, 1]}), "t", label)


# A cell that ends the fact early and makes the rest a directive that runs
# a shell command, with no parenthesis, comma or quote in it.
INJECTION = "x.\u00a0:-_c=..[shell|[_a|[]]]->_c;true.\u00a0y"


@pytest.mark.parametrize("call,error,words", [
    pytest.param(bad_logic(pd.DataFrame({"a\tb": [1]})), ValueError, "a tab", id="tab-in-name"),
    pytest.param(bad_logic(pd.DataFrame({"a\nb": ["x"]})), ValueError, "line break", id="newline-in-name"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["ok", "x,y"]})), ValueError, "'c', row 1", id="comma-in-value"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["f(x)"]})), ValueError, "parenthesis", id="parenthesis"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["it's"]})), ValueError, "quote", id="quote"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["50%"]})), ValueError, "%", id="percent"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["a&b"]})), ValueError, "&", id="ampersand"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["a", ""]})), ValueError, "row 1", id="empty-text"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["a\tb"]})), ValueError, "tab", id="tab-in-value"),
    pytest.param(bad_value("1st"), ValueError, "'c', row 1: the value '1st' is no constant that Prolog reads",
                 id="digit-first"),
    pytest.param(bad_value("1st"), ValueError, "for example with a prefix (v_1st)", id="prefix-advice"),
    pytest.param(bad_value("Mr."), ValueError, "'Mr.' (written as mr.)", id="full-stop"),
    pytest.param(bad_value("St. Louis"), ValueError, "(written as st._louis)", id="full-stop-blank"),
    pytest.param(bad_value("a\\b"), ValueError, "row 1", id="backslash"),
    pytest.param(bad_value("/*"), ValueError, "opens a Prolog comment", id="comment-open"),
    pytest.param(bad_value("*/+x"), ValueError, "row 1", id="comment-close"),
    pytest.param(bad_value("_x"), ValueError, "variable", id="variable"),
    pytest.param(bad_value(" x"), ValueError, "(written as _x)", id="blank-first-variable"),
    pytest.param(bad_value("o-ring"), ValueError, "it holds \"-\"", id="operator"),
    pytest.param(bad_value("a\u3000b"), ValueError, "U+3000", id="ideographic-space"),
    pytest.param(bad_value(INJECTION), ValueError, "'c', row 1", id="shell-injection"),
    pytest.param(bad_logic(pd.DataFrame({"x": [1.0, float("-inf")]})), ValueError, "'x', row 1: the value '-inf'",
                 id="minus-inf"),
    pytest.param(bad_column("length"), ValueError, "the built-in predicate length/2 of SWI-Prolog", id="length"),
    pytest.param(bad_column("Write"), ValueError, "'Write' names its facts write", id="write"),
    pytest.param(bad_column("is"), ValueError, "built-in predicate is/2", id="is"),
    pytest.param(bad_column("call"), ValueError, "built-in predicate call/2", id="call"),
    pytest.param(bad_column("sort"), ValueError, "rename the column, for example with a prefix (c_sort)",
                 id="sort"),
    pytest.param(bad_column("Last"), ValueError, "the library predicate last/2", id="library"),
    pytest.param(bad_column("system:leak"), ValueError, "module qualifier", id="module-qualifier"),
    pytest.param(bad_column("St. Louis"), ValueError, "names its facts st._louis", id="column-full-stop"),
    pytest.param(bad_column(INJECTION), ValueError, "which Prolog does not read back", id="column-injection"),
    pytest.param(bad_label("is big"), ValueError, "example_label 'is big'", id="label-blank"),
    pytest.param(bad_label("My Label"), ValueError, "capital letter", id="label-capital"),
    pytest.param(bad_label("write"), ValueError, "built-in predicate write/1", id="label-builtin"),
    pytest.param(bad_logic(pd.DataFrame({"x": [1.0, 2.0, 3.0, float("nan")]})), ValueError, "'x' holds NaN",
                 id="nan-encoded"),
    *[pytest.param(bad_logic(pd.DataFrame({"c": pd.array(values, dtype=dtype)})), ValueError,
                   "'c', row 1: the value is missing (<NA>), which no fact can hold; fill or drop", id="na-" + dtype)
      for dtype, values in [("Int64", [1, None]), ("Float64", [0.5, None]), ("string", ["a", None]),
                            ("boolean", [True, None])]],
    pytest.param(lambda: M.W9E2CED(["a", pd.NA], "c", io.StringIO()), ValueError, "row 1: the value is missing",
                 id="na-encoder"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["007", "x", "7"]})), ValueError,
                 "column 'c': the values '007' at row 0 and '7' at row 2 are one number to Prolog, so a rule that "
                 "names either would match both; write the column's numbers in one form", id="one-number-twice"),
    pytest.param(bad_logic(pd.DataFrame({"c": pd.Series([100000.0, "1E5"], dtype=object)})), ValueError,
                 "the values '100000.0' at row 0 and '1E5' (written as 1e5) at row 1", id="one-number-objects"),
    pytest.param(bad_logic(pd.DataFrame({"c": ["-0", "0"]})), ValueError,
                 "keep them apart with a prefix and \"_\" in place of other signs", id="one-number-signed"),
    pytest.param(bad_logic(pd.DataFrame({"x": [1, 2, 3, 4]}), default_div=0), ValueError, "positive whole",
                 id="count-zero"),
    pytest.param(bad_logic(pd.DataFrame({"x": [1, 2, 3, 4]}), default_div=2.5), ValueError, "2.5",
                 id="count-fraction"),
    pytest.param(bad_logic(pd.DataFrame({"x": [1, 2, 3, 4]}), conditions={"x": "3"}), TypeError, "whole",
                 id="count-text"),
    pytest.param(bad_logic(pd.DataFrame({"Age": [1], "age": [2]})), ValueError, "predicate name 'age'",
                 id="one-predicate"),
    pytest.param(bad_logic(pd.DataFrame({"a": [1]}), meta_information="./BK.pl"), ValueError, "same file",
                 id="same-file"),
    pytest.param(lambda: M.prepare_logic_rules(AGE, ["age", "nope"]), KeyError, "nope", id="missing-column"),
    pytest.param(lambda: M.prepare_logic_rules(pd.DataFrame({1: [1]}), [1]), TypeError, "concatenate",
                 id="name-not-text"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t": [1.0, float("nan")]}), "t"), ValueError,
                 "row 1", id="nan-target"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t": pd.Series(["a", float("nan")], dtype=object)}),
                                            "t"), ValueError, "NaN", id="nan-target-object"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t": ["a\nb"]}), "t"), ValueError, "line break",
                 id="class-newline"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t\t": ["a"]}), "t\t"), ValueError, "tab",
                 id="target-name-tab"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t": ["a", 1]}), "t"), TypeError, "'<'",
                 id="unorderable-classes"),
    pytest.param(lambda: M.prepare_examples(pd.DataFrame({"t": [1]}), "t", meta_information="pos_example.f"),
                 ValueError, "same file", id="example-file-is-meta"),
])
def test_refused_before_any_file_changes(work, call, error, words):
    for name, text in OLD.items():
        with open(name, "w") as f:
            f.write(text)
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)
    for name, text in OLD.items():
        assert read(name) == text
    assert sorted(os.listdir(".")) == sorted(OLD)


def test_numbers_and_names_that_prolog_reads_back_are_written_as_before(work):
    df = pd.DataFrame({"i": [-3, 0, 7], "f": [2.5, -0.5, 1e-05], "s": ["2.5", "-3", "007"],
                       "w": ["über", "x_1", "-"], "Mean Radius": [1, 2, 3]})
    M.prepare_logic_rules(df, list(df.columns), default_div=1)
    assert read("BK.pl").splitlines() == [
        "i(e_0,-3).", "i(e_1,0).", "i(e_2,7).", "f(e_0,2.5).", "f(e_1,-0.5).", "f(e_2,1e-05).",
        "s(e_0,2.5).", "s(e_1,-3).", "s(e_2,007).", "w(e_0,über).", "w(e_1,x_1).", "w(e_2,-).",
        "mean_radius(e_0,1).", "mean_radius(e_1,2).", "mean_radius(e_2,3)."]
    M.prepare_examples(df, "i", "is_big")
    assert read("pos_example.f") == "is_big(e_0).\n"


def prolog_truth(goal):
    return M.janus.query_once("catch((%s),_,fail)" % goal)["truth"]


def codes(text):
    return "[%s]" % ",".join(str(ord(c)) for c in text)


# Two written forms in one column, and whether Prolog reads them as one
# number (which its unification then matches).
@pytest.mark.parametrize("a,b,one_number", [
    ("007", "7", True), ("-007", "-7", True), ("-0", "0", True), ("00000000000000000000000001", "1", True),
    ("123456789012345678901234567890", "0123456789012345678901234567890", True),
    ("1.0", "1.00", True), ("0.1", "0.10", True), ("0.5", "5e-1", True), ("1E5", "100000.0", True),
    ("0.1000000000000000055511151231257827", "0.1", True), ("1e-400", "0.0", True),
    ("2.4703282292062328e-324", "5e-324", True),
    ("-0.0", "0.0", False), ("1e-400", "-0.0", False), ("1", "1.0", False), ("10", "1e1", False),
    ("0.30000000000000004", "0.3", False), ("123456789012345678901234567890", "123456789012345678901234567890.0", False),
    ("1E5", "1e5", False),  # one written form: one constant
])
def test_one_number_in_two_forms_is_refused_as_prolog_reads_it(work, a, b, one_number):
    same = prolog_truth("term_to_atom(X,'%s'),term_to_atom(Y,'%s'),number(X),X=Y" % (a.lower(), b.lower()))
    assert (same and a.lower() != b.lower()) == one_number
    for convert in (lambda: M.prepare_logic_rules(pd.DataFrame({"c": [a, "x", b]}), ["c"]),
                    lambda: M.W9E2CED([a, "x", b], "c", io.StringIO())):
        if one_number:
            with pytest.raises(ValueError, match="column 'c': the values '%s'.* at row 0 and '%s'.* at row 2 are "
                                                 "one number to Prolog" % (a, b)):
                convert()
        else:
            convert()


# Values beyond ASCII that the engine may decide from the classes of their
# code points: each is refused exactly when Prolog's reader does not read
# its written form back as that same atom, and with the message it had.
TRICKY = ["köln", "Straße", "東京", "ΣΑΣ", "İstanbul", "ǅemal", "ℌx", "Ⅻ", "ⅻ", "ª", "µ", "ß", "ÿ", "×", "÷",
          "x·y", "·x", "a\u0301", "\u0301a", "x\u200dy", "x\u200by", "x\u00ady", "x\u00a0y", "x\u3000y",
          "٣", "x٣", "_ü", "ü_1", "ü1x", "😀", "x😀", "∀x", "x∀", "々", "ー", "〇", "ǃ", "ʻokina", "ⓐ", "Ⓐb",
          "ﬁ", "𝐀", "𝐚b", "\ufeffx", "xｘ", "Ｘ", "é.", "é-e", "ü/", "ä_b_c9", "ᵃb", "ǈ", "\U000e0041x", "ⴀ",
          "ꙮ", "ꭰ", "\u0600x", "x\u0600", "ŉ"]


@pytest.mark.parametrize("value", TRICKY)
def test_values_beyond_ascii_pass_as_prolog_reads_them(work, value):
    written = value.replace(" ", "_").lower()
    reads_back = prolog_truth(
        "atom_codes(W,%s),atom_codes(L,[10]),atomic_list_concat(['f(',W,',',W,').',L],S),"
        "term_string(T,S),T=f(X,Y),X==Y,atom(X),atom_codes(X,%s)" % (codes(written), codes(written)))
    for convert in (lambda: M.prepare_logic_rules(pd.DataFrame({"c": ["x", value]}), ["c"]),
                    lambda: M.W9E2CED(["x", value], "c", io.StringIO())):
        if reads_back:
            convert()
        else:
            with pytest.raises(ValueError) as caught:
                convert()
            assert str(caught.value).startswith("column 'c', row 1: the value %r" % value)
            assert "is no constant that Prolog reads back as written" in str(caught.value)


@pytest.mark.parametrize("rule,rendered", [
    pytest.param("survived(A):-passengerclass(A,class_1st),sex(A,female)",
                 "survived(A):-passengerclass(A,class_1st),sex(A,female)", id="no-group-label"),
    pytest.param("chinstrap(A):-bill_length(A,g2),island(A,dream)",
                 "chinstrap(A):-bill_length(A,B),inRange(B,45--50),island(A,dream)", id="after"),
    pytest.param("chinstrap(A):-island(A,dream)&bill_length(A,g0).",
                 "chinstrap(A):-island(A,dream),bill_length(A,B),inRange(B,30--38)", id="before"),
])
def test_print_rules_keeps_literals_without_group_labels(work, rule, rendered):
    df = pd.DataFrame({"Bill Length": [30, 38, 40, 44, 45, 50], "island": ["dream", "biscoe"] * 3})
    M.prepare_logic_rules(df, ["Bill Length", "island"])
    assert M.print_rules([rule]) == [rendered]


def test_missing_directory_is_the_interpreters_error(work):
    with pytest.raises(FileNotFoundError):
        M.prepare_logic_rules(AGE, ["age"], file_name="no/such/BK.pl")
    assert not os.path.exists("meta_data.info")


META = ("Feature Name : P\t (Encoded) - 3\n\tg0\t[1--4]\n\tg1\t[5--8]\n\tg2\t[9--12]\n"
        "Feature Name : q\t (Not Encoded) - 4\n\ta\n\tgreen\n\t Ab Cd \n\tg1\n"
        "grade\n\tg0\tpos_example.f\n\t1\tneg_example.n\n")


def test_reading_uses_only_announced_lines(work):
    with open("meta_data.info", "w") as f:
        f.write(META)
    assert M.read_constants_meta_info(user_input="De") == ["g0", "g1", "g2", "a", "green", "_ab_cd_", "g1",
                                                            "D", "e"]
    assert M.O0UYXHW("meta_data.info") == {"p": ["1--4", "5--8", "9--12"], "q": []}
    assert M.print_rules(["t(A):-q(A,a)", "t(A):-p(A,g1),q(A,g1)", "t(A):-p(A,g0),p(A,g2)."]) == [
        "t(A):-q(A,a)", "t(A):-p(A,B),inRange(B,5--8),q(A,g1)",
        "t(A):-p(A,B),inRange(B,1--4),p(A,C),inRange(C,9--12)"]


@pytest.mark.parametrize("rule,error", [
    pytest.param("t(A):-r(A,g0)", KeyError, id="unknown-predicate"),
    pytest.param("t(A):-p(A,g3)", IndexError, id="index-past-groups"),
    pytest.param(3, AttributeError, id="not-text"),
])
def test_render_errors(work, rule, error):
    with open("meta_data.info", "w") as f:
        f.write(META)
    with pytest.raises(error):
        M.print_rules([rule])


def test_render_edges(work):
    with open("meta_data.info", "w") as f:
        f.write(META)
    assert M.print_rules() == []
    assert M.print_rules("ab") == ["a:-", "b:-"]
    assert M.print_rules(["t(A,B):-p(A,g1)", "t(A):-p(A,high)", "t(A)"]) == [
        "t(A,B):-p(A,C),inRange(C,5--8)", "t(A):-p(A,high)", "t(A):-"]
    assert M.VWRREN6("t(A):-p(A,g1)", {"p": [1, (2, 3)]}) == "t(A):-p(A,B),inRange(B,(2, 3))"
    with pytest.raises(FileNotFoundError):
        M.print_rules([], "missing.info")


@pytest.mark.parametrize("rule,rendered", [
    pytest.param("t(A):-p(A,g1),p(A,B)", "t(A):-p(A,C),inRange(C,5--8),p(A,B)", id="later-literal"),
    pytest.param("t(A):-p(A,g0),p(A,g2),q(A,B),q(B,C)",
                 "t(A):-p(A,D),inRange(D,1--4),p(A,E),inRange(E,9--12),q(A,B),q(B,C)", id="two-labels"),
    pytest.param("t(A):-p(A,g1),q(A,BB)", "t(A):-p(A,B),inRange(B,5--8),q(A,BB)", id="no-clash"),
])
def test_print_rules_never_joins_a_variable_of_the_rule(work, rule, rendered):
    with open("meta_data.info", "w") as f:
        f.write(META)
    assert M.print_rules([rule]) == [rendered]


def test_shared_defaults_stay_empty(work):
    defaults = M.prepare_logic_rules.__defaults__
    assert defaults[:3] == ("BK.pl", "meta_data.info", 3) and defaults[3] == {}
    M.prepare_logic_rules(AGE, ["age"])
    assert M.prepare_logic_rules.__defaults__[3] is defaults[3] and defaults[3] == {}
    user = M.read_constants_meta_info.__defaults__[1]
    out = M.read_constants_meta_info()
    out.append("x")
    assert user == [] and M.read_constants_meta_info() == ["g0", "g1", "g2"]
    assert M.prepare_examples.__defaults__ == ("target", "meta_data.info", "pos_example.f", "neg_example.n")


def test_encoders_write_through_the_handle():
    buf = io.StringIO()
    facts = M.IVL7O4I([25, 40, 31, 25, 58, 47, 31], "age", buf, {"age": 2}, 3)
    assert facts == ["age(e_0,g0).", "age(e_1,g0).", "age(e_2,g0).", "age(e_3,g0).", "age(e_4,g1).",
                     "age(e_5,g1).", "age(e_6,g0)."]
    assert buf.getvalue() == "Feature Name : age\t (Encoded) - 2\n\tg0\t[25--40]\n\tg1\t[47--58]\n"
    buf = io.StringIO()
    assert M.W9E2CED(["A b", "x"], "Q (R)", buf) == ["Q R(e_0,A b).", "Q R(e_1,x)."]
    with pytest.raises(ValueError):
        M.W9E2CED(["x,y"], "q", io.StringIO())
    with pytest.raises(AttributeError):
        M.IVL7O4I([1, 2, 3], "q", io.StringIO(), [], 3)


ASCII_SCRIPT = """
import os, sys
import pandas as pd
import Marvok as M
os.chdir(sys.argv[1])
M.prepare_logic_rules(pd.DataFrame({"c": ["Red", "blue"], "n": [1, 2]}), ["c", "n"])
M.prepare_examples(pd.DataFrame({"t": ["a", "b"]}), "t")
try:
    M.prepare_logic_rules(pd.DataFrame({"c": ["\\u00dcn\\u00efcode"]}), ["c"])
except UnicodeEncodeError:
    print("refused")
"""


def test_files_follow_the_default_encoding(tmp_path):
    # An interpreter whose default file encoding is ASCII: ASCII tables are
    # written as in UTF-8, and a text it cannot encode changes no file.
    from conftest import run_ascii_interpreter
    done = run_ascii_interpreter(ASCII_SCRIPT, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused"
    assert (tmp_path / "BK.pl").read_bytes() == b"c(e_0,red).\nc(e_1,blue).\nn(e_0,1).\nn(e_1,2).\n"
    assert (tmp_path / "meta_data.info").read_bytes().endswith(b"t\n\ta\tpos_example.f\n\tb\tneg_example.n\n")
