"""Plain-Python twins of Marvok's predicate invention, step by step, on the
plain-Python text model of reference_logic. Tests compare the module
against them on generated theories; the benchmark times them.

Three choices of the module are written out here: a theory that already names a predicate like an invented one is returned
unchanged; body literals are matched to "p_" definitions by whole predicate
names; and the fold applies only when the rewritten bodies are exactly
every sequence of two or more invented predicates.

This file holds no tests of its own."""
import itertools
import re

from reference_logic import RefClause, RefMeta, ref_canonical, ref_literal, ref_rule

INVENTED = re.compile(r"(pi|p)_[0-9]+")


def ref_eakww64(H, length):
    if len(H) <= length:
        return H
    return (H[0], ref_eakww64(H[1:], length))


def _record(dic, rule):
    m = RefMeta(rule)
    dic[m.head] = tuple(m.get_body_clauses())


def ref_psuqza8(H, meta, count, dic, r):
    rule_1, rule_2 = H[0], H[1]
    pi = "pi_" + str(len(dic) if count == 0 else len(dic) + 1)
    new = ref_literal(pi, RefClause(rule_2[0]).args())
    H1 = ref_rule(RefMeta(meta).head, [rule_1, new])
    if type(rule_2) is list:
        H2 = ref_canonical([[new] + rule_2])
        set_body_1 = tuple(RefMeta(H2).get_body_clauses())
        res = [p for p in itertools.permutations(set_body_1) if p in dic.values()]
        if res:
            K = next(k for k, v in dic.items() if v == res[0])
            H1 = ref_rule(RefMeta(meta).head, [rule_1, K])
            H2 = ref_canonical([[K] + rule_2])
        else:
            dic[new] = set_body_1
        if H1 not in r:
            r.append(H1)
        if H2 not in r:
            r.append(H2)
        return H1, H2
    if count == 0:
        if H1 not in r:
            r.append(H1)
    else:
        m = RefMeta(H1)
        H_1 = ref_canonical([[m.head] + m.get_body_clauses()])
        if H_1 not in r:
            r.append(H_1)
        _record(dic, H_1)
    X, Y = ref_psuqza8(list(rule_2), new, 1, dic, r)
    _record(dic, X)
    _record(dic, Y)
    return X, Y


def _uses_invented_names(H):
    for rule in H:
        m = RefMeta(rule)
        for literal in [m.head] + m.get_body_clauses():
            if INVENTED.fullmatch(RefClause(literal).predicate):
                return True
    return False


def ref_v2ait1w(H, max_length=2, notice=print):
    if _uses_invented_names(H):
        return H
    # Phase 1: split the long rules.
    rule_changed, dic_1 = [], {}
    for i in H:
        h = RefMeta(i).get_body_clauses()
        if len(h) > max_length:
            c = ref_eakww64(h, max_length)
            ref_psuqza8(c, i, 0, dic_1, rule_changed)
        elif i not in rule_changed:
            rule_changed.append(i)
    # Phase 2: count the body literals.
    dict_literals = {}
    for rule in rule_changed:
        for literal in RefMeta(rule).get_body_clauses():
            dict_literals[literal] = dict_literals.get(literal, 0) + 1
    # Phase 3: invent "p_" predicates.
    dic_2 = {}
    for k, v in dict_literals.items():
        if not v > 1:
            continue
        if not all(a.isupper() for a in RefClause(k).args()):
            continue
        key_1 = "p_" + str(len(dic_2))
        head = ref_literal(key_1, RefClause(k).args())
        H1 = ref_canonical([[head, k]])
        head_1, body_1 = RefMeta(H1).head, RefMeta(H1).get_body_clauses()
        res = [p for p in itertools.permutations(body_1) if p in dic_2.values()]
        if not res:
            dic_2[head_1] = tuple(body_1)
    if not dic_2:
        return rule_changed
    # Phase 4: rewrite the input rules.
    new_rules, check_1 = [], []
    for i in H:
        head, body = RefMeta(i).head, RefMeta(i).get_body_clauses()
        args = [a for j in body for a in RefClause(j).args()]
        further_check, new_body = [], []
        if all(a.isupper() for a in args):
            for k in body:
                predicate = RefClause(k).predicate
                pred_inv = [key for key, value in dic_2.items()
                            if RefClause(value[0]).predicate == predicate]
                if pred_inv:
                    name = RefClause(pred_inv[0]).predicate
                    further_check.append(name)
                    new_body.append(ref_literal(name, RefClause(k).args()))
                else:
                    new_body.append(k)
                    further_check.append(predicate)
        else:
            notice("Need to do, Sorry!")
        check_1.append(tuple(further_check))
        new_rules.append(ref_rule(head, new_body))
    # Phase 5: fold, or give the input back.
    n = len(dic_2)
    set_1 = [RefClause(k).predicate for k in dic_2]
    product = set(itertools.product(set_1, repeat=n)) if n <= 4 else None
    if n >= 2 and 2 ** n == len(new_rules) and set(check_1) == product:
        head = RefMeta(new_rules[0]).head
        body = RefMeta(new_rules[0]).get_body_clauses()
        body_1 = body[0]
        P = RefClause(body_1).predicate
        body_2 = ref_literal(P, RefClause(body[1]).args())
        new_rules = [ref_rule(head, [body_1, body_2])]
        for key, value in dic_2.items():
            new_rules.append(ref_rule(ref_literal(P, RefClause(key).args()), value))
    else:
        for key, value in dic_2.items():
            new_rules.append(ref_canonical([[key, value[0]]]))
    return H if len(H) < len(new_rules) else new_rules
