"""The embedded SWI-Prolog bridge, Marvok.janus."""
import pathlib
import threading

import pytest

import Marvok

janus = Marvok.janus


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def test_surface():
    assert janus.__name__ == "Marvok.janus"
    assert callable(janus.consult) and callable(janus.query_once)


def test_consult_then_query(tmp_path):
    source = write(tmp_path / "family.pl",
                   "jf_parent(tom, bob).\njf_parent(bob, ann).\n"
                   "jf_gp(X, Z) :- jf_parent(X, Y), jf_parent(Y, Z).\n")
    assert janus.consult(source) is None          # os.PathLike
    assert janus.consult(file=str(source)) is None  # str, by keyword
    cases = [
        ("jf_gp(tom, ann)", True),
        ("jf_gp(tom, bob).", False),
        ("jf_parent(X, ann), X == bob", True),
        ("atom_length('\u00e9t\u00e9', 3)", True),
    ]
    for goal, truth in cases:
        assert janus.query_once(goal) == {"truth": truth}, goal
    assert janus.query_once(query="jf_parent(tom, _)") == {"truth": True}


@pytest.mark.parametrize("goal,text", [
    ("jq_no_such_predicate(1)", "Unknown procedure: jq_no_such_predicate/1"),
    ("member(X, [1", "Syntax error"),
    ("X", "not sufficiently instantiated"),
    ("throw(my_ball)", "my_ball"),
    ("", "empty query"),
    ("true. true.", "found 2 terms"),
    ("halt", "halt"),
])
def test_query_errors_raise_with_prolog_text(goal, text):
    with pytest.raises(janus.PrologError) as info:
        janus.query_once(goal)
    assert text in str(info.value)


@pytest.mark.parametrize("call,error", [
    (lambda: janus.query_once(42), TypeError),
    (lambda: janus.query_once(), TypeError),
    (lambda: janus.query_once("true", "extra"), TypeError),
    (lambda: janus.query_once("\ud800"), UnicodeEncodeError),
    (lambda: janus.consult(42), TypeError),
    (lambda: janus.consult("a\0b.pl"), ValueError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_missing_file(tmp_path):
    missing = tmp_path / "absent.pl"
    with pytest.raises(FileNotFoundError) as info:
        janus.consult(missing)
    assert info.value.filename == missing


def test_load_errors_are_listed_and_good_clauses_kept(tmp_path):
    source = write(tmp_path / "broken.pl",
                   "jl_ok(1).\njl_bad(X) :- .\nlength(_, _) :- true.\n"
                   "jl_single(X) :- true.\njl_ok(2).\n")
    with pytest.raises(janus.PrologError) as info:
        janus.consult(source)
    message = str(info.value)
    assert f"{source}:2:" in message and "Syntax error" in message
    assert f"{source}:3:" in message and "length/2" in message
    assert "Singleton" not in message
    assert janus.query_once("jl_ok(2)") == {"truth": True}
    assert janus.query_once("length([a], 1)") == {"truth": True}


def test_reconsult_replaces_clauses(tmp_path):
    source = write(tmp_path / "versions.pl", "jr_a(1).\njr_b.\n")
    janus.consult(source)
    assert janus.query_once("jr_a(1)") == {"truth": True}
    write(source, "jr_a(2).\n")
    janus.consult(source)
    assert janus.query_once("jr_a(1)") == {"truth": False}
    assert janus.query_once("jr_a(2)") == {"truth": True}
    with pytest.raises(janus.PrologError, match="Unknown procedure"):
        janus.query_once("jr_b")


def test_relative_path_follows_chdir(tmp_path, monkeypatch):
    write(tmp_path / "relative.pl", "jp_here.\n")
    monkeypatch.chdir(tmp_path)
    janus.consult("relative.pl")
    assert janus.query_once("jp_here") == {"truth": True}


def test_other_thread(tmp_path):
    janus.consult(write(tmp_path / "thread.pl", "jt_fact(7).\n"))
    results = []
    worker = threading.Thread(
        target=lambda: results.append(janus.query_once("jt_fact(7)")))
    worker.start()
    worker.join()
    assert results == [{"truth": True}]
