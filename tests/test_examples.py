"""Example input, bottom-clause tables, constants, splits and folds through
the module, with what it guarantees: whole-or-nothing table files, file
descriptors refused as file names, sub-list example arguments refused."""
import collections
import os
import pickle
import random

import numpy as np
import pytest

import Marvok

M = Marvok

TRAINS = os.path.join(os.path.dirname(__file__), "..", "data", "trains")
CHAIN = ["has_car(e_0,c1).", "short(c1).", "has_load(c1,l1).", "load_count(l1,3)."]
CHAIN_BODY = ["has_car(A,B)", "short(B)", "has_load(B,C)", "load_count(C,3)"]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)
    return str(path)


def store(path, obj, protocol=None):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol)
    return str(path)


# ---------------------------------------------------------------- readers

@pytest.mark.parametrize("text,atoms", [
    ("p(a).\n\n%comment\n  %x\n\tq(b).  \n", ["p(a).", "%x", "q(b)."]),
    ("p(a).\r\nq(b).\r\n", ["p(a).", "q(b)."]),
    ("p(a).\nq(b)", ["p(a).", "q(b)"]),
    ("p(a).\np(a).\n", ["p(a).", "p(a)."]),
    ("", []),
    ("  \n%only\n\t\n", []),
])
def test_read_example(tmp_path, text, atoms):
    assert M.read_example(write(tmp_path / "ex.f", text)) == atoms


def test_read_pickle_values(tmp_path):
    assert M.read_pickle(write(tmp_path / "empty", "")) == []
    table = {"p(a).": ["q(A)"], "p(b).": []}
    assert M.read_pickle(store(tmp_path / "t", table)) == table
    assert list(M.read_pickle(store(tmp_path / "t", table))) == ["p(a).", "p(b)."]
    assert M.read_pickle(store(tmp_path / "e", {})) == {}
    with open(tmp_path / "two", "wb") as f:
        pickle.dump({"a": 1}, f)
        pickle.dump({"b": 2}, f)
    assert M.read_pickle(str(tmp_path / "two")) == {"a": 1}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_read_pickle_restores_plain_values_only(tmp_path, protocol):
    plain = {"k": [1, 2.5, None, True, ("t", "u"), {1, 2}, frozenset({"f"})]}
    assert M.read_pickle(store(tmp_path / "plain", plain, protocol)) == plain
    with pytest.raises(pickle.UnpicklingError):
        M.read_pickle(store(tmp_path / "od", collections.OrderedDict(a=1), protocol))
    with pytest.raises(pickle.UnpicklingError):
        M.read_pickle(store(tmp_path / "fn", os.getcwd, protocol))


@pytest.mark.parametrize("reader", [M.read_example, M.read_pickle])
def test_readers_missing_file_and_descriptor(tmp_path, reader):
    with pytest.raises(FileNotFoundError):
        reader(str(tmp_path / "missing"))
    for fd in (0, 1, True, np.int64(0)):
        with pytest.raises(TypeError):
            reader(fd)


# ---------------------------------------------------------------- one bottom clause

@pytest.mark.parametrize("lines,example,depth,constant,body", [
    (CHAIN, "target(e_0).", 1, [], CHAIN_BODY),
    ([CHAIN[1], CHAIN[0]] + CHAIN[2:], "target(e_0).", 1, [], CHAIN_BODY[:1] + CHAIN_BODY[2:]),
    ([CHAIN[1], CHAIN[0]] + CHAIN[2:], "target(e_0).", 2, [], CHAIN_BODY[:1] + CHAIN_BODY[2:] + ["short(B)"]),
    ([CHAIN[1], CHAIN[0]] + CHAIN[2:], "target(e_0).", 1.5, [], CHAIN_BODY[:1] + CHAIN_BODY[2:] + ["short(B)"]),
    (["owns(x,e_0)."], "target(e_0).", 2, [], []),
    (["owns(x,e_0)."], "target(e_0).", 1, ["x"], ["owns(x,A)"]),
    (["has_car(e_0,c1).", "short(c1)."], "target(e_0).", 3, ["c1"], ["has_car(A,c1)"]),
    (["load_count(e_0,3).", "q(3,z)."], "target(e_0).", 3, [], ["load_count(A,3)"]),
    (["colour(e_0,RED)."], "target(e_0).", 1, [], ["colour(A,RED)"]),
    (["p(e_0,x,x)."], "target(e_0).", 1, [], ["p(A,B,B)"]),
    (["has_car(e_10,c3)."], "target(e_1).", 2, [], []),
    (["r(a,b)."], "p(a,a).", 1, [], ["r(A,C)"]),
    (CHAIN, "t().", 2, [], []),
    (["q(e_0,d,[[x]])."], "target(e_0).", 1, [], ["q(A,B,C)"]),
    (CHAIN + CHAIN, "target(e_0).", 2, [], CHAIN_BODY),
    (CHAIN, "target(e_0).", -1, [], []),
    (CHAIN, "p(ann,bob).", 0, [], "p(A,B)"),
    (CHAIN, "p(ann,bob).", False, ["bob"], "p(A,bob)"),
])
def test_bottom_clause(lines, example, depth, constant, body):
    assert M.EE8JRAI(lines, example, depth, constant) == body


def test_bottom_clause_file(tmp_path):
    path = write(tmp_path / "BK.pl", "\r".join(CHAIN) + "\r   \r")
    assert M.EE8JRAI(path, "target(e_0).", 2, []) == CHAIN_BODY
    missing = str(tmp_path / "missing.pl")
    assert M.EE8JRAI(missing, "p(ann,bob).", 0, []) == "p(A,B)"
    assert M.EE8JRAI(missing, "p(ann,bob).", -1, []) == []
    with pytest.raises(FileNotFoundError):
        M.EE8JRAI(missing, "p(ann,bob).", 1, [])


def test_bottom_clause_leaves_inputs_alone():
    lines, constant = list(CHAIN), ["c1"]
    M.EE8JRAI(lines, "target(e_0).", 2, constant)
    assert lines == CHAIN and constant == ["c1"]


@pytest.mark.parametrize("file_name", [0, 2, True, np.int32(0)])
def test_background_descriptor_is_refused(file_name):
    with pytest.raises(TypeError):
        M.EE8JRAI(file_name, "target(e_0).", 1, [])


def test_sub_list_example_is_refused(tmp_path):
    for background in (CHAIN, [], write(tmp_path / "BK.pl", "\n".join(CHAIN))):
        with pytest.raises(ValueError, match=r"target\(\[\[a,b\]\]\)\."):
            M.EE8JRAI(background, "target([[a,b]]).", 1, [])
    assert M.EE8JRAI(CHAIN, "target([[a,b]]).", 0, []) == "target(A)"
    assert M.EE8JRAI(CHAIN, "target([[a,b]]).", -1, []) == []


@pytest.mark.parametrize("bad", [["p(a).", 5], [None], [b"p(e_0)."]])
def test_background_lines_must_be_texts(bad):
    with pytest.raises(TypeError):
        M.EE8JRAI(bad, "target(e_0).", 1, [])


def test_malformed_line_raises_when_reached():
    assert M.EE8JRAI(["p(e_1,[[b)."], "target(e_0).", 2, []) == []
    with pytest.raises(IndexError):
        M.EE8JRAI(["p(e_0,[[b)."], "target(e_0).", 1, [])


# ---------------------------------------------------------------- tables

@pytest.fixture
def problem(cwd):
    write("BK.pl", "\n".join(CHAIN + ["has_car(e_1,c2)."]) + "\n")
    write("pos_example.f", "target(e_0).\n")
    write("neg_example.n", "target(e_1).\ntarget(e_9).\n")
    return cwd


def test_default_call_stores_both_tables(problem):
    assert M.bottom_clause_generation(tqdm_disable=True) == (
        "positive_bottom_clause", "negative_bottom_clause")
    assert M.read_pickle("positive_bottom_clause") == {"target(e_0).": CHAIN_BODY}
    assert M.read_pickle("negative_bottom_clause") == {"target(e_1).": ["has_car(A,B)"],
                                                       "target(e_9).": []}
    assert sorted(os.listdir(problem)) == ["BK.pl", "neg_example.n", "negative_bottom_clause",
                                           "pos_example.f", "positive_bottom_clause"]


@pytest.mark.parametrize("container,message", [("memory", False), ("", True), (None, True)])
def test_tables_in_memory(problem, capsys, container, message):
    pos, neg = M.bottom_clause_generation(container=container, tqdm_disable=True, no_const=True)
    assert pos == {"target(e_0).": CHAIN_BODY}
    assert list(neg) == ["target(e_1).", "target(e_9)."]
    out = capsys.readouterr().out
    assert out == ("-------- Assuming container as memory --------\n" * 2 if message else "")
    assert not os.path.exists("positive_bottom_clause")


def test_sides_examples_and_depth_zero(problem, capsys):
    pos, neg = M.bottom_clause_generation(negative_example=[], tqdm_disable=True)
    assert (pos, neg) == ("positive_bottom_clause", [])
    assert not os.path.exists("negative_bottom_clause")
    pos, _ = M.bottom_clause_generation(container="m", positive_example=["t(e_0).", "t(e_1).", "t(e_0)."],
                                        negative_example=None, depth=0, tqdm_disable=True)
    assert pos == {"t(e_0).": "t(A)", "t(e_1).": "t(A)"}
    write("none.f", "% nothing\n")
    assert M.A37410C("BK.pl", [], 2, "none.f", "empty_table", "dict", True) == "empty_table"
    assert M.read_pickle("empty_table") == {}
    capsys.readouterr()
    M.bottom_clause_generation(container="m", negative_example=None)
    assert "1/1" in capsys.readouterr().err  # the progress bar


def test_background_read_once_per_call(problem, monkeypatch):
    import io
    opened = []
    real_open = io.open

    def counting_open(name, *args, **kw):
        opened.append(name)
        return real_open(name, *args, **kw)

    monkeypatch.setattr(io, "open", counting_open)
    M.bottom_clause_generation(container="m", depth=3, tqdm_disable=True)
    assert opened.count("BK.pl") == 1


def test_failed_build_keeps_previous_table(problem):
    previous = store("positive_bottom_clause", {"old(a).": ["q(A)"]})
    write("BK.pl", "p(e_0,[[b).\n")  # reached: the build fails
    with pytest.raises(IndexError):
        M.bottom_clause_generation(tqdm_disable=True)
    assert M.read_pickle(previous) == {"old(a).": ["q(A)"]}
    assert not os.path.exists("negative_bottom_clause")
    assert sorted(os.listdir(problem)) == ["BK.pl", "neg_example.n", "pos_example.f",
                                           "positive_bottom_clause"]
    with pytest.raises(AttributeError):  # an example that is no text, mid-way
        M.A37410C(CHAIN, [], 2, ["target(e_0).", 5], previous, "dict", True)
    assert M.read_pickle(previous) == {"old(a).": ["q(A)"]}


def test_table_file_through_a_link_and_early_errors(problem):
    os.mkdir("real")
    store("real/table", {"old": []})
    os.symlink("real/table", "link")
    M.bottom_clause_generation(positive_file_dictionary="link", negative_example=None,
                               tqdm_disable=True)
    assert os.path.islink("link")
    assert M.read_pickle("real/table") == {"target(e_0).": CHAIN_BODY}
    write("BK.pl", "p(e_0,[[b).\n")
    # The name that cannot be written fails before the failing build.
    with pytest.raises(FileNotFoundError):
        M.bottom_clause_generation(positive_file_dictionary="no/such/dir/table", tqdm_disable=True)
    with pytest.raises(IsADirectoryError):
        M.bottom_clause_generation(positive_file_dictionary="real", tqdm_disable=True)
    for fd in (1, False):
        with pytest.raises(TypeError):
            M.bottom_clause_generation(positive_file_dictionary=fd, tqdm_disable=True)


def test_shipped_trains_problem(cwd):
    pos, neg = M.bottom_clause_generation(
        file=os.path.join(TRAINS, "BK.pl"), container="m", tqdm_disable=True,
        positive_example=os.path.join(TRAINS, "pos_example.f"),
        negative_example=os.path.join(TRAINS, "neg_example.n"))
    assert len(pos) == len(neg) == 5
    # The classic theory: an east-bound train has a short closed car.
    for body in pos.values():
        cars = {lit[len("has_car(A,"):-1] for lit in body if lit.startswith("has_car(A,")}
        assert any(f"short({c})" in body and f"closed({c})" in body for c in cars)
    for body in neg.values():
        cars = {lit[len("has_car(A,"):-1] for lit in body if lit.startswith("has_car(A,")}
        assert cars and not any(f"short({c})" in body and f"closed({c})" in body for c in cars)


# ---------------------------------------------------------------- constants

RELATION_LINES = ["has_car(e_0,c1).", "has_car(e_1,c2).", "short(c1).", "% has_car(e_2,c3)."]


@pytest.mark.parametrize("relation,constants", [
    ({"has_car": [1], "short": [0]}, ["c1", "c2"]),
    ({"has_car": [1, 0]}, ["c1", "e_0", "c2", "e_1"]),
    ({"has_car": [-1]}, ["c1", "c2"]),
    ({"other": [0]}, []),
])
def test_read_constants_bk(tmp_path, relation, constants):
    assert M.read_constants_bk(RELATION_LINES, [], relation) == constants
    path = write(tmp_path / "BK.pl", "\n".join(RELATION_LINES))
    given = ["c2"]
    assert M.read_constants_bk(path, given, relation) is given
    assert given == ["c2"] + [c for c in constants if c != "c2"]


def test_read_constants_bk_errors(tmp_path):
    given = []
    with pytest.raises(IndexError):
        M.read_constants_bk(["short(c1).", "has_car(e_0,c1)."], given, {"short": [0], "has_car": [5]})
    assert given == ["c1"]
    with pytest.raises(FileNotFoundError):
        M.read_constants_bk(str(tmp_path / "missing"), given, {})
    with pytest.raises(TypeError):
        M.read_constants_bk(0, given, {})
    assert given == ["c1"]


def test_read_constants_bk_default_list_is_shared(cwd):
    write("BK.pl", "short(zz_shared).\n")
    first = M.read_constants_bk()
    assert first is M.read_constants_bk.__defaults__[1]
    second = M.read_constants_bk(relation={"short": [0]})
    assert second is first and first.count("zz_shared") == 1


# ---------------------------------------------------------------- split

TEN = {f"e{k}": [f"l{k}"] for k in range(10)}
KEYS = list(TEN)


@pytest.mark.parametrize("test_size,training", [
    (0.25, 7), (0.8, 1), (0.9, 0), (1, 0), (1.0, 0), (0, 10), (-0.5, 10), (3, 7), (12, 0),
])
def test_split_sizes(test_size, training):
    train, test = M.R4PQW0Y(TEN, False, test_size)
    assert list(train) == KEYS[:training] and list(test) == KEYS[training:]
    assert all(train[k] is TEN[k] for k in train) and all(test[k] is TEN[k] for k in test)
    assert list(TEN) == KEYS


@pytest.mark.parametrize("test_size,error", [
    (2.5, TypeError), (2.0, TypeError), ("x", TypeError), (float("nan"), ValueError),
    (float("-inf"), OverflowError)])
def test_split_size_errors(test_size, error):
    with pytest.raises(error):
        M.R4PQW0Y(TEN, False, test_size)


def test_split_shuffles_with_the_process_generator():
    random.seed(7)
    keys = list(KEYS)
    random.shuffle(keys)
    second = list(KEYS)
    random.shuffle(second)
    random.seed(7)
    a, b, c, d = M.marvok_train_test_split(0.3, "yes", TEN, dict(TEN))
    assert list(a) + list(b) == keys and list(c) + list(d) == second
    assert len(a) == 7
    random.seed(3)
    state = random.getstate()
    assert M.marvok_train_test_split(0.25, True, {}, "") == ({}, {}, {}, {})
    assert random.getstate() == state
    train, test = M.R4PQW0Y(TEN)
    assert len(train) == 7 and len(test) == 3 and sorted(list(train) + list(test)) == sorted(KEYS)


def test_split_from_files(tmp_path):
    path = store(tmp_path / "t", TEN)
    train, test = M.marvok_train_test_split(positive_file_dictionary=path,
                                            negative_file_dictionary=None)[:2]
    assert list(train) == KEYS[:7] and list(test) == KEYS[7:]
    with pytest.raises(EOFError):
        M.R4PQW0Y(write(tmp_path / "empty", ""), False, 0.25)
    with pytest.raises(FileNotFoundError):
        M.marvok_train_test_split()
    with pytest.raises(AttributeError):
        M.R4PQW0Y(["e0"], False, 0.25)


# ---------------------------------------------------------------- folds

def test_folds_partition_like_array_split():
    fold, table = M.marvok_folds_generation(TEN, 3, False)
    assert table is TEN
    assert [list(fold[i]) for i in range(3)] == [KEYS[:4], KEYS[4:7], KEYS[7:]]
    key = next(iter(fold[0]))
    assert type(key) is np.str_ and TEN[key] is fold[0][key] and fold[0]["e0"] is TEN["e0"]
    three = {k: TEN[k] for k in KEYS[:3]}
    fold, _ = M.marvok_folds_generation(three, 5, False)
    assert list(fold) == [0, 1, 2, 3, 4] and fold[3] == fold[4] == {}
    assert M.marvok_folds_generation({}, 2, False)[0] == {0: {}, 1: {}}
    assert list(M.marvok_folds_generation(TEN, 1, False)[0][0]) == KEYS
    with pytest.raises(ValueError):
        M.marvok_folds_generation(TEN, 0, False)


@pytest.mark.parametrize("shuffle,shuffled", [(True, True), (1, True), (1.0, True), (2, False), ("yes", False)])
def test_folds_shuffle_by_equality_with_true(shuffle, shuffled):
    random.seed(11)
    keys = list(KEYS)
    random.shuffle(keys)
    random.seed(11)
    fold, _ = M.marvok_folds_generation(TEN, 2, shuffle)
    assert list(fold[0]) + list(fold[1]) == (keys if shuffled else KEYS)


def test_marvok_folds_record(tmp_path):
    path = store(tmp_path / "t", TEN)
    record = M.marvok_folds(2, False, TEN, None)
    assert isinstance(record, M.MarvokFold)
    assert record.pos_dict is TEN and record.neg_fold == {} and record.neg_dict == {}
    record = M.marvok_folds(positive_file_dictionary=path, negative_file_dictionary=path)
    assert record.pos_dict == TEN and list(record.neg_fold[1]) == KEYS[5:]
    with pytest.raises(TypeError):
        M.marvok_folds(2, False, collections.OrderedDict(TEN), None)
    with pytest.raises(AttributeError):
        M.marvok_folds(2, False, write(tmp_path / "empty", ""), None)


def test_select_keys():
    assert M.E1ATEDE({"a": 1, "b": 2, "c": 3}, ["c", "x", "a", "c"]) == {"c": 3, "a": 1}
    assert list(M.E1ATEDE({"a": 1, "b": 2, "c": 3}, ["c", "x", "a", "c"])) == ["c", "a"]


# ---------------------------------------------------------------- bytes that do not decode

LATIN = "p(a).\np(b).\r\np(caf\u00e9).\n".encode("latin-1")  # line 3 does not decode
READERS = {
    "read_example": lambda name: M.read_example(name),
    "read_constants_bk": lambda name: M.read_constants_bk(name, [], {"p": [0]}),
    "read_constants_meta_info": lambda name: M.read_constants_meta_info(name),
    "background": lambda name: M.bottom_clause_generation(
        file=name, positive_example=["p(a)."], negative_example=[], container="memory",
        tqdm_disable=True),
    "examples": lambda name: M.bottom_clause_generation(
        file=["p(a)."], positive_example=name, negative_example=[], container="memory",
        tqdm_disable=True),
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("data,line,start", [
    (LATIN, 3, LATIN.index(b"\xe9")),
    (b"p(a).\n" * 3000 + b"p(\xff).\n", 3001, 18002),  # past the first block decoded
    ("p(a).\n".encode("utf-16"), 1, 0),
], ids=["latin-1", "past-the-first-chunk", "utf-16"])
def test_bytes_that_do_not_decode_name_the_file_and_line(cwd, reader, data, line, start):
    (cwd / "sub").mkdir()
    (cwd / "sub" / "in.pl").write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        READERS[reader](os.path.join("sub", "in.pl"))
    assert str(caught.value).endswith("(file %r, line %d)" % (os.path.join("sub", "in.pl"), line))
    assert (caught.value.object, caught.value.start) == (data, start)
