"""How whole runs use the interpreter's resources: the garbage collector's
setting, the clock and the worker threads (results identical for any
number of threads)."""
import gc
import os
import random
import time

import pytest

import Marvok



class Interrupting(list):
    """A ConstantList whose membership test is interrupted by Ctrl-C."""

    def __contains__(self, item):
        raise KeyboardInterrupt


def bind(pos, constants=()):
    return Marvok.C33Y4E4(pos, "grandparent(A,B)", ["grandparent(A,B):-parent(A,C)&parent(C,B)"],
                          {}, {}, {}, list(constants) if type(constants) is tuple else constants,
                          False, True, False, 20, False)


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("call", [
    lambda pos, neg: bind(pos),
    lambda pos, neg: bind(pos, Interrupting()),
    lambda pos, neg: bind({"p(a).": ["q(A,[[x]])"]}),
    lambda pos, neg: Marvok.marvok_learn(pos, neg, verbose=True),
    lambda pos, neg: Marvok.marvok_learn(pos, neg, constant_set=Interrupting(), verbose=True),
    lambda pos, neg: Marvok.bottom_clause_generation(container="memory", tqdm_disable=True,
                                                     constant_set=Interrupting()),
    lambda pos, neg: Marvok.J1VBG9R([["r"], ["r", "s"]], 1),
])
def test_the_collector_setting_comes_back_on_every_path(family, enabled, call):
    pos, neg = family
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            call(pos, neg)
        except (KeyboardInterrupt, ValueError):
            pass
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


def test_learning_time_is_the_interpreters_difference_of_two_readings(family, monkeypatch):
    pos, neg = family
    readings = iter([100, 250])
    monkeypatch.setattr(time, "time", lambda: next(readings))
    random.seed(1)
    result = Marvok.marvok_learn(pos, neg, verbose=True)
    assert result.time_learn == 150 and type(result.time_learn) is int


# The whole road in a fresh interpreter; it prints one line per result.
ROAD = r'''
import contextlib, hashlib, io, os, pickle, random, sys
import Marvok

rng = random.Random(5)
people = ["p%d" % i for i in range(36)] + ["\u00e9%d" % i for i in range(4)]  # some not ASCII
facts = []
for name in ("knows", "likes", "owes"):
    for _ in range(70):
        a, b = rng.sample(people, 2)
        facts.append("%s(%s,%s)." % (name, a, b))
for p in people[:20]:
    facts.append("rich(%s)." % p)
pairs = [tuple(rng.sample(people, 2)) for _ in range(240)]
pos = ["target(%s,%s)." % p for p in pairs[:120]]
neg = ["target(%s,%s)." % p for p in pairs[120:]]
with open("BK.pl", "w") as f:
    f.write("\n".join(facts) + "\n")

def show(label, value):
    print(label, repr(value))

def digest(data):
    return hashlib.sha256(data).hexdigest()

out = io.StringIO()
with contextlib.redirect_stdout(out):
    tables = Marvok.bottom_clause_generation("BK.pl", "memory", pos, neg, tqdm_disable=True)
    Marvok.bottom_clause_generation("BK.pl", "dict", pos, neg, tqdm_disable=True)
show("tables", digest(pickle.dumps(tables)))
show("files", [digest(open(n, "rb").read())
               for n in ("positive_bottom_clause", "negative_bottom_clause")])
P, N = tables
for options in ({}, {"pi": True}, {"rule_noise_check": True}, {"max_neg": 3},
                {"reduce_bc": True, "bc_count": 2}):
    random.seed(0)
    try:
        with contextlib.redirect_stdout(out):
            r = Marvok.marvok_learn(P, N, max_literals=3, **options)
        show("learn", (options, r.hypothesis, r.accuracy, r.precision, r.fscore))
    except ValueError as e:
        show("learn", (options, str(e)))
    random.seed(0)
    folds = Marvok.marvok_folds(3, True, P, N)
    try:
        with contextlib.redirect_stdout(out):
            r = Marvok.marvok_cross_validation(folds, k_fold=3, max_literals=3, **options)
        show("cv", (options, r.hypothesis, r.accuracy, r.sensitivity, r.fscore))
    except ValueError as e:
        show("cv", (options, str(e)))

# A direct binding call with the caller's caches, twice over the same maps.
random.seed(0)
head = Marvok.Z4AR5FE(next(iter(P)), [])
arity = Marvok.LDLCI4T(P, N, len(P), len(P), [])
relation = Marvok.CRFJZ0D(P, len(P), [], [], False)
theory = Marvok.EUSOTFW(head, Marvok.GNW45FQ(P, [], 3, False, []), arity, relation, False)
hypo, rules = {}, {}
seen = {}
def ids(objs):
    return [seen.setdefault(id(o), len(seen)) for o in objs]
for table, noise in ((P, True), (N, True)):
    lists, hypo, rules = Marvok.C33Y4E4(table, head, theory, arity, hypo, rules, [], False,
                                        True, False, 20, noise)
    show("bound", lists)
    show("identity", ids(lists) + [ids(l) for l in lists])
show("hypo", list(hypo.items()))
show("rules", list(rules.items()))
show("rule identity", ids(rules.values()) + [ids(k) for k in rules])
random.seed(1)
lists = Marvok.C33Y4E4(P, head, theory, arity, {}, {}, [], False, True, True, 3, False)[0]
show("reduced", lists)
# An example that raises in the middle: the examples before it are bound,
# and the draws of those after it are not made.
broken = dict(P)
key = list(P)[len(P) // 2]
broken[key] = ["knows(A,[[x]])"] * 30
random.seed(2)
hypo, rules = {}, {}
try:
    Marvok.C33Y4E4(broken, head, theory, arity, hypo, rules, [], False, True, True, 2, False)
except ValueError as e:
    show("error", str(e))
show("before the error", (list(hypo.items()), list(rules.items())))
show("random", digest(pickle.dumps(random.getstate())))
show("stdout", digest(out.getvalue().encode()))
'''


def start_road(tmp_path, threads):
    """The road in a new interpreter with MARVOK_THREADS set, started."""
    import subprocess
    import sys
    folder = tmp_path / str(threads)
    folder.mkdir()
    env = dict(os.environ, MARVOK_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", ROAD], cwd=folder, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_every_result_is_the_same_on_one_thread_and_on_four(tmp_path):
    runs = [start_road(tmp_path, threads) for threads in (1, 4)]
    (one, err_one), (four, err_four) = [run.communicate(timeout=600) for run in runs]
    assert runs[0].returncode == 0, err_one
    assert runs[1].returncode == 0, err_four
    one, four = one.splitlines(), four.splitlines()
    assert len(one) == len(four) > 10
    for a, b in zip(one, four):
        assert a == b
