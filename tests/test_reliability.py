"""The module inside someone else's process: callbacks into user code that
change the caller's objects, Ctrl-C during long operations, other Python
threads during engine work, and sub-interpreters."""
import copy
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import Marvok as M

HERE = os.path.dirname(os.path.abspath(__file__))


def fresh(text):
    """A str object of its own, freed as soon as the list holding it lets go."""
    return "".join(list(text))


def table(n_examples=6, n_literals=40):
    """Bottom clauses linked to the head through A, one fresh str per literal."""
    return {
        "t(e%d)." % e: [fresh("p%d(A,X%d)" % (i, i)) if i % 3 else fresh("q%d(X%d,A)" % (i, i))
                        for i in range(n_literals)]
        for e in range(n_examples)
    }


class Flicker(list):
    """A ConstantList holding nothing whose `in` empties the caller's
    bottom-clause lists at its call number `at` (and reuses their memory for
    other texts), then puts the same texts back at the next call."""

    def __init__(self, tables, at):
        super().__init__()
        self.tables, self.calls, self.at, self.saved = tables, 0, at, None

    def __contains__(self, item):
        self.calls += 1
        if self.calls == self.at:
            self.saved = [(bc, [fresh(x) for x in bc]) for t in self.tables for bc in t.values()]
            sizes = [len(x) for _, texts in self.saved for x in texts]
            for bc, _ in self.saved:
                bc.clear()
            self.junk = [fresh("Z(" * n)[:n] for n in sizes]  # the freed memory, reused
        elif self.calls == self.at + 1:
            for bc, texts in self.saved:
                bc[:] = texts
        return False


@pytest.mark.parametrize("call,head_calls", [
    pytest.param(lambda t, c: M.CRFJZ0D(t, len(t), c, len(t), False), 1, id="CRFJZ0D-relation"),
    pytest.param(lambda t, c: M.GNW45FQ(t, c, 2, False, len(t)), 1, id="GNW45FQ-meta-rules"),
    pytest.param(lambda t, c: M.SSWHT1O(t["t(e0)."], "t(A)", c, 2, False, {})[0], 0,
                 id="SSWHT1O-shapes"),
])
def test_operations_read_their_own_copy_while_constants_empty_the_tables(call, head_calls):
    random.seed(4)
    expected = call(table(), [])
    hostile = table()
    constants = Flicker([hostile], at=head_calls + 1)  # once the bottom clauses are read
    random.seed(4)
    assert call(hostile, constants) == expected
    assert constants.saved is not None


def test_learning_run_with_a_constant_list_subclass_that_empties_the_tables(tmp_path,
                                                                             monkeypatch):
    # Each positive has its own chain p_e(A,B), r_e(B): the predicate
    # relation must read every sampled bottom clause to find them all.
    def tables():
        pos = {"t(e%d)." % e: [fresh("p%d(A,X%d)" % (e, e)), fresh("r%d(X%d)" % (e, e)),
                                fresh("s%d(A)" % e)] for e in range(6)}
        neg = {"t(n%d)." % e: [fresh("p%d(A,X%d)" % (i, i)) for i in range(6)] for e in range(3)}
        return pos, neg

    monkeypatch.chdir(tmp_path)
    (tmp_path / "BK.pl").write_text(
        "".join("p%d(e%d,c%d).\nr%d(c%d).\ns%d(e%d).\n" % ((e,) * 7) for e in range(6)) +
        "".join("p%d(n%d,d%d).\n" % (i, e, i) for e in range(3) for i in range(6)))
    random.seed(2)
    expected = M.marvok_learn(*tables(), key_size=6, verbose=True)
    pos, neg = tables()
    constants = Flicker([pos, neg], at=3)  # inside the predicate relation
    random.seed(2)
    got = M.marvok_learn(pos, neg, constant_set=constants, key_size=6, verbose=True)
    assert "t(A):-p1(A,B),r1(B)" in expected.hypothesis
    assert got.hypothesis == expected.hypothesis and constants.saved is not None


class Shown(list):
    """A list subclass that stores some items and shows others: its
    __len__, __getitem__ and __iter__ all give `shown`, consistently."""

    def __init__(self, stored, shown):
        super().__init__(stored)
        self.shown = list(shown)

    def __len__(self):
        return len(self.shown)

    def __getitem__(self, i):
        return self.shown[i]

    def __iter__(self):
        return iter(self.shown)

    def __contains__(self, item):
        return item in self.shown


class Unreadable(list):
    """A list subclass whose every protocol method raises."""

    def _refuse(self, *_):
        raise LookupError("unreadable")

    __len__ = __getitem__ = __iter__ = __contains__ = _refuse


class Emptying(list):
    """A list subclass that empties itself (and fills its storage with other
    texts) after giving its first item."""

    def __iter__(self):
        items = list(super().__iter__())
        for k, item in enumerate(items):
            if k == 1:
                self[:] = [fresh("x(" * 40)] * 3
            yield item


def shown_views(items):
    """The ways a list subclass may show other items than it stores."""
    items = list(items)
    return [items[::-1], items + ["u(e)", "v(A,B)"], items[-1:]]


FAMILY_POS = {"grandparent(ann,gina).": ["parent(A,C)", "parent(C,B)", "female(B)"],
              "grandparent(bob,hugo).": ["parent(A,C)", "parent(C,B)", "male(B)"],
              "grandparent(eve,ida).": ["parent(A,C)", "male(C)", "parent(C,B)"]}

LIST_READERS = {
    "BWMATGO-args": (lambda L: M.BWMATGO("p", L), ["A", "B", "C"]),
    "EBNWM93-args": (lambda L: M.EBNWM93("p", L), ["a", "b"]),
    "AV4FZ3L-args": (lambda L: M.AV4FZ3L(L), ["a", "$", "b", "c", "*", "d"]),
    "T07T82W-body": (lambda L: M.T07T82W("p(A)", L, []), ["q(A,B)", "r(B)", "s(C)"]),
    "E1ATEDE-labels": (lambda L: M.E1ATEDE({"a": 1, "b": 2, "c": 3}, L), ["c", "x", "a"]),
    "MCBQIO7-clause": (lambda L: M.MCBQIO7(L), ["p(A,B)", "q(B)", "p(B,C)"]),
    "H93SMQK-clause": (lambda L: M.H93SMQK(L), ["p(A,B)", "q(B)", "p(B,C)"]),
    "MT9GU2B-sample": (lambda L: M.MT9GU2B(L, 1), ["p(A,B)", "q(B)", "p(B,C)"]),
    "V83WF3M-rule": (lambda L: M.V83WF3M(L), ["p(X,Y)", "q(Y,Z)"]),
    "J1VBG9R-lists": (lambda L: M.J1VBG9R(L, 1), [["r"], ["r", "s"], ["s"]]),
    "V2AIT1W-theory": (lambda L: M.V2AIT1W(L), ["t(A,B):-q(A,C)&r(C,D)&s(D,B)"]),
    "HN5EI85-theory": (lambda L: M.HN5EI85(L), ["t(A,B):-q(C,B)&r(A,C)", "t(A,B):-q(A,B)"]),
    "SWFT5I5-theory": (lambda L: M.SWFT5I5(L), ["t(A,B):-q(A,C)&q(C,B)", "t(A,B):-q(A,B)"]),
    "EAKWW64-body": (lambda L: M.EAKWW64(L, 2), ["q(A,C)", "r(C,D)", "s(D,B)"]),
    "RCCQ8G2-constants": (lambda L: M.RCCQ8G2([["p(A,B)", "q(B)", "q(a)"]], L), ["A", "a"]),
    "Z9W64JG-theory": (lambda L: M.Z9W64JG(L, ["s"]), ["p(X):-q(X)&s(X)", "r(X):-s(X)"]),
    "GNW45FQ-table-value": (lambda L: M.GNW45FQ(dict(FAMILY_POS, **{"g(x,y).": L}), [], 2, False,
                                                 4), ["parent(A,C)", "parent(C,B)"]),
    "CRFJZ0D-table-value": (lambda L: M.CRFJZ0D(dict(FAMILY_POS, **{"g(x,y).": L}), 4, [], 4,
                                                 False), ["parent(A,C)", "male(C)"]),
}


def outcome(call, value):
    """What the call gives ("given" for the argument itself), or the type of
    the error it raises."""
    random.seed(7)
    try:
        result = call(value)
    except Exception as e:
        return "error", type(e)
    return "ok", "given" if result is value else result


@pytest.mark.parametrize("name", sorted(LIST_READERS))
def test_list_subclass_where_a_list_is_read(name):
    # A list subclass whose protocol shows other items than it stores is
    # read either as stored (the binding's own copy) or as the interpreter
    # sees it, never as a mix of the two; one whose protocol raises, or that
    # empties itself while it is walked, never takes the process down.
    call, items = LIST_READERS[name]
    for shown in shown_views(items):
        got = outcome(call, Shown(items, shown))
        assert got in (outcome(call, list(items)), outcome(call, list(shown))), shown
    got = outcome(call, Unreadable(items))
    assert got in (outcome(call, list(items)), ("error", LookupError))
    outcome(call, Emptying(fresh(x) if isinstance(x, str) else x for x in items))


@pytest.mark.parametrize("call", [
    lambda T: M.R4PQW0Y(T, False, 0.25),
    lambda T: M.marvok_learn(T, {}, verbose=True),
    lambda T: M.LDLCI4T(T, {}, 3, 0, 2),
    lambda T: M.CRFJZ0D(T, 3, [], 2, False),
    lambda T: M.C33Y4E4(T, "g(A,B)", ["g(A,B):-p(A,B)"], {}, {}, {}, [], False, True, False, 20,
                        False),
    lambda T: M.YEKK20O(T, [["r"]], 0),
])
def test_list_subclass_where_a_table_is_read(call):
    # A table that is a list of pairs has no keys: the interpreter's error.
    for kind in (Shown, lambda items, *_: Emptying(items)):
        pairs = list(FAMILY_POS.items())
        with pytest.raises(AttributeError, match="object has no attribute 'keys'"):
            call(kind(pairs, pairs[::-1]))


class Column:
    """A table column whose values come as the caller's own list."""

    def __init__(self, values):
        self.values = values

    def to_list(self):
        return self.values


class Frame:
    """A table of such columns, every dtype object."""

    def __init__(self, **columns):
        self.columns = {k: Column(v) for k, v in columns.items()}

    @property
    def dtypes(self):
        return type("Dtypes", (), {"to_dict": lambda _: {k: "object" for k in self.columns}})()

    def __getitem__(self, name):
        return self.columns[name]


class Spoiler:
    """A value whose str(), hash, == and < empty the list it came in."""

    def __init__(self, k, home):
        self.k, self.home = k, home

    def _spoil(self):
        self.home.clear()

    def __str__(self):
        self._spoil()
        return "v%d" % self.k

    def __hash__(self):
        self._spoil()
        return self.k

    def __eq__(self, other):
        self._spoil()
        return isinstance(other, Spoiler) and other.k == self.k

    def __lt__(self, other):
        self._spoil()
        return self.k < other.k


@pytest.mark.parametrize("convert,files", [
    (lambda frame: M.prepare_logic_rules(frame, ["c"]), ["BK.pl", "meta_data.info"]),
    (lambda frame: M.prepare_examples(frame, "c"), ["meta_data.info", "neg_example.n",
                                                     "neg_example_2.n", "pos_example.f"]),
])
def test_values_that_empty_their_column_list(tmp_path, monkeypatch, convert, files):
    # The values are read from the binding's own copy of the column's list.
    monkeypatch.chdir(tmp_path)
    values = []
    values.extend(Spoiler(k % 3, values) for k in range(300))
    convert(Frame(c=values))
    assert sorted(os.listdir()) == files and values == []


class Looking(list):
    """A ConstantList holding nothing, and a table value written "v", whose
    `in` and str() call `look`, which notes what stands on disk meanwhile."""

    __hash__ = object.__hash__

    def __init__(self, look):
        super().__init__()
        self.look = look

    def __contains__(self, item):
        self.look()
        return False

    def __str__(self):
        self.look()
        return "v"


@pytest.mark.parametrize("write,names", [
    (lambda looking: M.bottom_clause_generation(
        file=["p(e_0,a)."], positive_example=["t(e_0)."], negative_example=None,
        constant_set=looking, tqdm_disable=True), ["positive_bottom_clause"]),
    (lambda looking: M.prepare_logic_rules(Frame(c=[looking] * 3), ["c"]),
     ["BK.pl", "meta_data.info"]),
], ids=["stored-table", "table-road"])
def test_a_new_file_stays_absent_until_written_whole(tmp_path, monkeypatch, write, names):
    # A reader meanwhile (another thread or process) finds no file under a
    # new name, never an empty one.
    monkeypatch.chdir(tmp_path)
    seen = []
    write(Looking(lambda: seen.append([os.path.exists(n) for n in names])))
    assert seen and not any(map(any, seen))
    assert all(os.path.getsize(n) > 0 for n in names)


def test_clause_subclass_that_empties_body_in_setattr():
    class Emptied(M.Clause):
        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)
            if name == "body":
                value.clear()

    c = Emptied("p(a,b)")
    assert (c.predicate, c.body) == ("p", [])
    with pytest.raises(IndexError):
        c.args()


CTRL_C = textwrap.dedent("""
    import random, signal, sys
    # A shell's background job starts with SIGINT ignored; an interactive
    # interpreter has Python's own handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, {here!r})
    import Marvok as M

    def generate(n, seed):
        rng = random.Random(seed)
        out = {{}}
        for i in range(n):
            size = rng.randint(20, 200)
            terms = max(4, size // 4)
            seen = {{}}
            while len(seen) < size:
                p = rng.randrange(14)
                args = [M.CWJWYWS(rng.randrange(terms)) for _ in range(1 + (p % 3 != 0))]
                seen[M.EBNWM93("p%d" % p, args)] = None
            out["target(e%d_%d,f%d)." % (seed, i, i)] = list(seen)
        return out

    pos, neg = generate(4000, 1), generate(2000, 2)
    sizes = {{k: len(v) for k, v in pos.items()}}
    random.seed(0)
    print("ready", flush=True)
    try:
        M.marvok_learn(pos, neg, max_literals=3, verbose=True)
        print("finished", flush=True)
    except KeyboardInterrupt:
        whole = all(isinstance(x, str) for v in pos.values() for x in v)
        print("interrupted", whole and {{k: len(v) for k, v in pos.items()}} == sizes, flush=True)
""")


def test_ctrl_c_stops_a_quiet_learning_run(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(CTRL_C.format(here=HERE))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # well inside the binding, also on many cores
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        child.wait(timeout=30)
    finally:
        child.kill()
    assert line == "interrupted True", child.stderr.read()
    # Within about a second when the machine is idle; the margin is for a loaded
    # CI machine (the whole run, uninterrupted, takes many times longer).
    assert waited < 5.0


def wide_table(n):
    """n bottom clauses of 50 literals, all linked to the head, with their own predicates."""
    return {"t(e%d)." % e: ["r%d_%d(A,X%d)" % (e, i, i) for i in range(50)] for e in range(n)}


def test_engine_work_lets_other_threads_run():
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        n = 1
        while True:  # meta-rule shapes of n clauses: pure engine work
            t = wide_table(n)
            random.seed(0)
            start = time.perf_counter()
            M.GNW45FQ(t, [], 4, True, n)
            end = time.perf_counter()
            if end - start > 0.4 or n >= 64:
                break
            n *= 2
    finally:
        stop.set()
        thread.join()
    during = [x for x in ticks if start + 0.1 < x < end - 0.05]
    assert end - start > 0.2 and len(during) >= 10


def test_sub_interpreter_is_refused(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreters in this interpreter")
    out = tmp_path / "out"
    sub = textwrap.dedent(f"""
        try:
            import Marvok
        except ImportError as e:
            result = "refused " + str(e)
        else:
            result = "loaded"
        open({str(out)!r}, "w").write(result)
    """)
    code = textwrap.dedent(f"""
        import _testcapi
        import Marvok
        _testcapi.run_in_subinterp({sub!r})
        print(open({str(out)!r}).read().split()[0], Marvok.marvok_learn is not None,
              Marvok.Clause("p(a)").args())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["refused", "True", "['a']"], done.stderr


FAMILY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "family")


@pytest.mark.parametrize("delay", [0.05, 0.3, 0.8])
def test_interpreter_exits_while_daemon_threads_learn(tmp_path, delay):
    # Daemon threads inside learning runs when the interpreter exits: the
    # interpreter ends them as they next take the GIL, which must neither
    # abort nor crash the process.
    code = textwrap.dedent(f"""
        import os, random, threading, time, Marvok
        os.chdir({FAMILY!r})
        pos, neg = Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)
        def work():
            while True:
                Marvok.marvok_learn(pos, neg, file="BK.pl", max_literals=3, key_size=len(pos),
                                    verbose=random.random() < 0.5)
                Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        time.sleep({delay})
        print("leaving")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=env)
    # Daemon threads may still print around "leaving".
    assert (done.returncode, "leaving" in done.stdout) == (0, True), done.stderr[-2000:]


# A daemon thread that the interpreter ends at exit while it is inside the
# module: the thread waits in a callback of its own (`stay`) until the
# interpreter, finalizing, ends it at its next take of the GIL. `Linger`
# keeps the finalization going meanwhile: its __del__ runs as the modules
# are cleared, after the interpreter has begun to end daemon threads. The
# process must end normally, whatever the module was doing around the
# callback.
ENDED_INSIDE = """
import io, os, sys, threading, time, types, Marvok
os.chdir({family!r})
class Linger:
    def __del__(self):
        {at_exit}
        time.sleep(0.3)
sys.modules["_linger"] = types.ModuleType("_linger")
sys.modules["_linger"].linger = Linger()
inside = threading.Event()
def stay(*_):
    inside.set()
    while True:
        time.sleep(0.005)
{setup}
threading.Thread(target=lambda: {work}, daemon=True).start()
inside.wait(60)
time.sleep(0.2)
print("leaving")
"""

ENDED_CASES = {
    # The last reference to the progress bar, dropped at the end of the
    # table, runs its finalizer.
    "bar-finalizer": dict(setup="""
import tqdm
class Bar:
    def __init__(self, iterable, disable=False): self.iterable = iterable
    def __iter__(self): return iter(self.iterable)
    __del__ = stay
tqdm.tqdm = Bar""", work="Marvok.bottom_clause_generation(container='memory')"),
    # The bar's next example, asked for while workers build the ones ahead.
    "bar-while-building-ahead": dict(setup="""
import tqdm
class Bar:
    def __init__(self, iterable, disable=False): self.iterable = iterable
    def __iter__(self):
        for k, example in enumerate(self.iterable):
            if k == 2: stay()
            yield example
tqdm.tqdm = Bar""", work="Marvok.bottom_clause_generation(container='memory')"),
    # A file read that returns only once the interpreter finalizes.
    "file-read": dict(setup="""
pipe = os.path.join({tmp!r}, "pipe")
os.mkfifo(pipe)
writer = os.open(pipe, os.O_RDWR)
class Name:
    def __fspath__(self):
        inside.set()
        return pipe""", at_exit="os.write(writer, b'parent(ann,bob).\\n'); os.close(writer)",
                      work="Marvok.EE8JRAI(Name(), 'grandparent(ann,gina).', 2, [])"),
    # A ConstantList's `in`, asked with the GIL taken by the binding.
    "constant-list": dict(setup="""
class Constants(list):
    __contains__ = stay""", work="Marvok.EE8JRAI('BK.pl', 'grandparent(ann,gina).', 2, Constants())"),
    # A learning run's report, printed through the caller's sys.stdout.
    "printed-report": dict(setup="""
pos, neg = Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)
class Out(io.StringIO):
    def write(self, text):
        if threading.current_thread() is not threading.main_thread(): stay()
        return sys.__stdout__.write(text)
sys.stdout = Out()""", work="Marvok.marvok_learn(pos, neg, file='BK.pl', max_literals=3)"),
}


@pytest.mark.parametrize("case", sorted(ENDED_CASES))
def test_interpreter_ends_a_daemon_thread_inside_the_module(tmp_path, case):
    spec = {"at_exit": "pass", **ENDED_CASES[case]}
    setup = spec["setup"].format(tmp=str(tmp_path))
    code = ENDED_INSIDE.format(family=FAMILY, setup=setup, at_exit=spec["at_exit"],
                               work=spec["work"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               MARVOK_THREADS="4")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=env)
    assert (done.returncode, done.stdout.split()[-1:]) == (0, ["leaving"]), done.stderr[-2000:]
