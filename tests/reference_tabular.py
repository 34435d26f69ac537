"""Plain-Python twins of Marvok's tabular conversion and rule rendering, step
by step (with the checks that keep every fact and every line whole). They use pandas, NumPy and the logic twins of
reference_logic.py, never the module; tests run both on generated tables and
compare the files and results byte for byte."""
import collections
import math
import os
import re

import numpy as np

from reference_logic import RefClause, ref_kind

LINE_BREAKS = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
UNSAFE_IN_VALUE = ",()'\"%&"


def _line_ok(text):
    return "\t" not in text and not any(c in text for c in LINE_BREAKS)


def _value_ok(text):
    return text != "" and _line_ok(text) and not any(c in text for c in UNSAFE_IN_VALUE)


def ref_predicate(column_name):
    return column_name.replace("(", "").replace(")", "")


def ref_fact_form(text):
    return text.replace(" ", "_").lower()


def _check_column_name(name):
    if not isinstance(name, str):
        raise TypeError('can only concatenate str (not "%s") to str' % type(name).__name__)
    if not _line_ok(name) or not _value_ok(ref_predicate(name)):
        raise ValueError("column name %r cannot name facts" % (name,))


def _check_values(list_temp, column_name):
    for r, v in enumerate(list_temp):
        if not _value_ok(str(v)):
            raise ValueError("column %r, row %d" % (column_name, r))


def ref_W9E2CED(list_temp, column_name, file_object):
    _check_column_name(column_name)
    _check_values(list_temp, column_name)
    distinct = list(set(list_temp))
    file_object.write("Feature Name : " + column_name + "\t (Not Encoded) - " + str(len(distinct)) + "\n")
    for v in distinct:
        file_object.write("\t" + str(v) + "\n")
    predicate = ref_predicate(column_name)
    return ["%s(e_%d,%s)." % (predicate, r, str(v)) for r, v in enumerate(list_temp)]


def _count(n, column_name):
    if isinstance(n, bool) or not isinstance(n, (int, float, np.integer, np.floating)):
        raise TypeError("group count of %r" % column_name)
    if isinstance(n, (float, np.floating)):
        if not (n >= 1 and math.isfinite(n) and float(n).is_integer()):
            raise ValueError("group count of %r" % column_name)
        return int(n)
    if n < 1:
        raise ValueError("group count of %r" % column_name)
    return int(n)


def ref_IVL7O4I(list_temp, column_name, file_object, conditions, default_div):
    _check_column_name(column_name)
    if default_div == 1:
        return ref_W9E2CED(list_temp, column_name, file_object)
    if column_name in conditions.keys():
        if conditions[column_name] == 1:
            return ref_W9E2CED(list_temp, column_name, file_object)
        n = conditions[column_name]
    else:
        n = default_div
    distinct = list(np.unique(np.array(list_temp)))
    if len(distinct) == 2:
        return ref_W9E2CED(list_temp, column_name, file_object)
    n = _count(n, column_name)
    if len(distinct) < n:
        return ref_W9E2CED(list_temp, column_name, file_object)
    if any(v != v for v in distinct):
        raise ValueError("column %r holds NaN" % column_name)
    runs = np.array_split(distinct, n)
    ranges = [(run[0], run[-1]) for run in runs]
    file_object.write("Feature Name : " + column_name + "\t (Encoded) - " + str(n) + "\n")
    for k, (low, high) in enumerate(ranges):
        file_object.write("\tg%d\t[%s--%s]\n" % (k, str(low), str(high)))
    predicate = ref_predicate(column_name)
    facts = []
    for r, v in enumerate(list_temp):
        k = next(k for k, (low, high) in enumerate(ranges) if low <= v <= high)
        facts.append("%s(e_%d,g%d)." % (predicate, r, k))
    return facts


def ref_prepare_logic_rules(data, column_list, file_name="BK.pl", meta_information="meta_data.info",
                            default_div=3, conditions={}):
    if os.path.realpath(file_name) == os.path.realpath(meta_information):
        raise ValueError("file_name and meta_information name the same file")
    dtypes = data.dtypes.to_dict()
    columns = list(column_list)
    predicates = {}
    for col in columns:
        _check_column_name(col)
        key = ref_fact_form(ref_predicate(col))
        if predicates.setdefault(key, col) != col:
            raise ValueError("two columns give the predicate %r" % key)
        dtypes[col]
    # Everything is built first, so a failure leaves both files as they were.
    import io
    meta = io.StringIO()
    lines = []
    for col in columns:
        numeric = dtypes[col] == "float64" or dtypes[col] == "int64"
        values = data[col].to_list()
        if numeric:
            strings = ref_IVL7O4I(values, col, meta, conditions, default_div)
        else:
            strings = ref_W9E2CED(values, col, meta)
        lines += [ref_fact_form(s) + "\n" for s in strings]
    with open(file_name, "w") as f:
        f.write("".join(lines))
    with open(meta_information, "w") as f:
        f.write(meta.getvalue())


def ref_prepare_examples(data, target_column, example_label="target", meta_information="meta_data.info",
                         positive_example="pos_example.f", negative_example="neg_example.n"):
    values = data[target_column].to_list()
    for name in (target_column, example_label, positive_example, negative_example):
        if not isinstance(name, str):
            raise TypeError('can only concatenate str (not "%s") to str' % type(name).__name__)
        if not _line_ok(name):
            raise ValueError("%r cannot stand in one line" % (name,))
    for v in values:
        if v != v:
            raise ValueError("target column %r holds NaN" % target_column)
    classes = sorted(collections.Counter(values).keys())
    for c in classes:
        if not _line_ok(str(c)):
            raise ValueError("class %r" % (c,))
    file_names = []
    for p in range(len(classes)):
        file_names.append(positive_example if p == 0 else negative_example if p == 1
                          else "neg_example_" + str(p) + ".n")
    files = list(file_names)
    if len(classes) == 1:
        files.append(negative_example)
    for f in files:
        if os.path.realpath(f) == os.path.realpath(meta_information):
            raise ValueError("an example file is the MetaInformationFile")
    contents = {}
    for f in files:
        contents.setdefault(os.path.realpath(f), [])
    for k, v in enumerate(values):
        p = classes.index(v)
        contents[os.path.realpath(file_names[p])].append(example_label + "(e_" + str(k) + ").\n")
    for path, lines in contents.items():
        with open(path, "w") as out:
            out.write("".join(lines))
    with open(meta_information, "a") as meta:
        meta.write(target_column + "\n")
        for p, c in enumerate(classes):
            meta.write("\t" + str(c) + "\t" + file_names[p] + "\n")
    return file_names


def _feature_blocks(lines):
    """(kind, name, count, index) of each feature line; the item lines that a
    feature line announces are never read as feature lines."""
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("Feature Name : "):
            rest = line[len("Feature Name : "):].rstrip("\n")
            name, tab, marker = rest.rpartition("\t")
            if not tab:
                name, marker = rest, ""
            kind = "not" if "(Not Encoded)" in marker else "enc" if "(Encoded)" in marker else None
            count = int(line.split()[-1]) if kind else 0
            yield kind, name, count, i
            if count > 0:
                i += min(count, len(lines) - i - 1)
        i += 1


def ref_read_constants_meta_info(meta_information="meta_data.info", user_input=[]):
    with open(meta_information) as f:
        lines = f.readlines()
    out = []
    for kind, name, count, n in _feature_blocks(lines):
        if kind == "enc":
            out += ["g" + str(i) for i in range(count)]
        elif kind == "not":
            for i in range(1, count + 1):
                v = lines[n + i]
                if v.endswith("\n"):
                    v = v[:-1]
                if v.startswith("\t"):
                    v = v[1:]
                out.append(v.replace(" ", "_").lower())
    for item in user_input:
        out.append(item)
    return out


def ref_O0UYXHW(filename):
    with open(filename) as f:
        lines = f.readlines()
    table = {}
    for kind, name, count, n in _feature_blocks(lines):
        key = ref_fact_form(ref_predicate(name))
        table[key] = []
        if kind != "enc":
            continue
        for line in lines[n + 1:n + 1 + count]:
            table[key].append(line.strip().split("\t")[1][1:-1])
    return table


def ref_CWJWYWS(number):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    if number == 0:
        return "A"
    out = ""
    while number > 0:
        out += letters[number % 26]
        number //= 26
    return out


def ref_VWRREN6(rule, dict_1):
    used = set(re.findall(r"[A-Za-z0-9_\u0080-\U0010ffff]+", rule))  # no generated name takes one
    rule = rule.replace("),", ")&")
    head, _, body = rule.partition(":-")
    rule_set, var_args = [], []
    literals = body.split("&")
    for i, literal in enumerate(literals):
        c = RefClause(literal)
        args_temp = []
        labelled = False
        for arg in c.args():
            if ref_kind(arg) == "variable":
                args_temp.append(arg)
                if arg not in var_args:
                    var_args.append(arg)
            elif (isinstance(arg, str) and len(arg) > 1 and arg[0] == "g"
                  and all("0" <= ch <= "9" for ch in arg[1:])):
                ranges = dict_1[c.predicate]
                if not ranges:
                    continue  # a value of an unencoded column
                labelled = True
                n = len(var_args)
                while ref_CWJWYWS(n) in used:
                    n += 1
                var = ref_CWJWYWS(n)
                used.add(var)
                args_temp.append(var)
                var_args.append(var)
                rule_set.append(c.predicate + "(" + ",".join(str(a) for a in args_temp) + ")")
                rule_set.append("inRange(" + var + "," + str(ranges[int(arg[1:])]) + ")")
        if not labelled:  # a literal without a GroupLabel stays as written
            kept = literal.strip()
            if i == len(literals) - 1 and kept.endswith("."):
                kept = kept[:-1].strip()
            if kept:
                rule_set.append(kept)
    return head + ":-" + ",".join(rule_set)


def ref_print_rules(rule_set=[], meta_information="meta_data.info"):
    table = ref_O0UYXHW(meta_information)
    return [ref_VWRREN6(rule, table) for rule in rule_set]
