"""The module frame: namespace order, operation table, defaults, argument
rules, repeated imports and failed loads, and the two records."""
import importlib
import inspect
import pydoc
import subprocess
import sys
import textwrap

import pytest

import Marvok

IMPORTS = ["tqdm", "string", "pickle", "shutil", "random", "time", "itertools", "groupby", "np",
           "locate", "Counter", "janus", "Texttable", "os"]
OPS_1_45 = ["BWMATGO", "read_example", "ZQ5ZYI5", "T07T82W", "VR6D4WH", "YJGV83T", "EBNWM93",
            "G5ZJ0RH", "I61TSJ3", "CWJWYWS", "AV4FZ3L", "HOMJ8NW", "E1ATEDE", "read_pickle",
            "EE8JRAI", "A37410C", "bottom_clause_generation", "R4PQW0Y", "marvok_train_test_split",
            "Z4AR5FE", "LDLCI4T", "CRFJZ0D", "MCBQIO7", "H93SMQK", "MT9GU2B", "GNW45FQ", "SSWHT1O",
            "EUSOTFW", "C33Y4E4", "V83WF3M", "J1VBG9R", "YEKK20O", "TRRZPYK", "V2AIT1W", "HN5EI85",
            "SWFT5I5", "EAKWW64", "PSUQZA8", "RCCQ8G2", "marvok_learn", "RPCCZWV",
            "marvok_cross_validation", "evaluate_theory_prolog_training", "evaluate_theory_prolog",
            "X1O1ETJ"]
OPS_46_61 = ["marvok_folds_generation", "marvok_folds", "read_constants_bk", "Z9W64JG", "DIRND93",
             "S10ABDS", "marvok_abduction", "IVL7O4I", "W9E2CED", "prepare_logic_rules",
             "prepare_examples", "read_constants_meta_info", "XKDTQQP", "O0UYXHW", "VWRREN6",
             "print_rules"]
LEARN_DEFAULTS = ("BK.pl", [], [], 1, 0, 2, False, [], False, False, False, "accuracy", False, 20,
                  False, False, False, False)


def test_namespace_order():
    names = [n for n in vars(Marvok) if n not in
             ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")]
    assert names == IMPORTS + ["Clause", "Meta", "Marvok"] + OPS_1_45 + ["MarvokFold"] + OPS_46_61
    assert len(OPS_1_45 + OPS_46_61) == 61
    assert Marvok.__doc__.startswith("Inductive logic programming in Python")
    assert Marvok.np is importlib.import_module("numpy")
    assert Marvok.Marvok is not Marvok and isinstance(Marvok.Marvok, type)


PUBLIC = ["bottom_clause_generation", "marvok_train_test_split", "marvok_folds", "read_constants_bk",
          "marvok_learn", "marvok_cross_validation", "evaluate_theory_prolog_training",
          "evaluate_theory_prolog", "marvok_abduction", "prepare_logic_rules", "prepare_examples",
          "read_constants_meta_info", "print_rules"]
# The internal operations with descriptive names are documented too.
DOCUMENTED = PUBLIC + ["read_example", "read_pickle", "marvok_folds_generation"]


def written(default):
    """A default as the documentation writes it: a shared list or map as it
    was made (the default list of read_constants_bk grows)."""
    if isinstance(default, (list, dict)):
        return repr(type(default)())
    return f'"{default}"' if isinstance(default, str) else repr(default)


@pytest.mark.parametrize("name", DOCUMENTED)
def test_public_operation_documents_its_parameters(name):
    op = getattr(Marvok, name)
    doc = op.__doc__
    for param in inspect.signature(op).parameters.values():
        if param.default is inspect.Parameter.empty:
            assert param.name in doc, param.name
        else:
            assert f"{param.name}={written(param.default)}" in doc, param.name
    assert "Returns" in doc and "Raises" in doc
    shown = pydoc.render_doc(op, renderer=pydoc.plaintext)
    assert f"{name}{inspect.signature(op)}" in shown and doc.splitlines()[0] in shown


def test_only_public_operations_carry_documentation():
    for name in OPS_1_45 + OPS_46_61:
        if name not in DOCUMENTED:
            assert getattr(Marvok, name).__doc__ is None, name
    for method in (Marvok.Clause.__init__, Marvok.Clause.args, Marvok.Meta.__init__,
                   Marvok.Meta.get_body_clauses, Marvok.Marvok.__init__, Marvok.MarvokFold.__init__):
        assert method.__doc__ is None


def test_help_of_the_module_says_what_it_is_and_names_the_road():
    shown = pydoc.render_doc(Marvok, renderer=pydoc.plaintext)
    assert "Marvok - Inductive logic programming in Python" in shown.split("FUNCTIONS")[0]
    for name in DOCUMENTED:
        assert name in Marvok.__doc__, name


def test_shared_defaults():
    learn, cv = Marvok.marvok_learn, Marvok.marvok_cross_validation
    assert learn.__defaults__ == LEARN_DEFAULTS
    assert cv.__defaults__ == LEARN_DEFAULTS[:1] + (10,) + LEARN_DEFAULTS[1:]
    lists = [learn.__defaults__[i] for i in (1, 2, 7)]
    assert len({id(x) for x in lists}) == 3
    assert learn.__defaults__[1] is not cv.__defaults__[2]
    assert learn.__defaults__[1] is learn.__defaults__[1]
    containers = [d for op in OPS_1_45 + OPS_46_61
                  for d in (getattr(Marvok, op).__defaults__ or ()) if isinstance(d, (list, dict))]
    assert len(containers) == 15 and len({id(c) for c in containers}) == 15
    assert Marvok.R4PQW0Y.__defaults__ == (True, 0.25)
    assert Marvok.BWMATGO.__defaults__ is None


@pytest.mark.parametrize("call,message", [
    (lambda: Marvok.Z4AR5FE("p(a)"), "Z4AR5FE() missing 1 required positional argument: 'constant'"),
    (lambda: Marvok.EE8JRAI(), "EE8JRAI() missing 4 required positional arguments: "
                               "'file_name', 'example', 'depth', and 'constant'"),
    (lambda: Marvok.BWMATGO("a", "b", "c"), "BWMATGO() takes 2 positional arguments but 3 were given"),
    (lambda: Marvok.G5ZJ0RH(), "G5ZJ0RH() missing 1 required positional argument: 'arg'"),
    (lambda: Marvok.V2AIT1W(1, 2, 3), "V2AIT1W() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: Marvok.BWMATGO("a", head="b"), "BWMATGO() got multiple values for argument 'head'"),
    (lambda: Marvok.BWMATGO("a", x="b"), "BWMATGO() got an unexpected keyword argument 'x'"),
    (lambda: Marvok.Marvok([], 0, 0, 0, 0, 0), "Marvok.__init__() missing 1 required positional "
                                               "argument: 'time_learn'"),
    (lambda: Marvok.Clause("p").args(1), "Clause.args() takes 1 positional argument but 2 were given"),
    (lambda: Marvok.Meta(), "Meta.__init__() missing 1 required positional argument: 'mode'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def twin_of(qualname, signature, defaults):
    """A Python function (a method of a class of that name for "Class.name")
    with the operation's name, parameters and defaults, and how to call it
    as the operation is called: the class for __init__, else the function."""
    cls, _, name = qualname.rpartition(".")
    source = "def %s(%s): pass" % (name, ", ".join(signature.parameters))
    ns = {}
    exec("class %s:\n    %s" % (cls, source) if cls else source, ns)
    fn = getattr(ns[cls], name) if cls else ns[name]
    fn.__defaults__ = defaults
    return ns[cls] if name == "__init__" else fn


def binding_calls(names, required):
    """Calls whose arguments may not bind, as (positional, keywords) pairs:
    the first k given, one given by name, the first and one more by name,
    one too many, an unknown name, the first given twice."""
    arg = object()
    calls = [((arg,) * k, {}) for k in range(required)]
    calls += [((), {n: arg}) for n in names[:required]]
    calls += [((arg,), {n: arg}) for n in names[1:required]]
    calls += [((arg,) * (len(names) + 1), {}), ((), {"unknown": arg})]
    return calls + [((arg,), {n: arg}) for n in names[:1]]


OPERATIONS = [(n, getattr(Marvok, n)) for n in OPS_1_45 + OPS_46_61] + [
    ("%s.%s" % (c, m), getattr(getattr(Marvok, c), "__init__" if m == "__init__" else m))
    for c, m in [("Clause", "__init__"), ("Clause", "args"), ("Meta", "__init__"),
                 ("Meta", "get_body_clauses"), ("Marvok", "__init__"), ("MarvokFold", "__init__")]]


@pytest.mark.parametrize("name,op", OPERATIONS, ids=[n for n, _ in OPERATIONS])
def test_argument_errors_are_the_interpreters(name, op):
    # Every way of missing, doubling or adding an argument gives the
    # interpreter's own TypeError, word for word (two missing names are
    # joined by "and", three or more by commas and ", and").
    signature = inspect.signature(op)
    twin = twin_of(op.__qualname__, signature, op.__defaults__)
    init = name.endswith(".__init__")
    call = getattr(Marvok, name.split(".")[0]) if init else op
    names = list(signature.parameters)[1 if init else 0:]
    required = len(names) - len(op.__defaults__ or ())
    checked = 0
    for args, kwargs in binding_calls(names, required):
        try:
            twin(*args, **kwargs)
            continue  # binds: not a call to make here
        except TypeError as e:
            expected = str(e)
        with pytest.raises(TypeError) as got:
            call(*args, **kwargs)
        assert str(got.value) == expected, (args, kwargs)
        checked += 1
    assert checked >= 3


def test_keywords_and_methods():
    assert Marvok.Z4AR5FE(constant=[], pos="p(a)") == "p(A)"
    assert Marvok.Meta(mode="h:-b").get_body_clauses() == ["b"]
    assert Marvok.Meta.get_body_clauses(name=Marvok.Meta("h:-b&c")) == ["b", "c"]
    assert Marvok.BWMATGO is not Marvok.YJGV83T


def test_repeated_import_and_reload_give_the_same_module():
    first = Marvok.marvok_learn
    assert importlib.reload(Marvok) is Marvok
    saved = sys.modules.pop("Marvok")
    try:
        again = importlib.import_module("Marvok")
    finally:
        sys.modules["Marvok"] = saved
    assert again is saved and again.marvok_learn is first


def test_failed_load_registers_nothing():
    code = textwrap.dedent("""
        import sys
        sys.modules["texttable"] = None
        try:
            import Marvok
        except ImportError as e:
            print("failed", "Marvok" in sys.modules)
        del sys.modules["texttable"]
        import Marvok
        print("loaded", Marvok.Texttable.__name__)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["failed", "False", "loaded", "Texttable"]


def test_records():
    h = []
    r = Marvok.Marvok(h, 0, 0, 0, 0, 0, [])
    assert list(vars(r)) == ["hypothesis", "accuracy", "precision", "sensitivity", "specificity",
                             "fscore", "time_learn"]
    h.append("p(A):-q(A)")
    assert r.hypothesis == ["p(A):-q(A)"]
    assert r != Marvok.Marvok(h, 0, 0, 0, 0, 0, []) and {r: 1}[r] == 1
    r.note = "extra"
    assert repr(r).startswith("<Marvok.Marvok object at ")
    f = Marvok.MarvokFold(pos="a", neg="b", pos_d="c", neg_d="d")
    assert (f.pos_fold, f.neg_fold, f.pos_dict, f.neg_dict) == ("a", "b", "c", "d")
    for cls in (Marvok.Clause, Marvok.Meta, Marvok.Marvok, Marvok.MarvokFold):
        assert cls.__module__ == "Marvok" and cls.__bases__ == (object,) and cls.__doc__ is None


def test_unbuilt_operation_names_itself(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in [op for op in OPS_1_45 + OPS_46_61 if op in ("marvok_abduction",)]:
        try:
            getattr(Marvok, name)({}, "p")
        except NotImplementedError as e:
            assert name in str(e)
        except Exception:
            pass  # built since: it answers as itself
