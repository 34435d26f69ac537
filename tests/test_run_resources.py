"""How whole runs use the interpreter's resources: the garbage collector's
setting, the clock and the worker threads (results identical for any
number of threads)."""
import gc
import os
import random
import shutil
import time

import pytest

import Marvok

DATA = os.path.join(os.path.dirname(__file__), "..", "data")


@pytest.fixture
def family(tmp_path, monkeypatch):
    for name in ("BK.pl", "pos_example.f", "neg_example.n"):
        shutil.copy(os.path.join(DATA, "family", name), tmp_path)
    monkeypatch.chdir(tmp_path)
    return Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)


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
