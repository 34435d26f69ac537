"""Plain-Python twins of Marvok's abduction, step by step, on the
plain-Python text model of reference_logic. Tests compare the module
against them on generated examples; the benchmark times them.

Two choices of the module are written out here: each rule is paired with
its own first abducible literal (a rule without one yields nothing), and
an unknown metric raises ValueError before any file is touched. The arguments a pair of conditions shares are listed in
code-point order (any order that is the same for the same arguments gives
the same facts).

This file holds no tests of its own."""
import itertools
from collections import Counter

from reference_invention import RefMeta, ref_rule
from reference_logic import RefClause, ref_head_template, ref_literal, ref_match

METRICS = ("coverage", "predictive_power")
HEADER = "fact \t coverage \n"


def ref_dirnd93(a, b):
    keys_a = [k for m in a for k in m.keys()]
    keys_b = [k for m in b for k in m.keys()]
    for key in sorted(set(keys_a) & set(keys_b)):
        values_a = [v for m in a for k, v in m.items() if k == key]
        values_b = [v for m in b for k, v in m.items() if k == key]
        if values_a != values_b:
            return False
    return True


def ref_z9w64jg(H, abduce):
    H_new, abduce_new = [], []
    for rule in H:
        m = RefMeta(rule)
        new_body = []
        for literal in m.get_body_clauses():
            if RefClause(literal).predicate in abduce:
                abduce_new.append(literal)
            else:
                new_body.append(literal)
        H_new.append(ref_rule(m.head, new_body))
    return H_new, abduce_new


def ref_s10abds(a, dic):
    new_clause = []
    for literal in a:
        c = RefClause(literal.replace(" ", ""))
        new_args = []
        for arg in c.args():
            subn = [v for m in dic for k, v in m.items() if k == arg]
            new_args.append(subn if subn else [arg])
        for combination in itertools.product(*new_args):
            new_clause.append(ref_literal(c.predicate, list(combination)))
    return new_clause


def _restricted(u, common):
    return [{a: m[a]} for a in common for m in u if a in m]


def _abduce_one(example, BK, rule, literal, constant_set):
    head, body = RefMeta(rule).head, RefMeta(rule).get_body_clauses()
    head_1 = ref_head_template(example, constant_set)
    c = ref_match(head, head_1)
    dic = ref_match(head, example)
    if not dic or dic == "false":
        return []
    dict_set, clause_set = [], []
    for condition in body:
        matches, literals = [], []
        for bc_literal in BK:
            u = ref_match(condition, bc_literal)
            if len(u) >= 1 and u != "false" and ref_dirnd93(c, u):
                matches.append(u)
                literals.append(bc_literal)
        if matches:
            dict_set.append(matches)
            clause_set.append(literals)
    if len(clause_set) != len(body):
        return []
    body_clause_args = [RefClause(x).args() for x in body]
    common_1 = []
    for p, q in itertools.combinations(range(len(body)), 2):
        common_element = sorted(set(body_clause_args[p]).intersection(body_clause_args[q]))
        if not common_element:
            continue
        values_of_key_1 = []
        for u in dict_set[p]:
            r = _restricted(u, common_element)
            if r not in values_of_key_1:
                values_of_key_1.append(r)
        values_of_key_2 = [_restricted(u, common_element) for u in dict_set[q]
                           if _restricted(u, common_element) in values_of_key_1]
        if values_of_key_2:
            common_1 = [x for x in common_1 if x in values_of_key_2] + values_of_key_2
    if not common_1:
        return []
    for x in common_1:
        dic.extend(x)
    return ref_s10abds([literal], dic)


def ref_marvok_abduction(Training_pos, abducible, positive_example_list=(), constant_set=(),
                         meta_rule=(), metric="coverage", path="abduced_facts.txt"):
    if metric not in METRICS:
        raise ValueError("metric must be one of %s" % (METRICS,))
    dictionary = Training_pos
    example_ids = positive_example_list if positive_example_list else list(dictionary.keys())
    N = len(example_ids)
    rules = []
    for rule in meta_rule:
        H, removed = ref_z9w64jg([rule], abducible)
        rules.append((H[0], removed[0] if removed else None))
    final = []
    for example in example_ids:
        BK = dictionary[example]
        for rule, literal in rules:
            if literal is not None:
                final += _abduce_one(example, BK, rule, literal, constant_set)
    coverage = Counter(final)
    with open(path, "w") as f:
        f.write(HEADER)
        for fact, count in sorted(coverage.items()):
            if metric == "predictive_power":
                count = int(N * (count - 1) / count)
                coverage[fact] = count
            f.write("%s\t%d\n" % (fact, count))
    return coverage
