"""A UTF-8 byte-order mark at the start of a file that Marvok reads (as
several editors write it) changes nothing: every reader and the Prolog
evaluation give exactly what they give for the same file without it."""
import random

import pytest

import Marvok as M

MARK = "\ufeff"
FILES = {
    "BK.pl": "parent(ann,bob).\nparent(bob,carl).\nparent(bob,dora).\nparent(eve,fred).\n"
             "parent(fred,gil).\nlikes(ann,tea).\n",
    "pos_example.f": "grandparent(ann,carl).\ngrandparent(ann,dora).\ngrandparent(eve,gil).\n",
    "neg_example.n": "%grandparent(ann,ann).\ngrandparent(ann,bob).\ngrandparent(bob,carl).\n",
    "meta_data.info": "Feature Name : P\t (Encoded) - 3\n\tg0\t[1--4]\n\tg1\t[5--8]\n\tg2\t[9--12]\n"
                      "Feature Name : q\t (Not Encoded) - 2\n\ta\n\tb\n",
}


def learn():
    pos, neg = M.bottom_clause_generation(container="memory", tqdm_disable=True)
    random.seed(0)
    r = M.marvok_learn(pos, neg, verbose=True)
    return pos, neg, r.hypothesis, r.accuracy, r.fscore


ROADS = {
    "read_example": lambda: (M.read_example("pos_example.f"), M.read_example("neg_example.n")),
    "read_constants_bk": lambda: M.read_constants_bk("BK.pl", [], {"parent": [0], "likes": [1]}),
    "read_constants_meta_info": lambda: M.read_constants_meta_info(),
    "print_rules": lambda: M.print_rules(["t(A):-p(A,g1),q(A,a)"]),
    "evaluate": lambda: vars(M.evaluate_theory_prolog(
        ["grandparent(A,B):-parent(A,C),parent(C,B)"], "BK.pl", M.read_example("pos_example.f"),
        M.read_example("neg_example.n"), True)),
    "learning-road": learn,
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_byte_order_mark_changes_nothing(tmp_path, monkeypatch, road):
    results = []
    for marked in (False, True):
        folder = tmp_path / ("marked" if marked else "plain")
        folder.mkdir()
        for name, text in FILES.items():
            (folder / name).write_text((MARK if marked else "") + text, encoding="utf-8")
        monkeypatch.chdir(folder)
        results.append(ROADS[road]())
    assert results[0] == results[1]
