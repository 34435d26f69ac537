"""Plain-Python twins of Marvok's theory selection and body rewriting, step
by step, on the plain-Python text model of
reference_logic. Only predicate invention, which selection hands the rules
to, is the module's own (V2AIT1W)."""
import numpy as np

import Marvok as M
from reference_logic import RefClause, RefMeta, ref_canonical, ref_literal, ref_rule

BANNER = "+----------+ Hypothesis +----------+"


def ref_j1vbg9r(P, min_pos):
    new_list_p = [item for sublist in P for item in sublist]
    positive_counter_dic = {}
    for i, entry in enumerate(P):
        positive_counter_dic[i] = set(entry)
    # The key order is that of first occurrence.
    results_union_pos = list(dict.fromkeys(new_list_p))
    pos_cover = {}
    for rule in results_union_pos:
        list_1 = [i for i, rules in positive_counter_dic.items() if rule in rules]
        if len(list_1) >= min_pos:
            pos_cover[rule] = list_1
    return pos_cover


def ref_yekk20o(dic_p, P, max_neg):
    negative_counter_dic = {}
    for i, entry in enumerate(P):
        negative_counter_dic[i] = set(entry)
    neg_cover = {}
    for rule in list(dic_p.keys()):
        list_1 = [i for i, rules in negative_counter_dic.items() if rule in rules]
        if len(list_1) <= max_neg:
            neg_cover[rule] = list_1
    return neg_cover


def ref_trrzpyk(P, N, p, n, function, verbose, pi, re):
    keys_n = list(N.keys())
    if not keys_n:
        return []
    coverage_1, coverage = [], []
    for k in keys_n:
        coverage_1.append(float(len(P[k])) / (len(P[k]) + len(N[k])))
        coverage.append(len(P[k]) - len(N[k]))
    des_pos = np.argsort(coverage)
    start = keys_n[des_pos[-1]]
    default_hypo = [start]
    default_pos_cover = P[start]
    default_neg_cover = N[start]
    default_acc = (len(P[start]) + (n - len(N[start]))) / (p + n)
    for i in des_pos:
        k = keys_n[i]
        if not coverage_1[i] > 0:
            continue
        if len(np.setdiff1d(P[k], default_pos_cover)) == 0:
            continue
        temp_pos = list(set(default_pos_cover) | set(P[k]))
        tem_neg = list(set(default_neg_cover) | set(N[k]))
        acc = (len(temp_pos) + (n - len(tem_neg))) / (p + n)
        if acc > default_acc:
            default_acc = acc
            default_hypo.append(k)
            default_pos_cover = temp_pos
            default_neg_cover = tem_neg
    if re:
        H = ref_swft5i5(ref_hn5ei85(default_hypo))
    elif pi:
        H = M.V2AIT1W(default_hypo)
    else:
        H = default_hypo
    theory = [h.replace("&", ",") for h in H]
    if not verbose:
        print(BANNER)
        print(theory)
    return theory


def ref_hn5ei85(H):
    result = []
    for rule in H:
        head = RefMeta(rule).head
        body = RefMeta(rule).get_body_clauses()
        args = [RefClause(literal).args() for literal in body]
        sorted_args = sorted(args, key=lambda x: x[0])
        sorted_body = [body[args.index(a)] for a in sorted_args]
        temp_1 = sorted_body[0]
        if RefClause(temp_1).args() == RefClause(head).args():
            result.append(ref_rule(head, [temp_1]))
            continue
        stop_var = RefClause(head).args()[-1]
        new_lit = [temp_1]
        dict_1 = {}
        for literal in sorted_body[1:]:
            dict_1[literal] = literal
        start_var = RefClause(temp_1).args()[-1]
        closed = False
        while not closed:
            appended = False
            for L in list(dict_1.keys()):
                if RefClause(L).args()[0] == start_var:
                    new_lit.append(L)
                    del dict_1[L]
                    start_var = RefClause(L).args()[-1]
                    appended = True
                    if start_var == stop_var:
                        closed = True
            if not appended:
                break
        if closed:
            result.append(ref_rule(head, new_lit))
    return result


def ref_swft5i5(H):
    list_1 = []
    for rule in sorted(H, key=len):
        head = RefMeta(rule).head
        body = RefMeta(rule).get_body_clauses()
        if len(body) <= 1:
            list_1.append(rule)
            continue
        predicates = [RefClause(literal).predicate for literal in body]
        if len(set(predicates)) > 1:
            continue
        var = []
        for literal in body[1:]:
            for a in RefClause(literal).args():
                if a in var:
                    var.remove(a)
                else:
                    var.append(a)
        if not var:  # nothing left to recurse on: not foldable
            continue
        new_predicate = ref_literal(RefClause(head).predicate, var)
        new_rule = ref_canonical([[head, body[0], new_predicate]])
        new_pi_body = ref_literal(predicates[0], RefClause(new_predicate).args())
        new_pi = ref_canonical([[new_predicate, new_pi_body]])
        for clause in (new_rule, new_pi):
            if isinstance(clause, str) and clause not in list_1:
                list_1.append(clause)
    return list_1
