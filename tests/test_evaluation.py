"""Evaluation of theories with the embedded Prolog engine, and the metrics."""
import os

import numpy as np
import pytest

import Marvok

BK = "parent(ann,bob).\nparent(bob,carl).\nparent(bob,dora).\nparent(eve,fred).\nparent(fred,gil).\n"
GRANDPARENT = ["grandparent(A,B):-parent(A,C)&parent(C,B)"]
POS = ["grandparent(ann,carl).", "grandparent(ann,dora).", "grandparent(eve,gil)."]
NEG = ["grandparent(ann,bob).", "grandparent(bob,carl)."]


def ref_metrics(tp, tn, fp, fn):
    def q(a, b):
        try:
            return round(a / b, 3)
        except ZeroDivisionError:
            return None
    return (q(tp + tn, tp + tn + fp + fn), q(tp, tp + fp), q(tp, tp + fn), q(tn, tn + fp),
            q(2 * tp, 2 * tp + fp + fn))


@pytest.mark.parametrize("counts,expected", [
    ((7, 8, 2, 3), (0.75, 0.778, 0.7, 0.8, 0.737)),
    ((1, 0, 0, 11), (0.083, 1.0, 0.083, None, 0.154)),
    ((0, 0, 0, 0), (None,) * 5),
    ((0, 3, 0, 2), (0.6, None, 0.0, 1.0, 0.0)),
    ((0, 4, 0, 0), (1.0, None, None, 1.0, None)),
    ((4, 0, 0, 0), (1.0, 1.0, 1.0, None, 1.0)),
    ((1, 0, 15, 0), (0.062, 0.062, 1.0, 0.0, 0.118)),
    ((3, 0, 13, 0), (0.188, 0.188, 1.0, 0.0, 0.316)),
    ((3, 0, 77, 0), ref_metrics(3, 0, 77, 0)),
    ((1999, 0, 1, 0), ref_metrics(1999, 0, 1, 0)),
])
def test_metrics(counts, expected):
    result = Marvok.X1O1ETJ(*counts)
    assert result == expected == ref_metrics(*counts)
    assert all(v is None or type(v) is float for v in result)


@pytest.mark.parametrize("counts", [(2.5, 1, 0, 1), (np.int64(3), 1, 2, 0), (10 ** 20, 1, 1, 1)])
def test_metrics_of_other_numbers_follow_the_interpreter(counts):
    assert Marvok.X1O1ETJ(*counts) == ref_metrics(*counts)


def test_metrics_of_a_text_is_a_type_error():
    with pytest.raises(TypeError):
        Marvok.X1O1ETJ("1", 0, 0, 0)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "BK.pl").write_text(BK)
    return tmp_path


def test_empty_theory_is_not_evaluated(workdir, capsys):
    for theory in ([], None):
        r = Marvok.evaluate_theory_prolog(theory, "missing.pl", 5, 6)
        assert (r.hypothesis, r.accuracy, r.fscore, r.time_learn) == ([], 0, 0, [])
        assert r.hypothesis is not r.time_learn
    assert capsys.readouterr().out == ""
    assert sorted(os.listdir(workdir)) == ["BK.pl"]


def test_evaluation_counts_and_prints(workdir, capsys):
    (workdir / "copy_bk.pl").write_text("mine")
    (workdir / "test_bk.pl").write_text("mine too")
    r = Marvok.evaluate_theory_prolog_training(GRANDPARENT, "BK.pl", dict.fromkeys(POS), NEG)
    assert (r.accuracy, r.precision, r.sensitivity, r.specificity, r.fscore) == (1.0,) * 5
    assert r.hypothesis == [] and r.time_learn == []
    out = capsys.readouterr().out
    assert out.startswith("+----------+ Training +----------+\n")
    for cell in ("n = 5", "Positive(Predicted)", "Negative(Actual)", "F1 Score", "Specificity"):
        assert cell in out, cell
    # The caller's files of the same names are never touched.
    assert (workdir / "copy_bk.pl").read_text() == "mine"
    assert (workdir / "test_bk.pl").read_text() == "mine too"
    assert sorted(os.listdir(workdir)) == ["BK.pl", "copy_bk.pl", "test_bk.pl"]


def test_quiet_evaluation_and_partial_theory(workdir, capsys):
    theory = ["grandparent(ann,B):-parent(ann,C),parent(C,B)."]
    r = Marvok.evaluate_theory_prolog(theory, "BK.pl", POS, NEG + NEG, verbose=True)
    assert capsys.readouterr().out == ""
    assert (r.accuracy, r.precision, r.sensitivity, r.specificity, r.fscore) == \
        ref_metrics(2, 4, 0, 1)


def test_each_evaluation_sees_only_its_own_program(workdir, tmp_path_factory, monkeypatch):
    first = Marvok.evaluate_theory_prolog(["q(A):-parent(A,B)"], "BK.pl", ["q(ann)"], [], True)
    assert first.accuracy == 1.0
    other = tmp_path_factory.mktemp("other")
    (other / "BK.pl").write_text("parent(x,y).\n")
    monkeypatch.chdir(other)
    # parent(ann,bob) of the first background is gone, and so is q/1.
    second = Marvok.evaluate_theory_prolog(["s(A):-parent(A,B)"], "BK.pl", ["s(x)"], ["s(ann)"], True)
    assert (second.accuracy, second.specificity) == (1.0, 1.0)
    with pytest.raises(Marvok.janus.PrologError, match="q/1"):
        Marvok.evaluate_theory_prolog(["s(A):-parent(A,B)"], "BK.pl", ["q(ann)"], [], True)


def test_cyclic_recursion_counts_as_not_proved(workdir, capfd):
    theory = ["loop(A):-loop(A)", "grandparent(A,B):-parent(A,C)&parent(C,B)"]
    r = Marvok.evaluate_theory_prolog(theory, "BK.pl", ["grandparent(ann,carl)."],
                                      ["loop(ann)."], True)
    assert (r.sensitivity, r.specificity) == (1.0, 1.0)
    assert "1 goal(s) reached the bound" in capfd.readouterr().err


@pytest.mark.parametrize("background,theory,fragment", [
    ("parent(ann,bob).\nparent(bob.\n", GRANDPARENT, "Syntax error"),
    ("length(a,b).\n", GRANDPARENT, "length/2"),
    (BK, ["grandparent(A,B):-parent(A,,B)"], "Syntax error"),
])
def test_load_errors_are_raised(workdir, background, theory, fragment):
    (workdir / "BK.pl").write_text(background)
    with pytest.raises(Marvok.janus.PrologError, match=fragment):
        Marvok.evaluate_theory_prolog(theory, "BK.pl", POS, NEG, True)
    assert sorted(os.listdir(workdir)) == ["BK.pl"]


def test_a_goal_error_names_the_background_file(workdir):
    (workdir / "sub").mkdir()
    (workdir / "sub" / "family.pl").write_text("person(ann).\n")
    with pytest.raises(Marvok.janus.PrologError) as caught:
        Marvok.evaluate_theory_prolog(GRANDPARENT, "sub/family.pl", POS, NEG, True)
    first, message = str(caught.value).split("\n", 1)
    assert first == ("Prolog raised an error for a goal, with the background file 'sub/family.pl' "
                     "(%s) loaded:" % (workdir / "sub" / "family.pl"))
    assert "Unknown procedure: parent/2" in message


def test_a_load_error_shows_the_first_ten_errors(workdir):
    lines = ["p(%d)." % i if i % 3 else "p(%d." % i for i in range(60)] + ["length(a,b)."]
    (workdir / "BK.pl").write_text("\n".join(lines) + "\n")
    with pytest.raises(Marvok.janus.PrologError) as caught:
        Marvok.evaluate_theory_prolog(GRANDPARENT, "BK.pl", POS, NEG, True)
    shown = str(caught.value).splitlines()
    assert shown[0] == "Prolog could not load the theory and background:"
    assert [l.split(":")[:2] for l in shown[1:11]] == [["BK.pl", str(3 * k + 1)] for k in range(10)]
    assert shown[11:] == ["and 11 more"]


@pytest.mark.parametrize("theory,file,pos,error", [
    (["p(A):-q(A)", ""], "BK.pl", POS, IndexError),
    ([5], "BK.pl", POS, AttributeError),
    (GRANDPARENT, "missing.pl", POS, FileNotFoundError),
    (GRANDPARENT, 0, POS, TypeError),
    (GRANDPARENT, "BK.pl", ["no_such_predicate(a)."], Marvok.janus.PrologError),
    (GRANDPARENT, "BK.pl", ["grandparent(a,"], Marvok.janus.PrologError),
    (GRANDPARENT, "BK.pl", (p for p in POS), TypeError),
])
def test_evaluation_errors(workdir, theory, file, pos, error):
    with pytest.raises(error):
        Marvok.evaluate_theory_prolog(theory, file, pos, NEG, True)
    assert sorted(os.listdir(workdir)) == ["BK.pl"]


@pytest.mark.parametrize("directive", ["ensure_loaded(other)", "consult(other)", "include(other)",
                                       "[other]", "load_files(other, [])", "use_module(mod)"])
def test_files_a_background_loads_are_found_beside_it(workdir, directive):
    # Same-named files in the working directory must not stand in; a path
    # that no load directive names (exists_file/1) stays relative to it.
    (workdir / "other.pl").write_text("q(zzz).\n")
    (workdir / "mod.pl").write_text(":- module(mod, [q/1]).\nq(zzz).\n")
    (workdir / "here").write_text("")
    (workdir / "sub").mkdir()
    (workdir / "sub" / "other.pl").write_text("q(a).\n")
    (workdir / "sub" / "mod.pl").write_text(":- module(mod, [q/1]).\nq(a).\n")
    (workdir / "sub" / "BK.pl").write_text(
        f":- {directive}.\n:- exists_file(here) -> assertz(m(a)) ; true.\np(a).\np(zzz).\n")
    for _ in range(2):  # the second evaluation reads the files afresh
        r = Marvok.evaluate_theory_prolog(["t(A):-p(A),q(A),m(A)"], "sub/BK.pl", ["t(a)."],
                                          ["t(zzz)."], True)
        assert (r.sensitivity, r.specificity) == (1.0, 1.0)


@pytest.mark.parametrize("background", [
    ":- encoding(utf8).\n" + BK,
    "parent(ann,bob).\n:- encoding(utf8).\n" + BK,
    "% caf\u00e9\n:- encoding(utf8).\n" + BK,
], ids=["first", "later", "text-within-latin-1"])
def test_an_encoding_directive_loads_as_in_a_consult(workdir, background):
    (workdir / "BK.pl").write_text(background, encoding="utf-8")
    r = Marvok.evaluate_theory_prolog(GRANDPARENT, "BK.pl", POS, NEG, True)
    assert r.accuracy == 1.0


@pytest.mark.parametrize("background", [
    ":- module(bk, [parent/2]).\n" + BK,
    "% the family\n/* tree */\n:-module(bk, [parent/2], []).\n" + BK,
], ids=["module/2", "module/3-after-comments"])
def test_a_module_file_background_is_refused_with_what_to_write(workdir, background):
    (workdir / "BK.pl").write_text(background)
    with pytest.raises(Marvok.janus.PrologError) as caught:
        Marvok.evaluate_theory_prolog(GRANDPARENT, "BK.pl", POS, NEG, True)
    line = background.count("\n", 0, background.index(":-")) + 1
    assert str(caught.value).splitlines()[1].startswith(
        f"BK.pl:{line}: the background is a module file")
    assert ":- use_module(File)" in str(caught.value)


@pytest.mark.parametrize("data,line,byte", [
    (BK.encode() + "parent(zo\u00e9,ann).\n".encode("latin-1"), 6, 0xe9),            # facts only
    (BK.encode() + b"% zo\xe9\n", 6, 0xe9),                                           # in a comment
    (b"q(A) :- parent(A,_).\r\n" + BK.encode() + b"p(\xc3(.\n", 7, 0xc3),              # with a rule
    ("\ufeffp(a).\n".encode() + b"p(\xed\xa0\x80).\n", 2, 0xed),                      # a surrogate
    (BK.encode("utf-16"), 1, 0xff),
], ids=["facts-only", "in-a-comment", "with-a-rule", "surrogate", "utf-16"])
def test_a_background_that_is_not_utf8_is_refused_naming_the_line(workdir, data, line, byte):
    (workdir / "BK.pl").write_bytes(data)
    with pytest.raises(Marvok.janus.PrologError) as caught:
        Marvok.evaluate_theory_prolog(GRANDPARENT, "BK.pl", POS, NEG, True)
    assert str(caught.value).splitlines()[1].startswith(
        f"BK.pl:{line}: byte 0x{byte:02x} is not UTF-8")
