"""Plain-Python twins of Marvok's logic text model, step by step. Tests
compare the engine against them on generated text."""
import string


class RefClause:
    def __init__(self, mode):
        mode = mode.replace("[[", "$[", 100).replace("]]", "], *", 100)
        mode = mode.replace(" ", "")
        self.predicate, _, rest = mode.partition("(")
        self.body = rest.strip().split(")")

    def args(self):
        text = self.body[0]
        tokens = []
        if "[" not in text:
            tokens = [t for t in text.split(",") if t]
        else:
            for piece in text.split("["):
                if "]" in piece:
                    tokens += [t for t in ref_homj8nw(piece) if t]
                else:
                    tokens += [t for t in piece.split(",") if t]
        if "$" in text:
            return ref_av4fz3l(tokens)
        return list(tokens)


def ref_homj8nw(var):
    first, _, rest = var.partition("]")
    rest = rest.strip()
    if rest.startswith(","):
        rest = rest[1:].strip()
    return [first] + [p for p in rest.split(",") if p]


def ref_av4fz3l(args):
    opens = [i for i, a in enumerate(args) if a == "$"]
    closes = [i for i, a in enumerate(args) if a == "*"]
    if not opens:
        return []
    out = list(args[: opens[0]])
    for k, o in enumerate(opens):
        out.append(args[o + 1 : closes[k]])
        nxt = opens[k + 1] if k + 1 < len(opens) else len(args)
        out += args[closes[k] + 1 : nxt]
    return out


class RefMeta:
    def __init__(self, mode):
        self.head, _, self.body = mode.partition(":-")

    def get_body_clauses(self):
        return self.body.split("&")


def ref_rule(head, args):
    return head + ":-" + "&".join(args)


def ref_float(x):
    try:
        float(x)
        return True
    except ValueError:
        return False


def ref_kind(arg):
    if isinstance(arg, list) or arg.isupper():
        return "variable"
    if arg.isnumeric() or ref_float(arg):
        return "numeric"
    return "constant"


def ref_name(n):
    if n == 0:
        return "A"
    out = ""
    while n > 0:
        out += string.ascii_uppercase[n % 26]
        n //= 26
    return out


def ref_literal(predicate, args):
    return predicate + "(" + ",".join(str(a) for a in args) + ")"


def ref_head_template(pos, constant):
    c = RefClause(pos)
    out = []
    for a in c.args():
        out.append(a if a in constant else ref_name(len(out)))
    return ref_literal(c.predicate, out)


def ref_match(a, b):
    a, b = a.replace(" ", ""), b.replace(" ", "")
    if a == b:
        return [{x: x} for x in RefClause(a).args()]
    ca, cb = RefClause(a), RefClause(b)
    if ca.predicate != cb.predicate:
        return "false"
    xs, ys = ca.args(), cb.args()
    if len(xs) != len(ys):
        return "false"
    out = []
    for x, y in zip(xs, ys):
        if x == y:
            out.append({x: y})
        elif x.isdigit() and y.isdigit():
            return "false"
        elif x.isupper():
            out.append({x: y})
        elif y.isupper():
            out.append({y: x})
        else:
            return "false"
    return out


def _link_vars(literal, constant):
    return {a for a in RefClause(literal).args() if a not in constant and ref_kind(a) == "variable"}


def ref_linked(head, body, constant):
    bound = _link_vars(head, constant)
    for lit in body:
        own = _link_vars(lit, constant)
        if not own & bound:
            return False
        bound |= own
    return True


def ref_canonical(hypo):
    pool = []
    for clause in hypo:
        table = []
        for lit in clause:
            c = RefClause(lit)
            new = []
            for a in c.args():
                if ref_kind(a) != "variable":
                    new.append(a)
                    continue
                for old, name in table:
                    if old == a:
                        new.append(name)
                        break
                else:
                    table.append((a, ref_name(len(table))))
                    new.append(table[-1][1])
            text = ref_literal(c.predicate, new)
            if text not in pool:
                pool.append(text)
    if len(pool) == len(hypo[0]):
        return pool[0] + ":-" + "&".join(pool[1:])
    return []
