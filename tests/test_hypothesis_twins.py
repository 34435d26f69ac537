"""Plain-Python twins of Marvok's hypothesis-space construction, written
step by step, on top of the plain-Python text model of
reference_logic (they call nothing of the module). The engine is compared
against them on generated tables; the benchmark times them too.

This file holds no tests of its own."""
import itertools
import random

import numpy as np
from more_itertools import locate
from tqdm import tqdm

from reference_logic import RefClause as Clause
from reference_logic import RefMeta as Meta
from reference_logic import (ref_canonical, ref_head_template, ref_kind, ref_linked, ref_literal,
                             ref_match, ref_name, ref_rule)


def ref_MCBQIO7(BC):
    BC.sort()
    return [next(g) for _, g in itertools.groupby(BC, key=lambda x: x.split("(")[0])]


def ref_LDLCI4T(pos_file_dic, neg_file_dic, size_positive_example, size_negative_example, key_size):
    table = {}
    n = key_size if key_size else int(size_positive_example * 0.1)
    if n <= 1:
        n = 1
    keys = sorted(pos_file_dic.keys())
    for key in random.sample(keys, n):
        for lit in ref_MCBQIO7(pos_file_dic[key]):
            c = Clause(lit)
            if c.predicate not in table:
                table[c.predicate] = len(c.args())
    return table


def ref_CRFJZ0D(positive_file_dictionary, length_positive_examples, constant_set, key_size, set_chain):
    relation = []
    random.seed(length_positive_examples)
    n = key_size if key_size else int(length_positive_examples * 0.1)
    if n == 0:
        n = 1
    drawn = random.sample(sorted(positive_file_dictionary.keys()), n)
    head = Clause(ref_head_template(drawn[0], constant_set))
    h, head_args = head.predicate, head.args()

    def linking(lit):
        vs = [t for t in np.setdiff1d(Clause(lit).args(), constant_set) if ref_kind(t) == "variable"]
        if set_chain:
            vs = [t for t in np.setdiff1d(vs, head_args) if ref_kind(t) == "variable"]
        return set(vs)

    for key in drawn:
        bc = positive_file_dictionary[key]
        for j in bc:
            pair = [h, Clause(j).predicate]
            if pair not in relation and set(head_args) & set(Clause(j).args()):
                relation.append(pair)
        for a, b in itertools.combinations(bc, 2):
            pair = [Clause(a).predicate, Clause(b).predicate]
            if pair not in relation and linking(a) & linking(b):
                relation.append(pair)
    return relation


def ref_H93SMQK(list_1):
    out, seen = [], []
    for lit in list_1:
        p = Clause(lit).predicate
        if p not in seen:
            out.append(lit)
            seen.append(p)
    return out


def ref_SSWHT1O(BC, h, constant, max_literals, exact_literals, track):
    head_args = Clause(h).args()
    head = ref_literal("A", head_args)
    result = []
    lengths = [max_literals] if exact_literals else range(1, max_literals + 1)
    for length in lengths:
        for subset in itertools.combinations(BC, length):
            key = tuple(sorted(Clause(x).predicate for x in subset))
            if key in track:
                continue
            if not ref_linked(h, list(subset), constant):
                continue
            counter = len(head_args)
            body = []
            for k, lit in enumerate(subset):
                names = []
                for _ in Clause(lit).args():
                    names.append(ref_name(counter))
                    counter += 1
                body.append(ref_literal(ref_name(k + 1), names))
            shape = ref_rule(head, body)
            track[key] = ""
            if shape not in result:
                result.append(shape)
    return result, track


def ref_GNW45FQ(dict_1, constant, max_literals, exact_literals, key_size):
    tenth = int(len(dict_1) * 0.1)
    track = {}
    population = sorted(dict_1.keys())
    n = key_size if key_size else (tenth if tenth != 0 else 1)
    drawn = random.sample(population, n)
    h = ref_head_template(drawn[0], constant)
    lists = []
    for e in drawn:
        bc = dict_1[e]
        if len(bc) > 50:
            bc = ref_H93SMQK(bc)
        shapes, track = ref_SSWHT1O(bc, h, constant, max_literals, exact_literals, track)
        lists.append(shapes)
    # The shapes in the order they were first made.
    return list(dict.fromkeys(itertools.chain(*lists)))


def ref_EUSOTFW(hd, rule, dict_1, relation, distinct):
    theory, track = [], {}
    h = Clause(hd).predicate
    for meta in rule:
        meta = meta.replace(" ", "")
        body = Meta(meta).get_body_clauses()
        n = len(body)
        positions = []
        for k, lit in enumerate(body):
            c = len(Clause(lit).args())
            names = [p for p in dict_1 if dict_1[p] == c]
            if k == 0:
                names = [p for p in names
                         if [h, Clause(p).predicate] in relation or [Clause(p).predicate, h] in relation]
            positions.append(names)
        orderings = list(itertools.product(*positions))
        if distinct == True:  # noqa: E712 (the comparison is the point)
            different = []
            for p in positions:
                if p not in different:
                    different.append(p)
            if len(different) == 1:
                orderings = list(itertools.combinations(different[0], n))
        for o in orderings:
            if distinct and len(set(o)) < n:
                continue
            key = tuple(sorted(Clause(p).predicate for p in o))
            if key in track:
                continue
            if any(not ([o[i], o[i + 1]] in relation or [o[i + 1], o[i]] in relation) for i in range(n - 1)):
                continue
            lits = [ref_literal(o[k], Clause(body[k]).args()) for k in range(n)]
            text = ref_rule(hd, lits)
            track[key] = ""
            if text not in theory:
                theory.append(text)
    return theory


def ref_RCCQ8G2(list_1, constant_1):
    result, WATCH = [], []
    for k, position in enumerate(list_1):
        kept, watch = [], []
        for i in position:
            if not kept:
                kept.append(i)
                continue
            for j in kept:
                s = ref_match(j, i)
                if s and s != "false":
                    watch.extend(s)
                    break
            else:
                kept.append(i)
        if k == 0:
            result.append(kept)
        else:
            rebuilt = []
            for lit in kept:
                new = []
                for a in Clause(lit).args():
                    if ref_kind(a) != "variable" or any(a in e for e in WATCH):
                        new.append(a)
                        continue
                    values = [list(e.keys())[0] for e in WATCH if list(e.values())[0] == a]
                    new.append(values[0] if values else a)
                if new:
                    rebuilt.append(ref_literal(Clause(lit).predicate, new))
            if rebuilt:
                result.append(rebuilt)
        for e in watch:
            if e not in WATCH:
                WATCH.append(e)
    return result


def ref_RPCCZWV(H):
    out = []
    for rule in H:
        m = Meta(rule)
        head, body = m.head, m.get_body_clauses()
        args = [Clause(lit).args() for lit in body]
        sorted_args = sorted(args, key=lambda a: a[0])
        sorted_body = [body[args.index(a)] for a in sorted_args]
        temp_1 = sorted_body[0]
        t_args, h_args = Clause(temp_1).args(), Clause(head).args()
        if t_args == h_args or set(t_args) == set(h_args):
            out.append(ref_rule(head, [temp_1]))
            continue
        stop_var = h_args[-1]
        new_lit = [temp_1]
        dict_1 = {lit: lit for lit in sorted_body[1:]}
        start_var = t_args[-1]
        count, len_dic, item, flag = 1, len(dict_1), 1, 0
        while item == 1 and count < len_dic + 3:
            for lit in list(dict_1.keys()):
                if Clause(lit).args()[0] == start_var:
                    new_lit.append(lit)
                    del dict_1[lit]
                    start_var = Clause(lit).args()[-1]
                    if start_var == stop_var:
                        flag, item = 1, 0
                    else:
                        count += 1
                else:
                    count += 1
            count += 1
        if flag == 1:
            out.append(ref_rule(head, new_lit))
    return out


def ref_MT9GU2B(BC, bc_count):
    return random.sample(BC, bc_count)


def ref_C33Y4E4(BK, head, BT, head_dic, hypo_set_dic, rule_set_dic, constant, optimize, verbose,
                reduce_bc, bc_count, rule_noise_check):
    hypotheses = []
    for e in tqdm(list(BK.keys()), disable=verbose):
        if e in hypo_set_dic:
            hypotheses.append(hypo_set_dic[e])
            continue
        entry = []
        bc = ref_MT9GU2B(BK[e], bc_count) if reduce_bc else BK[e]
        for rule in BT:
            body = Meta(rule).get_body_clauses()
            len_cl = len(body)
            preds = [Clause(x).predicate for x in body]
            list_set = []
            for p in preds:
                lits = [x for x in bc if Clause(x).predicate == p]
                if not lits:
                    break
                list_set.append(lits)
            if len(list_set) < len_cl:
                continue
            if len(set(preds)) < len_cl:
                for p in dict.fromkeys(preds):
                    m = preds.count(p)
                    parts = np.array_split(list_set[preds.index(p)], m)
                    for j, loc in enumerate(locate(preds, lambda x: x == p)):
                        list_set[loc] = [str(x) for x in parts[j]]
            if not all(list_set):
                continue
            if optimize:
                list_set = ref_RCCQ8G2(list_set, constant)
            kept = [t for t in itertools.product(*list_set) if ref_linked(head, list(t), constant)]
            for t in kept:
                per_1 = tuple(sorted(t))
                if per_1 in rule_set_dic:
                    r = rule_set_dic[per_1]
                else:
                    r = ref_canonical([[head] + list(t)])
                    rule_set_dic[per_1] = r
                if r == []:
                    continue
                cl_len = [x for x in Meta(r).get_body_clauses()
                          if len(Clause(x).args()) == len(set(Clause(x).args()))]
                if len(set(cl_len)) != len_cl:
                    continue
                if rule_noise_check:
                    ordered = ref_RPCCZWV([r])
                    if not ordered:
                        continue
                    r = ordered[0]
                if r not in entry:
                    entry.append(r)
        hypo_set_dic[e] = entry
        hypotheses.append(entry)
    return hypotheses, hypo_set_dic, rule_set_dic


# ---------------------------------------------------------------- generated tables

def example_table(rng, examples, lo, hi, predicates=("p", "q", "r", "s", "t", "u"), arity=(1, 2, 2, 3),
                  terms=6, constants=("c1", "c2"), start=0):
    """Bottom clauses as the bottom-clause builder names them: terms by their
    index in the example's term list (A, B, ...), a few constants kept."""
    table = {}
    for i in range(start, start + examples):
        size = rng.randint(lo, hi)
        seen = dict()
        while len(seen) < size:
            p = rng.choice(predicates)
            n = rng.choice(arity)
            args = []
            for _ in range(n):
                if constants and rng.random() < 0.1:
                    args.append(rng.choice(constants))
                else:
                    args.append(ref_name(rng.randrange(terms)))
            seen[ref_literal(p, args)] = None
        table[f"target(e{i},x{i % 3})."] = list(seen)
    return table
