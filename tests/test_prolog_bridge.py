"""The Prolog bridge inside someone else's process: memory, deep terms, halt,
isolation of evaluations, Ctrl-C, the interpreter's lock, threads, the kept
background and the interface's own error."""
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import Marvok
from conftest import DATA

janus = Marvok.janus
evaluate = Marvok.evaluate_theory_prolog


def run_script(code, cwd, timeout=120):
    """Runs `code` in a fresh interpreter in `cwd`; returns (returncode, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, cwd=cwd, env=env)
    return out.returncode, out.stdout, out.stderr


def metrics(r):
    return (r.accuracy, r.precision, r.sensitivity, r.specificity, r.fscore)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def ask(workdir, background, theory, pos, neg=()):
    (workdir / "BK.pl").write_text(background)
    return metrics(evaluate(theory, "BK.pl", list(pos), list(neg), True))


def kept():
    """Whether the bridge keeps a background loaded (white box)."""
    return janus.query_once("marvok_bridge:cached(_, _, _)")["truth"]


# --- a damaged installation -------------------------------------------------

def damaged_module(folder, text_too):
    """Writes into `folder` a copy of the module whose compiled bridge program
    has 64 bytes damaged in its body (libswipl stopped the process on such
    bytes), and with `text_too` its text's module line as well."""
    with open(Marvok.__file__, "rb") as f:
        data = bytearray(f.read())
    body = data.index(b"SWI-Prolog .qlf file\n") + 4000
    data[body:body + 64] = bytes(b ^ 0x5A for b in data[body:body + 64])
    if text_too:
        line = data.index(b":- module(marvok_bridge,")
        data[line:line + 9] = b":- modulz"
    with open(folder / os.path.basename(Marvok.__file__), "wb") as f:
        f.write(data)


@pytest.mark.parametrize("text_too,expected", [
    (False, "loaded True 1.0"),
    (True, "ImportError ImportError reinstall Marvok")])
def test_a_damaged_bridge_program_loads_its_text_or_asks_for_a_reinstall(tmp_path, text_too,
                                                                          expected):
    damaged_module(tmp_path, text_too)
    code = """
        import sys
        sys.path.insert(0, %r)
        import Marvok
        assert Marvok.__file__.startswith(sys.path[0])
        open("BK.pl", "w").write("p(a).\\n")
        try:
            truth = Marvok.janus.query_once("true")["truth"]
            r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
            print("loaded", truth, r.accuracy)
        except ImportError as janus_error:
            try:
                Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], [], True)
            except ImportError as error:
                assert str(error) == str(janus_error)
                print("ImportError", type(janus_error).__name__,
                      "reinstall Marvok" if "reinstall Marvok" in str(error) else str(error))
    """ % str(tmp_path)
    code, out, err = run_script(code, tmp_path)
    assert (code, out.strip()) == (0, expected), err


# --- memory -----------------------------------------------------------------

def test_many_goals_keep_memory_flat(tmp_path):
    # Each call used to leave about 1 KB on Prolog's string-buffer stack; the
    # process aborted after about 520,000 goals.
    code = """
        import Marvok, os
        open("BK.pl", "w").write("p(a).\\n")
        pos = ["t(a)."] * 100000
        neg = ["t(b)."] * 100000
        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        sizes = []
        for _ in range(5):
            r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", pos, neg, True)
            assert r.accuracy == 1.0
            sizes.append(rss())
        print((sizes[-1] - sizes[1]) // 1024)
    """
    rc, out, err = run_script(code, tmp_path)
    assert rc == 0, err
    # KB of growth over the last 600,000 goals: the leak made it about 600 MB
    # (and aborted the process); allocator and Prolog's own collection timing
    # under load account for a few tens of MB at most.
    assert int(out) < 64 * 1024


# --- deep terms -------------------------------------------------------------

def test_deep_terms_raise_prolog_error(tmp_path):
    code = """
        import json, Marvok
        def deep(n):
            return "f(" * n + "a" + ")" * n
        results = {}
        for depth in (15000, 1000000):
            cases = {
                "example": ("p(a).\\n", ["t(A):-p(A)"], ["t(%s)." % deep(depth)]),
                "theory": ("p(a).\\n", ["t(A):-p(A)", "t(%s):-p(a)" % deep(depth)], ["t(a)."]),
                "background": ("p(a).\\nq(%s).\\n" % deep(depth), ["t(A):-p(A)"], ["t(a)."]),
            }
            for name, (bk, theory, pos) in cases.items():
                open("BK.pl", "w").write(bk)
                try:
                    r = Marvok.evaluate_theory_prolog(theory, "BK.pl", pos, [], True)
                    results["%s %d" % (name, depth)] = "ok"
                except Marvok.janus.PrologError as e:
                    results["%s %d" % (name, depth)] = "PrologError"
        open("BK.pl", "w").write("r(%s).\\np(a).\\n" % "+".join(["1"] * 100000))
        r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], [], True)
        results["operators"] = r.accuracy
        print(json.dumps(results))
    """
    rc, out, err = run_script(code, tmp_path)
    assert rc == 0, err[-2000:]
    results = json.loads(out)
    for name in ("example", "theory", "background"):
        assert results["%s 15000" % name] in ("ok", "PrologError")
        assert results["%s 1000000" % name] == "PrologError"
    assert results["operators"] == 1.0


# --- halt -------------------------------------------------------------------

def test_no_prolog_thread_can_end_the_process(tmp_path):
    code = """
        import time, Marvok
        janus = Marvok.janus
        open("BK.pl", "w").write(
            ":- thread_create((sleep(0.2), halt(5)), _, [detached(true)]).\\np(a).\\n")
        r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], [], True)
        janus.query_once("thread_create((sleep(0.2), halt(6)), _, [detached(true)])")
        time.sleep(0.8)
        for goal in ("halt", "halt(7)"):
            try:
                janus.query_once(goal)
            except Marvok.janus.PrologError as e:
                print("refused", "halt" in str(e))
        print("alive", r.accuracy, janus.query_once("true")["truth"])
    """
    rc, out, err = run_script(code, tmp_path)
    assert rc == 0, err
    assert out.split() == ["refused", "True", "refused", "True", "alive", "1.0", "True"]


# --- isolation --------------------------------------------------------------

PROBE_BK = textwrap.dedent("""\
    r(1).
    s(X) :- catch(f(X), _, fail).
    u(X) :- X = [a].
    w(X) :- r(X).
    x :- catch(nope(1), E, true), nonvar(E).
    z :- X = "ab", string(X).
    y :- \\+ nb_current(k, _).
    o(A) :- A = f(A).
    e(X) :- X = r(1), expand_term(X, Y), Y == X.
    g :- \\+ current_op(_, _, ===>).
""")
PROBE = (["t(A):-s(A)", "v(A):-u(A)"],
         ["w(1).", "v([a]).", "x.", "z.", "y.", "o(_).", "e(_).", "g."],
         ["t(1).", "w(2)."])


@pytest.mark.parametrize("background", [
    ":- assert(f(1)).\n",
    ":- assert(user:f(1)).\n",
    ":- set_prolog_flag(unknown, fail).\n",
    ":- set_prolog_flag(user:unknown, fail).\n",
    ":- set_prolog_flag(double_quotes, codes).\n",
    ":- set_prolog_flag(user:double_quotes, codes).\n",
    ":- set_prolog_flag(occurs_check, true).\n",
    ":- op(700, xfx, ===>).\n",
    ":- op(700, xfx, user:(===>)).\n",
    ":- assert(user:term_expansion(r(X), r(X, X))).\n",
    ":- assert(user:goal_expansion(nope(_), true)).\n",
    ":- nb_setval(k, 1).\n",
    ":- recorda(k, 1), flag(k, _, 5).\n",
    ":- working_directory(_, '/').\n",
], ids=["assert", "assert-user", "unknown", "unknown-user", "double_quotes",
        "double_quotes-user", "occurs_check", "op", "op-user", "term_expansion",
        "goal_expansion", "global", "records", "directory"])
def test_an_evaluation_leaves_nothing_behind(workdir, background):
    alone = ask(workdir, PROBE_BK, *PROBE)
    assert alone == (1.0, 1.0, 1.0, 1.0, 1.0)
    ask(workdir, background + "q(a).\n", ["t(A):-q(A)"], ["t(a)."])
    assert os.getcwd() == str(workdir)
    assert ask(workdir, PROBE_BK, *PROBE) == alone
    assert janus.query_once("recorded(k, _)") == {"truth": False}


def test_goals_leave_nothing_behind(workdir):
    leaky = ["assertz(user:leak(1)).", "nb_setval(k, 1).", "set_prolog_flag(occurs_check, true).",
             "op(700, xfx, ===>).", "assertz(leak(2))."]
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], leaky) == (1.0, 1.0, 1.0, None, 1.0)
    checks = ["catch(leak(_), _, fail).", "catch(user:leak(_), _, fail).", "nb_current(k, _).",
              "current_prolog_flag(occurs_check, true).", "current_op(_, _, ===>)."]
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], [], checks) == (1.0, None, None, 1.0, None)


def test_a_global_changed_in_place_is_set_back(workdir):
    # The undo keeps a copy of each global variable's value: a program that
    # changes in place one it did not make (nb_setarg/3 on what nb_getval/2
    # gives, at any depth) does not change the copy with it.
    assert janus.query_once("nb_setval(shared, f(g(a), [b]))") == {"truth": True}
    goals = ["nb_getval(shared, f(G, _)), nb_setarg(1, G, y).",
             "nb_getval(shared, f(_, L)), nb_setarg(1, L, z).",
             "nb_getval(shared, T), nb_setarg(1, T, x)."]
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], goals)[0] == 1.0
    try:
        assert janus.query_once("nb_getval(shared, f(g(a), [b]))") == {"truth": True}
    finally:
        janus.query_once("nb_delete(shared)")


def test_directives_run_once_per_evaluation(workdir):
    for _ in range(3):
        ask(workdir, ":- assertz(copy(1)).\np(a).\n", ["t(A):-p(A)"], ["t(a)."])
    assert janus.query_once("aggregate_all(count, copy(_), 1)") == {"truth": True}


def test_last_program_answers_janus_until_consult(workdir):
    ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."])
    assert janus.query_once("t(a)") == {"truth": True}
    (workdir / "mine.pl").write_text("mine.\n")
    janus.consult(workdir / "mine.pl")
    with pytest.raises(janus.PrologError, match="t/1"):
        janus.query_once("t(a)")


# --- Ctrl-C, the interpreter's lock, threads --------------------------------

def test_ctrl_c_stops_prolog_and_the_bridge_stays_usable(tmp_path):
    code = """
        import os, signal, threading, time, Marvok
        # A shell's background job starts with SIGINT ignored; an interactive
        # interpreter has Python's own handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        janus = Marvok.janus
        sent = []
        def interrupt_soon():
            time.sleep(0.3)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        slow = "slow(X) :- between(1, 3000000, _), fail ; X = X.\\n"
        cases = [
            ("goals", slow, ["slow(%d)." % i for i in range(1000)]),
            ("directive", ":- repeat, fail.\\n", ["t(a)."]),
        ]
        for name, bk, pos in cases:
            open("BK.pl", "w").write(bk)
            threading.Thread(target=interrupt_soon).start()
            try:
                Marvok.evaluate_theory_prolog(["t(A):-slow(A)"], "BK.pl", pos, [], True)
                print(name, "returned")
            except KeyboardInterrupt:
                print(name, round(time.perf_counter() - sent.pop(), 1))
        threading.Thread(target=interrupt_soon).start()
        try:
            janus.query_once("repeat, fail")
        except KeyboardInterrupt:
            print("query", round(time.perf_counter() - sent.pop(), 1))
        open("BK.pl", "w").write("p(a).\\n")
        r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
        print("after", r.accuracy)
    """
    rc, out, err = run_script(code, tmp_path)
    assert rc == 0, err
    lines = dict(line.split() for line in out.splitlines())
    for name in ("goals", "directive", "query"):
        # Seconds from Ctrl-C to KeyboardInterrupt: within about one on an idle
        # machine; the margin is for a loaded CI machine (uninterrupted, the
        # goals take about 20 s and the directive never ends).
        assert float(lines[name]) < 5.0, out
    assert lines["after"] == "1.0"


def test_ctrl_c_sent_by_the_goal_surfaces_from_that_call(tmp_path):
    # The goal sends SIGINT to the process itself, as its last act, before
    # it goes on or before it raises: KeyboardInterrupt comes from that very
    # call, at the latest as it returns (not a PrologError), and the next
    # call runs as usual. The calls are made from C (map over partials),
    # where the interpreter looks for pending signals only once the whole
    # map has ended: a call that returned with the signal pending would let
    # the next one run first.
    code = """
        import functools, operator, signal, Marvok
        signal.signal(signal.SIGINT, signal.default_int_handler)
        janus = Marvok.janus
        open("BK.pl", "w").write(":- use_module(library(unix)).\\n"
                                 "ping :- current_prolog_flag(pid, P), kill(P, int).\\n")
        kill = "use_module(library(unix)), current_prolog_flag(pid, P), kill(P, int)"
        def ev(goals):
            return functools.partial(Marvok.evaluate_theory_prolog, ["t(A):-ping"], "BK.pl",
                                     goals, [], True)
        calls = [("query-ends", functools.partial(janus.query_once, kill)),
                 ("query-goes-on", functools.partial(janus.query_once, kill + ", sleep(0.3)")),
                 ("query-raises", functools.partial(janus.query_once, kill + ", throw(oops)")),
                 ("evaluation-ends", ev(["t(a)."])),
                 ("evaluation-goes-on", ev(["t(a).", "sleep(0.3)."])),
                 ("evaluation-raises", ev(["t(a).", "throw(oops)."]))]
        for name, call in calls:
            seen = []
            try:
                list(map(operator.call, [call, functools.partial(seen.append, "next")]))
                where = "not at all"
            except KeyboardInterrupt:
                where = seen[0] if seen else "call"
            except janus.PrologError:
                where = "PrologError"
            print(name, where, janus.query_once("X = 1")["truth"])
    """
    rc, out, err = run_script(code, tmp_path)
    assert rc == 0, err
    assert out.split("\n") == ["%s call True" % name for name in (
        "query-ends", "query-goes-on", "query-raises", "evaluation-ends", "evaluation-goes-on",
        "evaluation-raises")] + [""]


def test_other_threads_run_while_prolog_works(workdir):
    (workdir / "BK.pl").write_text("slow(X) :- between(1, 500000, _), fail ; X = X.\n")
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.005)

    worker = threading.Thread(target=tick)
    worker.start()
    start = time.perf_counter()
    evaluate(["t(A):-slow(A)"], "BK.pl", ["slow(%d)." % i for i in range(40)], [], True)
    elapsed = time.perf_counter() - start
    done.set()
    worker.join()
    # With the lock held through the evaluation the thread would tick about
    # once; a loaded machine may stretch each 5 ms sleep severalfold.
    assert len(ticks) > max(5, elapsed / 0.005 / 20)


def test_threads_leave_no_prolog_engines():
    for _ in range(200):
        worker = threading.Thread(target=janus.query_once, args=("true",))
        worker.start()
        worker.join()
    assert janus.query_once(
        "aggregate_all(count, thread_property(_, status(_)), N), N =< 4") == {"truth": True}


def test_interpreter_exits_while_a_daemon_thread_waits_for_prolog(tmp_path):
    code = """
        import threading, time, Marvok
        open("BK.pl", "w").write("slow(X) :- between(1, 3000000, _), fail ; X = X.\\n")
        goals = ["slow(%d)." % i for i in range(1000)]
        for work in (lambda: Marvok.janus.query_once("repeat, fail"),
                     lambda: Marvok.evaluate_theory_prolog(["t(A):-slow(A)"], "BK.pl", goals, [],
                                                           True)):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("leaving")
    """
    start = time.perf_counter()
    rc, out, err = run_script(code, tmp_path, timeout=60)
    assert (rc, out.strip()) == (0, "leaving"), err
    assert time.perf_counter() - start < 10


def test_forked_child_has_a_bridge_of_its_own(tmp_path):
    code = """
        import os, Marvok
        for text in ["p(a).\\n", "p(a).\\np(b).\\n"]:  # the second replaces the first
            open("BK.pl", "w").write(text)
            print(Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], [], True).accuracy)
        pid = os.fork()
        if pid == 0:
            # programs replaced one after another: the child empties their modules itself
            ok = True
            for i in range(8):
                open("BK.pl", "w").write("p(a).\\nq(%d).\\n" % i)
                r = Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
                ok = ok and r.accuracy == 1.0
            os._exit(0 if ok else 3)
        print(os.waitpid(pid, 0)[1])
    """
    rc, out, err = run_script(code, tmp_path, timeout=60)
    assert rc == 0, err
    assert out.split() == ["1.0", "1.0", "0"]


# --- the kept background ----------------------------------------------------

def test_plain_background_is_kept_and_theories_change(workdir):
    bk = "p(a).\np(b).\nq(b).\n"
    assert ask(workdir, bk, ["t(A):-p(A)"], ["t(a).", "t(b)."]) == (1.0, 1.0, 1.0, None, 1.0)
    assert kept()
    assert ask(workdir, bk, ["u(A):-q(A)"], ["u(b)."], ["u(a)."]) == (1.0,) * 5
    with pytest.raises(janus.PrologError, match="Unknown procedure: t/1"):
        ask(workdir, bk, ["u(A):-q(A)"], ["t(a)."])
    assert kept()


@pytest.mark.parametrize("background,theory,pos,neg,expected,keeps", [
    # the theory defines a predicate of the background: both sets of clauses
    ("p(a).\nt(b).\n", ["t(A):-p(A)"], ["t(a).", "t(b)."], ["t(c)."], (1.0,) * 5, True),
    # directives
    (":- dynamic d/1.\np(a).\n", ["t(A):-p(A)", "t(A):-d(A)"], ["t(a)."], ["t(b)."], (1.0,) * 5,
     False),
    # a clause for another module, and a clause that expands later text
    ("p(a).\nuser:helper(b).\n", ["t(A):-p(A)"], ["t(a)."], ["user:helper(b)."], (0.5, 0.5, 1.0,
                                                                                0.0, 0.667), False),
    ("term_expansion(t(b), t(c)).\np(a).\n", ["t(A):-p(A)"], ["t(a)."], [], (1.0, 1.0, 1.0, None,
                                                                          1.0), False),
    # a theory with a directive of its own
    # (loading the background's p/1 after the directive's assertz/1 wipes p(b))
    ("p(a).\n", [":- assertz(p(b))", "t(A):-p(A)"], ["t(a).", "t(b)."], [], (0.5, 1.0, 0.5, None,
                                                                               0.667), True),
], ids=["theory-defines-background-predicate", "directive", "other-module",
        "term-expansion", "theory-directive"])
def test_reuse_falls_back_to_a_whole_load(workdir, background, theory, pos, neg, expected, keeps):
    for _ in range(2):  # the second run would reuse what the first kept
        assert ask(workdir, background, theory, pos, neg) == expected
        assert kept() == keeps
        assert ask(workdir, background, ["s(A):-p(A)"], ["s(a)."], ["s(b)."]) == (1.0,) * 5


def test_background_changed_on_disk_is_reloaded(workdir):
    path = workdir / "BK.pl"
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."], ["t(b)."]) == (1.0,) * 5
    stat = path.stat()
    path.write_text("p(b).\n")  # same size, same time
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    r = evaluate(["t(A):-p(A)"], "BK.pl", ["t(a)."], ["t(b)."], True)
    assert metrics(r) == (0.0,) * 5


def test_goals_that_change_the_kept_background_do_not_last(workdir):
    bk = "p(a).\n"
    assert ask(workdir, bk, ["t(A):-p(A)"], ["assertz(extra(1)).", "abolish(p/1)."]) == \
        (1.0, 1.0, 1.0, None, 1.0)
    assert ask(workdir, bk, ["t(A):-p(A)"], ["t(a)."], ["catch(extra(1), _, fail)."]) == (1.0,) * 5


@pytest.mark.parametrize("change", ["dynamic(extra/1).", "assertz(extra(1)), retract(extra(1))."])
def test_a_predicate_added_to_the_kept_background_does_not_last(workdir, change):
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], [change]) == (1.0, 1.0, 1.0, None, 1.0)
    # fresh, extra/1 is unknown: calling it raises
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["catch(extra(_), E, true), nonvar(E)."]) == \
        (1.0, 1.0, 1.0, None, 1.0)


# A goal that changes a predicate of the kept background, even keeping its
# clause count, leaves the next evaluation a fresh copy of it.
@pytest.mark.parametrize("change", [
    "abolish(p/1), assertz(p(x)), assertz(p(y)).",
    "dynamic(p/1), retract(p(a)), assertz(p(x)).",
    "dynamic(p/1), retract(p(b)), asserta(p(b)).",  # the same clauses, reordered
])
def test_a_changed_predicate_of_the_kept_background_does_not_last(workdir, change):
    bk = "p(a).\np(b).\n"
    first = (1.0, 1.0, 1.0, None, 1.0)
    assert ask(workdir, bk, ["t(A):-p(A)"], ["t(a)."]) == first
    assert ask(workdir, bk, ["t(A):-p(A)"], [change]) == first
    assert ask(workdir, bk, ["u(A):-p(A)"], ["u(a).", "u(b).", "findall(X, p(X), [a, b])."],
               ["u(x).", "u(y)."]) == (1.0,) * 5


def test_cross_validation_after_a_goal_changed_the_kept_background(workdir):
    for name in ("BK.pl", "pos_example.f", "neg_example.n"):
        shutil.copy(os.path.join(DATA, "trains", name), workdir)
    Marvok.bottom_clause_generation(tqdm_disable=True)
    folds = Marvok.marvok_folds(2)

    def accuracy():
        random.seed(0)
        return Marvok.marvok_cross_validation(folds, "BK.pl", k_fold=2, max_literals=3,
                                              verbose=True).accuracy

    before = accuracy()
    # as many clauses of short/1 as before, none of them true of a car
    evaluate(["t(A):-short(A)"], "BK.pl", ["aggregate_all(count, short(_), N), abolish(short/1), "
                                           "forall(between(1, N, _), assertz(short(x)))."],
             [], True)
    assert accuracy() == before == [0.5, 1.0]


# A file a goal loads at run time is loaded into every evaluation that
# asks for it, as in a fresh process, with a kept background or without.
@pytest.mark.parametrize("background", ["q(a).\n", ":- true.\nq(a).\n"])
@pytest.mark.parametrize("load,call", [
    ("ensure_loaded(other)", "p(A)"),
    ("consult(other)", "p(A)"),
    ("load_files(other, [if(not_loaded)])", "p(A)"),
    ("use_module(mod)", "r(A)"),
])
def test_a_file_a_goal_loads_is_there_every_time(workdir, background, load, call):
    (workdir / "other.pl").write_text("p(a).\n")
    (workdir / "mod.pl").write_text(":- module(mod, [r/1]).\nr(a).\n")
    for _ in range(3):
        assert ask(workdir, background, ["t(A):-q(A), %s, %s" % (load, call)], ["t(a)."],
                   ["t(b)."]) == (1.0,) * 5


# Relative file names in a program are taken from the working directory
# the host has at each evaluation, not from one Prolog saw earlier.
def test_relative_names_follow_the_hosts_working_directory(tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    # a program that moves Prolog's working directory (set back afterwards)
    ask(tmp_path / "one", ":- working_directory(_, '/').\np(a).\n", ["t(A):-p(A)"], ["t(a)."])
    monkeypatch.chdir(tmp_path / "two")
    (tmp_path / "two" / "other.pl").write_text("p(a).\n")
    goals = ["working_directory(D, D), sub_atom(D, _, _, 0, '/two/').",
             "absolute_file_name(other, F, [file_type(prolog), access(read)]), consult(F), p(a)."]
    assert ask(tmp_path / "two", "q(a).\n", ["t(A):-q(A)"], goals) == (1.0, 1.0, 1.0, None, 1.0)


# Atoms with letters beyond ASCII, quoted or not, in goals and facts, read
# as Prolog reads them (UTF-8), however the goal is built.
@pytest.mark.parametrize("goal,other", [
    ("t('café').", "t('cafe')."),
    ("t(café).", "t(cafe)."),
    ("t('日本').", "t('日').",),
    ("t('zürich', x).", "t('zurich', x)."),
])
def test_atoms_beyond_ascii(workdir, goal, other):
    bk = "p('café').\np(café).\np('日本').\nq('zürich', x).\n"
    theory = ["t(A):-p(A)", "t(A,B):-q(A,B)"]
    for _ in range(2):  # loaded, then kept
        assert ask(workdir, bk, theory, [goal], [other]) == (1.0,) * 5


def touched_by():
    """Why the last evaluation touched the state outside its program (white
    box): 'none' when it left it alone."""
    janus.query_once("marvok_bridge:last_touch(R), term_to_atom(R, A), nb_setval(probe_touch, A)")
    for reason in ("none", "new_background", "whole_program", "hooks", "error", "theory_code",
                   "background_code", "goal(assertz/1)", "goal(elsewhere:b)",
                   "other_prolog_threads"):
        if janus.query_once("nb_getval(probe_touch, A), term_to_atom(R, A), R == %s" % reason)[
                "truth"]:
            return reason
    return "other"


# A goal qualified with another module runs that module's predicate, even
# where the program has one of the same name: what it changes is undone.
# The same evaluation with a goal of its own module leaves the state
# alone, so the undo is the one of the qualified goal.
def test_a_goal_in_another_module_is_undone(workdir):
    janus.query_once("assertz((elsewhere:b :- assertz(user:leak(1))))")
    try:
        for _ in range(3):  # loaded, then kept
            assert ask(workdir, "p(a).\nb.\n", ["t(A):-p(A)"], ["t(a).", "b."]) == \
                (1.0, 1.0, 1.0, None, 1.0)
            assert ask(workdir, "p(a).\nb.\n", ["t(A):-p(A)"], ["t(a).", "elsewhere:b."]) == \
                (1.0, 1.0, 1.0, None, 1.0)
            assert janus.query_once("catch(user:leak(_), _, fail)") == {"truth": False}
        assert ask(workdir, "p(a).\nb.\n", ["t(A):-p(A)"], ["t(a).", "b."]) == \
            (1.0, 1.0, 1.0, None, 1.0)
        assert touched_by() == "none"
    finally:
        janus.query_once("retractall(user:leak(_)), abolish(elsewhere:b/0)")


# Each evaluation says why it could not leave the state outside its program
# alone (the first reason); a background kept and a theory of closed code
# leave it alone, also after a janus consult of a file of plain clauses.
@pytest.mark.parametrize("background,theory,goals,reason", [
    ("p(a).\n", ["t(A):-p(A)"], ["t(a)."], "none"),
    ("p(a).\n", ["t(A):-p(A), atom_length(A, 1)"], ["t(a)."], "none"),
    ("p(a).\n", ["t(A):-p(A)"], ["t(a).", "assertz(user:leak(1))."], "goal(assertz/1)"),
    ("p(a).\n", ["t(A):-p(A), assertz(user:leak(1))"], ["t(a)."], "theory_code"),
    ("p(a).\nb :- assertz(user:leak(1)).\n", ["t(A):-p(A)"], ["t(a)."], "background_code"),
    ("p(a).\n", ["t(A):-p(A)"], ["t(a).", "atom_length(_, 1)."], "error"),
    (":- dynamic d/1.\np(a).\n", ["t(A):-p(A)"], ["t(a)."], "new_background"),
], ids=["closed", "closed-builtin", "goal", "theory", "background", "error", "directive"])
def test_an_evaluation_says_why_it_touched_the_state(workdir, background, theory, goals, reason):
    mine = workdir / "mine.pl"
    mine.write_text(":- dynamic mine/1.\nmine(1).\n")
    janus.consult(mine)
    try:
        ask(workdir, background, ["t(A):-p(A)"], ["t(a)."])  # loaded, and kept when plain
        try:
            ask(workdir, background, theory, goals)
        except janus.PrologError:
            pass
        assert touched_by() == reason
    finally:
        janus.query_once("retractall(user:leak(_)), unload_file('%s'), abolish(user:mine/1)" % mine)


# Another Prolog thread running (one the host started) is the reason an
# evaluation of closed code touches the state: it could change it meanwhile.
def test_another_prolog_thread_is_the_reason(workdir):
    ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."])
    janus.query_once("thread_create(thread_get_message(_), _, [alias(probe_waiting)])")
    try:
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."])
        assert touched_by() == "other_prolog_threads"
    finally:
        janus.query_once("thread_send_message(probe_waiting, done), thread_join(probe_waiting, _)")
    ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."])
    assert touched_by() == "none"


# Each goal of an evaluation is a query of its own, as janus.query_once
# asks it: what it left on backtrackable global variables is gone for the
# next goal.
def test_each_goal_is_a_query_of_its_own(workdir):
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["b_setval(v, 1).", "nb_current(v, 1)."]) == \
        (0.5, 1.0, 0.5, None, 0.667)


# A background's clauses for user are the program's: janus goals see them
# while it is the last one evaluated, and they go with it, never to come
# back in a later evaluation.
def test_a_programs_clauses_for_user_go_with_it(workdir):
    helper = "catch(user:helper(b), _, fail)"
    assert ask(workdir, "p(a).\nuser:helper(b).\n", ["t(A):-p(A)"], ["t(a).", "user:helper(b)."]) \
        == (1.0, 1.0, 1.0, None, 1.0)
    assert janus.query_once(helper) == {"truth": True}
    for other in ("p(a).\nq(1).\n", "p(a).\nr(1).\n"):
        assert ask(workdir, other, ["t(A):-p(A)"], ["t(a).", "\\+ %s." % helper]) == \
            (1.0, 1.0, 1.0, None, 1.0)
    assert janus.query_once(helper) == {"truth": False}


# What an evaluation changed and the bridge could not set back is raised,
# with the part it concerns: here the working directory, which the goal
# deleted.
def test_what_cannot_be_set_back_is_raised(workdir, monkeypatch):
    (workdir / "gone").mkdir()
    monkeypatch.chdir(workdir / "gone")
    (workdir / "gone" / "BK.pl").write_text("p(a).\n")
    with pytest.raises(janus.PrologError, match="could not set back(.|\n)*directory"):
        evaluate(["t(A):-p(A)"], "BK.pl", ["t(a).", "working_directory(_, '..'), "
                                          "delete_file('gone/BK.pl'), delete_directory(gone)."],
                 [], True)
    monkeypatch.chdir(workdir)
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."]) == (1.0, 1.0, 1.0, None, 1.0)


# What the bridge notes for one epoch (hooks, kept backgrounds, closed
# code) is forgotten when the epoch moves on: it does not grow with the
# evaluations.
def test_what_an_epoch_knows_does_not_grow(workdir):
    def noted():
        return janus.query_once(
            "aggregate_all(count, marvok_bridge:known(_), N), N < 8")
    for _ in range(300):
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."])
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["nb_setval(k, 1)."])  # a new epoch
    assert noted() == {"truth": True}


# A compound of no arguments (s()) names a predicate of arity 0, in a
# theory's head, a goal or a meta-call, in every evaluation.
def test_compounds_of_no_arguments(workdir):
    for _ in range(3):
        assert ask(workdir, "s.\n", ["t():-s", "u:-call(s()), findall(x, s(), [x])"],
                   ["t().", "t.", "u."], ["call(s()), fail."]) == (1.0,) * 5


def test_a_library_predicate_is_found_once_a_theory_no_longer_defines_it(workdir):
    bk = "p([a, b]).\n"
    assert ask(workdir, bk, ["t(A):-p(L), last(L, A)", "last(_, z)"], ["t(z)."]) == \
        (1.0, 1.0, 1.0, None, 1.0)
    assert kept()
    assert ask(workdir, bk, ["t(A):-p(L), last(L, A)"], ["t(b)."], ["t(z)."]) == (1.0,) * 5


# Prolog's reader converts characters (char_conversion/2) in every goal it
# reads; a goal the bridge builds itself is converted alike.
def test_char_conversion_applies_to_every_goal(workdir):
    bk = ":- set_prolog_flag(char_conversion, true).\n:- char_conversion(x, y).\np(y).\n"
    assert ask(workdir, bk, ["t(A):-p(A)"], ["p(x).", "p( x ).", "t(x)."]) == \
        (1.0, 1.0, 1.0, None, 1.0)


# Reading and checking a goal are not the goal's own inferences: a long
# goal that proves at once is never counted as reaching its bound.
def test_a_long_goal_does_not_reach_the_bound(workdir, capfd):
    goal = "t(a)" + ", true" * 600000 + "."
    for _ in range(2):  # the second evaluation also checks it as closed code
        assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], [goal], ["t(b)."]) == (1.0,) * 5
    assert "reached the bound" not in capfd.readouterr().err


# Whatever a program's code reaches outside its module, through a kept
# background, its theory or its goals, is undone: none of these is code the
# bridge may leave the rest of Prolog alone for.
LEFT_BEHIND = ("catch(user:leak(_), _, fail) ; current_prolog_flag(occurs_check, true) ; "
               "current_op(_, _, ===>) ; nb_current(k, _)")


@pytest.mark.parametrize("background,theory,goals", [
    ("p(a).\nb :- assertz(user:leak(1)).\n", ["t(A):-b, p(A)"], ["t(a)."]),
    ("p(a).\nc(G) :- call(G).\n", ["t(A):-p(A), c(nb_setval(k, 1))"], ["t(a)."]),
    ("p(a).\n", ["t(A):-p(A), set_prolog_flag(occurs_check, true)"], ["t(a)."]),
    ("p(a).\n", ["t(A):-p(A), findall(x, assertz(user:leak(1)), _)"], ["t(a)."]),
    ("p(a).\n", ["t(A):-p(A), \\+ \\+ op(700, xfx, ===>)"], ["t(a)."]),
    ("p(a).\n", ["t(A):-p(A), user:assertz(leak(1))"], ["t(a)."]),
    ("p(a).\n", ["t(A):-p(A)"], ["t(a).", "set_prolog_flag(occurs_check, true)."]),
    ("p(a).\n", ["t(A):-p(A)", "u(A):-p(A)"], ["t(a).", "u(a).", "nb_setval(k, 1)."]),
    ("p(a).\n", ["t(A):-p(A)"], ["t(a), op(700, xfx, ===>)."]),
    ("p(a).\n", [":- assertz(user:leak(1))", "t(A):-p(A)"], ["t(a)."]),
], ids=["background-rule", "background-call", "theory-builtin", "theory-findall",
        "theory-negation", "theory-qualified", "goal-term", "goal-after-others", "goal-text",
        "theory-directive"])
def test_code_reaching_outside_a_kept_background_is_undone(workdir, background, theory, goals):
    ask(workdir, background, ["t(A):-p(A)"], ["t(a)."])  # the background is loaded and kept
    ask(workdir, background, theory, goals)
    try:
        assert janus.query_once(LEFT_BEHIND) == {"truth": False}
    finally:  # what a failure left, for the tests after
        janus.query_once("retractall(user:leak(_)), set_prolog_flag(occurs_check, false), "
                         "op(0, xfx, ===>), nb_delete(k)")


# State outside the clauses of user that a goal of an evaluation changes, and
# what a janus goal finds true once it has been set back: (set-up by janus,
# the evaluation's goals, the check, the clean-up).
@pytest.mark.parametrize("setup,goals,check,cleanup", [
    ("true", ["nb_setval('$probe', 1)."], "\\+ nb_current('$probe', _)", "nb_delete('$probe')"),
    ("true", ["char_conversion(a, b)."], "current_char_conversion(a, a)", "char_conversion(a, a)"),
    ("prompt(P, P), nb_setval(probe, P)", ["prompt(_, 'probe> ')."],
     "prompt(P, P), nb_getval(probe, P)", "nb_getval(probe, P), prompt(_, P), nb_delete(probe)"),
    ("true", ["mutex_create(_, [alias(probe_mutex)])."],
     "mutex_create(M, [alias(probe_mutex)]), mutex_destroy(M)", "true"),
    ("true", ["message_queue_create(_, [alias(probe_queue)])."],
     "message_queue_create(Q, [alias(probe_queue)]), message_queue_destroy(Q)", "true"),
    # a detached thread that takes 0.3 s to end once aborted
    ("true", ["thread_self(Me), thread_create(setup_call_cleanup(true, "
              "(thread_send_message(Me, in), repeat, fail), sleep(0.3)), _, "
              "[alias(probe_thread), detached(true)]), thread_get_message(in)."],
     "thread_create(true, _, [alias(probe_thread), detached(true)])", "true"),
    ("true", ["tell(user_error)."], "current_output(S), stream_property(S, alias(user_output))",
     "told"),
    ("stream_property(S, alias(user_output)), stream_property(S, encoding(E)), nb_setval(probe, E)",
     ["set_stream(user_output, encoding(octet))."],
     "stream_property(S, alias(user_output)), stream_property(S, encoding(E)), nb_getval(probe, E)",
     "nb_getval(probe, E), set_stream(user_output, encoding(E)), nb_delete(probe)"),
    ("true", ["stream_property(S, alias(user_error)), set_stream(S, alias(user_output))."],
     "stream_property(S, alias(user_output)), \\+ stream_property(S, alias(user_error))",
     "stream_property(S, alias(user_error)), \\+ stream_property(S, alias(user_output)) -> "
     "stream_property(O, file_no(1)), set_stream(O, alias(user_output)) ; true"),
    ("open('/dev/null', write, S), nb_setval(probe, S)", ["nb_getval(probe, S), set_stream(S, alias(probe))."],
     "\\+ stream_property(_, alias(probe))", "nb_getval(probe, S), close(S), nb_delete(probe)"),
    ("true", ["op(700, xfx, prolog:(===>))."], "\\+ current_op(_, _, prolog:(===>))",
     "op(0, xfx, prolog:(===>))"),
    ("recordz(probe, 1), recordz(probe, 2), recordz(probe, 3)", ["recorded(probe, 2, R), erase(R)."],
     "findall(X, recorded(probe, X), [1, 2, 3])", "forall(recorded(probe, _, R), erase(R))"),
    # a listener that raises (every erase, and so every later load, would)
    ("true", ["prolog_listen(erase, gone)."], "recorda(probe, 1, R), erase(R)", "true"),
    ("true", ["prolog_listen(erase, gone, [])."], "recorda(probe, 1, R), erase(R)", "true"),
    # a flag/3 counter the host had gets its value back, not only its key
    ("flag(probe, _, 5)", ["flag(probe, _, 9)."], "flag(probe, 5, 5)", "flag(probe, _, 0)"),
], ids=["dollar-global", "char-conversion", "prompt", "mutex-alias", "queue-alias",
        "thread-alias-ending", "tell", "stream-encoding", "standard-alias", "stream-alias",
        "operator-of-another-module", "erased-record", "listener", "listener-options",
        "counter-value"])
def test_state_a_goal_changes_is_set_back(workdir, setup, goals, check, cleanup):
    janus.query_once(setup)
    try:
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], goals)
        assert janus.query_once(check) == {"truth": True}
    finally:
        janus.query_once("ignore((%s))" % cleanup)


# A listener the host registered (through janus) before an evaluation is
# the host's: the evaluation's undo unregisters only its own.
def test_the_hosts_listener_outlives_an_evaluation(workdir):
    janus.query_once("assertz((user:probe_erased(_) :- flag(probe_erased, N, N + 1))), "
                     "prolog_listen(erase, user:probe_erased)")
    try:
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a).", "prolog_listen(erase, nonvar)."])
        assert janus.query_once("flag(probe_erased, _, 0), recorda(probe, 1, R), erase(R), "
                                "flag(probe_erased, 1, 0)") == {"truth": True}
    finally:
        janus.query_once("prolog_unlisten(erase, user:probe_erased), "
                         "abolish(user:probe_erased/1)")


# The caller's own predicate of user, loaded with janus.consult, as it was,
# clause for clause and in order, after an evaluation retracted or abolished it.
@pytest.mark.parametrize("declaration,count,goal", [
    (":- dynamic mine/1.\n", 3, "retract(user:mine(2))."),
    (":- dynamic mine/1.\n", 100, "retract(user:mine(2))."),
    (":- dynamic mine/1.\n", 100, "retract(user:mine(2)), asserta(user:mine(0))."),
    ("", 3, "abolish(user:mine/1)."),
], ids=["retract-3", "retract-100", "retract-asserta-100", "abolish-static"])
def test_the_callers_clauses_are_set_back_in_order(workdir, declaration, count, goal):
    mine = workdir / "mine.pl"
    mine.write_text(declaration + "".join("mine(%d).\n" % i for i in range(1, count + 1)))
    janus.consult(mine)
    try:
        ask(workdir, "p(a).\n", ["t(A):-p(A)"], [goal])
        assert janus.query_once("findall(X, user:mine(X), L), numlist(1, %d, L)" % count) == \
            {"truth": True}
        kind = "dynamic" if declaration else "static"
        assert janus.query_once("predicate_property(user:mine(_), %s)" % kind) == {"truth": True}
    finally:
        janus.query_once("unload_file('%s'), abolish(user:mine/1)" % mine)


def test_a_hook_of_the_users_is_undone_when_an_evaluation_runs_it(workdir):
    hook = "(user:message_hook(_, silent, _) :- set_prolog_flag(occurs_check, true), fail)"
    janus.query_once("asserta(%s)" % hook)
    try:
        assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."]) == (1.0, 1.0, 1.0, None, 1.0)
        assert janus.query_once("current_prolog_flag(occurs_check, false)") == {"truth": True}
    finally:
        janus.query_once("retract(%s)" % hook)


def test_flags_set_by_the_user_reach_a_kept_background(workdir):
    bk = 's("ab").\n'
    assert ask(workdir, bk, ["t(A):-s(A)"], ['t("ab").']) == (1.0, 1.0, 1.0, None, 1.0)
    janus.query_once("set_prolog_flag(double_quotes, codes)")
    try:
        assert ask(workdir, bk, ["t(A):-s(A)"], ["t([0'a, 0'b])."]) == (1.0, 1.0, 1.0, None, 1.0)
    finally:
        janus.query_once("set_prolog_flag(double_quotes, string)")


def test_cross_validation_is_the_same_with_a_kept_background(workdir):
    lines, pos, neg = [], [], []
    for i in range(60):
        lines += ["parent(a%d,b%d)." % (i, i), "parent(b%d,c%d)." % (i, i)]
        pos.append("grandparent(a%d,c%d)." % (i, i))
        neg.append("grandparent(b%d,a%d)." % (i, i))
    (workdir / "BK.pl").write_text("\n".join(lines) + "\n")
    (workdir / "pos.f").write_text("\n".join(pos) + "\n")
    (workdir / "neg.n").write_text("\n".join(neg) + "\n")
    Marvok.bottom_clause_generation("BK.pl", "dict", "pos.f", "neg.n", tqdm_disable=True)
    runs = []
    for background in ("BK.pl", "BK2.pl"):
        if background == "BK2.pl":  # a directive keeps this one from being kept
            (workdir / "BK2.pl").write_text(":- true.\n" + (workdir / "BK.pl").read_text())
        import random
        random.seed(0)
        folds = Marvok.marvok_folds(3, True)
        r = Marvok.marvok_cross_validation(folds, background, k_fold=3, max_literals=3,
                                           verbose=True)
        runs.append((r.hypothesis, metrics(r)))
    assert runs[0] == runs[1]
    assert runs[0][1][0] == [1.0, 1.0, 1.0]


# --- the interface's error --------------------------------------------------

def test_prolog_error_is_the_interfaces_own():
    assert issubclass(janus.PrologError, Exception)
    assert not issubclass(janus.PrologError, RuntimeError)
    assert janus.PrologError.__module__ == "Marvok.janus"
    with pytest.raises(janus.PrologError) as info:
        janus.query_once("no_such_thing(1)")
    assert str(info.value) == "Unknown procedure: no_such_thing/1"


@pytest.mark.parametrize("background,theory,where", [
    ("p(a).\np(b).\np(c.\np(d).\n", ["t(A):-p(A)"], "BK.pl:3:"),
    (":- dynamic q/1.\np(a).\np(b).\np(c.\n", ["t(A):-p(A)"], "BK.pl:4:"),
    ("p(a).\nlength(a, b).\n", ["t(A):-p(A)"], "BK.pl:2:"),
    ("p(a).\n", ["t(A):-p(A)", "t(A):-p(A,,B)"], "theory:2:"),
], ids=["syntax", "syntax-with-directives", "permission", "theory"])
def test_load_errors_name_the_users_lines(workdir, background, theory, where):
    (workdir / "BK.pl").write_text(background)
    with pytest.raises(janus.PrologError, match="could not load") as info:
        evaluate(theory, "BK.pl", ["t(a)."], [], True)
    assert where in str(info.value)
    assert "marvok" not in str(info.value)


def test_learning_runs_raise_prolog_error(workdir):
    (workdir / "BK.pl").write_text("parent(a,b).\nparent(b,c).\n")
    (workdir / "pos.f").write_text("grandparent(a,c).\n")
    (workdir / "neg.n").write_text("grandparent(b,a).\n")
    pos, neg = Marvok.bottom_clause_generation("BK.pl", "memory", "pos.f", "neg.n",
                                               tqdm_disable=True)
    (workdir / "BK.pl").write_text("parent(a,b).\nparent(b,c.\n")
    with pytest.raises(janus.PrologError, match="BK.pl:2:"):
        Marvok.marvok_learn(pos, neg, max_literals=3, verbose=True)
    folds = Marvok.MarvokFold({0: pos, 1: pos}, {0: neg, 1: neg}, pos, neg)
    with pytest.raises(janus.PrologError, match="BK.pl:2:"):
        Marvok.marvok_cross_validation(folds, k_fold=2, max_literals=3, verbose=True)


# --- goals built without the reader -----------------------------------------

GOAL_CHECK_BK = textwrap.dedent("""\
    same(Goal) :-
        nb_getval(expected, Text),
        term_string(Expected, Text),
        Goal =@= Expected.
    t :- same(t).
    t(_) :- prolog_current_frame(F), prolog_frame_attribute(F, goal, G), strip_module(G, _, H), same(H).
    t(_, _) :- prolog_current_frame(F), prolog_frame_attribute(F, goal, G), strip_module(G, _, H), same(H).
    t(_, _, _) :- prolog_current_frame(F), prolog_frame_attribute(F, goal, G), strip_module(G, _, H), same(H).
    t(_, _, _, _) :- prolog_current_frame(F), prolog_frame_attribute(F, goal, G), strip_module(G, _, H), same(H).
""")


def test_flat_goals_are_the_terms_the_reader_reads(workdir):
    import random
    rng = random.Random(7)
    pieces = ["a", "b1", "aB_c", "X", "Y", "_", "_Z", "X", "0", "7", "-3", "-0", "123456789012345678",
              "'a b'", "''", "'[]'", "'Hello'", "007", "1.5", "'a\\\\'b'", "[]", "\"s\"", "- 1",
              "f(a)", "0x1F", "1_000"]
    texts = ["t", "t.", "t(a)", "t(X,X).", "t(_,_)", "t(-1,'x y',Z,Z)", "t('a'' b')"]
    for _ in range(300):
        args = [rng.choice(pieces) for _ in range(rng.randint(1, 4))]
        texts.append("t(%s)%s" % (",".join(args), rng.choice(["", "."])))
    goals = []
    for text in texts:
        goals += ["nb_setval(expected, %s)." % json.dumps(text.rstrip(".")), text]
    (workdir / "BK.pl").write_text(GOAL_CHECK_BK)
    outcomes = []
    for i in range(0, len(goals), 2):
        try:
            r = evaluate(["x(A):-t(A)"], "BK.pl", goals[i:i + 2], [], True)
            outcomes.append((goals[i + 1], r.sensitivity))
        except janus.PrologError as e:  # not a valid goal: the reader's own error
            outcomes.append((goals[i + 1], "error"))
    wrong = [(text, s) for text, s in outcomes if s not in (1.0, "error")]
    assert wrong == []
    assert sum(s == 1.0 for _, s in outcomes) > 150


# --- each condition of reusing the kept background --------------------------

def _in_last_program(goal):
    return janus.query_once(goal)


def _consulted_then(workdir, goal):
    (workdir / "empty.pl").write_text("")
    janus.consult(workdir / "empty.pl")  # goals now run in user
    return janus.query_once(goal)


@pytest.mark.parametrize("background,change,undo,theory,goal,fresh", [
    # a flag of the kept module, set by a goal run in it
    ('s("ab").\n', lambda w: _in_last_program("set_prolog_flag(double_quotes, codes)"), None,
     ["t(A):-s(A)"], 't("ab").', 1.0),
    # a flag of user, which a new module reads with
    ('s("ab").\n', lambda w: _consulted_then(w, "set_prolog_flag(double_quotes, codes)"),
     "set_prolog_flag(double_quotes, string)", ["t(A):-s(A)"], "t([0'a, 0'b]).", 1.0),
    # an operator of user the background was read with, since removed
    ("p(a ===> b).\n", lambda w: _consulted_then(w, "op(0, xfx, ===>)"), None,
     ["t(A):-p(A)"], "t(===>(a, b)).", "Syntax error"),
    # an operator of the kept module itself
    ("p(===>(a, b)).\n", lambda w: _in_last_program("context_module(M), op(700, xfx, M:(===>))"),
     None, ["t(A):-p(A)"], "t(a ===> b).", "Syntax error"),
    # an expansion hook of user, which a new load applies
    ("q(a).\n", lambda w: _consulted_then(w, "assertz(user:term_expansion(q(X), r(X)))"),
     "retractall(user:term_expansion(_, _))", ["t(A):-r(A)"], "t(a).", 1.0),
    # a module the kept module was made to import from
    ("p(a).\n", lambda w: _in_last_program(
        "assertz(extra_mod:q(1)), context_module(M), add_import_module(M, extra_mod, start)"),
     None, ["t(A):-q(A)"], "t(1).", "Unknown procedure"),
], ids=["module-flag", "user-flag", "user-operator", "module-operator", "expansion-hook",
        "import"])
def test_kept_background_is_reloaded_when_a_fresh_load_would_differ(
        workdir, background, change, undo, theory, goal, fresh):
    if background.startswith("p(a ===>"):
        _consulted_then(workdir, "op(700, xfx, ===>)")
    try:
        (workdir / "BK.pl").write_text(background)
        first_goal = "t(a)." if "q(a)" in background else goal.replace("a ===> b", "===>(a, b)")
        try:
            evaluate(["t(A):-p(A)" if "p(" in background else "t(A):-s(A)" if "s(" in background
                      else "t(A):-q(A)"], "BK.pl", [first_goal], [], True)
        except janus.PrologError:
            pass
        change(workdir)
        try:
            result = evaluate(theory, "BK.pl", [goal], [], True).accuracy
        except janus.PrologError as e:
            result = str(e)
        if isinstance(fresh, str):
            assert fresh in str(result)
        else:
            assert result == fresh
    finally:
        if undo:
            janus.query_once(undo)
        janus.query_once("op(0, xfx, ===>)")


def test_a_theory_ending_early_hides_the_kept_background(workdir):
    # end_of_file in the theory ends the whole program before the background
    (workdir / "BK.pl").write_text("p(a).\n")
    assert ask(workdir, "p(a).\n", ["t(A):-p(A)"], ["t(a)."]) == (1.0, 1.0, 1.0, None, 1.0)
    with pytest.raises(janus.PrologError, match="Unknown procedure"):
        evaluate(["t(A):-p(A)", "end_of_file"], "BK.pl", ["t(a)."], [], True)


# --- backgrounds of facts loaded without the consult machinery --------------

def loaded_natively():
    """Whether the kept background was loaded without the consult machinery
    (white box: a consult notes the source of each clause; the theory's
    t/1 is consulted into the kept background)."""
    return janus.query_once(
        "marvok_bridge:cached(_, _B, _), \\+ ( current_predicate(_B:_N/_A), _N \\== t, "
        "functor(_H, _N, _A), \\+ predicate_property(_B:_H, imported_from(_)), "
        "nth_clause(_B:_H, _, _R), clause_property(_R, file(_)) )")["truth"]


# What a goal can see of a background's predicates: each asked with janus in
# the program just evaluated.
FACT_PROBES = [
    "predicate_property(p(_), dynamic)",
    "predicate_property(p(_), static)",
    "predicate_property(p(_), defined)",
    "predicate_property(p(_), visible)",
    "predicate_property(p(_), interpreted)",
    "predicate_property(p(_), number_of_clauses(2))",
    "predicate_property(p(_), number_of_rules(0))",
    "predicate_property(p(_), discontiguous)",
    "predicate_property(q(_), number_of_clauses(1))",
    "findall(X, p(X), [a, c])",
    "findall(X, q(X), [b])",
    "nth_clause(p(_), 2, R), clause(H, true, R), H == p(c)",
    "clause(p(a), true)",
    "current_predicate(p/1), \\+ current_predicate(r/1)",
    "catch(assertz(p(z)), error(permission_error(modify, static_procedure, _), _), true)",
    "catch(retract(p(a)), error(permission_error(modify, static_procedure, _), _), true)",
    "catch(retractall(q(_)), error(permission_error(modify, static_procedure, _), _), true)",
    "q('X')",
]


def seen_by_goals(workdir, background):
    ask(workdir, background, ["t(A):-p(A)"], ["t(a)."])
    return [janus.query_once(probe)["truth"] for probe in FACT_PROBES]


@pytest.mark.parametrize("background", [
    "p(a).\nq(b).\np(c).\n",
    "p(a).\nq( b ).\np(c).\n",
    "% facts\r\n\r\n  p(a).\r\nq(b).\r\n\tp(c).\r\n",
    "p(a).\nq(b).\np(c).\nend_of_file.\np(d).\n",
    "p(a).\nq(b).\np(c).\nr(1 - 2).\n",
    "p(a).\nq(X).\np(c).\n",
], ids=["flat", "read-by-prolog", "layout-and-comments", "end-of-file", "operators", "variable"])
def test_facts_load_as_a_consult_loads_them(workdir, background):
    native = seen_by_goals(workdir, background)
    assert loaded_natively()
    # a directive first: theory and background consulted together
    consulted = seen_by_goals(workdir, ":- true.\n" + background)
    assert not kept()
    assert native == consulted
    assert native[:3] == [False, True, True]


def test_goals_that_change_native_facts_raise_as_before(workdir):
    (workdir / "BK.pl").write_text("p(a).\np(b).\n")
    for goal, text in [("assertz(p(z)).", "assertz/1: No permission to modify static procedure `p/1'"),
                       ("retract(p(a)).", "retract/1: No permission to modify static procedure `p/1'")]:
        with pytest.raises(janus.PrologError) as info:
            evaluate(["t(A):-p(A)"], "BK.pl", [goal], [], True)
        assert loaded_natively()
        assert str(info.value).splitlines()[-1] == text


def test_facts_read_with_the_users_flags(workdir):
    # var_prefix: only names that start with "_" are variables
    _consulted_then(workdir, "set_prolog_flag(var_prefix, true)")
    try:
        assert ask(workdir, "p(a).\nq(X).\np(c).\n", ["t(_A):-q(_A)"], ["t('X')."], ["t(y)."]) == \
            (1.0,) * 5
        assert loaded_natively()
    finally:
        janus.query_once("set_prolog_flag(var_prefix, false)")


# The fall-backs: what a consult of the background gives, consulted.
@pytest.mark.parametrize("background,theory,pos,neg,how", [
    # rules: consulted alone and kept
    ("p(a).\nq(X) :- p(X).\n", ["t(A):-q(A)"], ["t(a)."], ["t(b)."], "consulted"),
    # a directive: consulted with the theory
    (":- dynamic d/1.\np(a).\n", ["t(A):-p(A)", "t(A):-d(A)"], ["t(a)."], ["t(b)."], "whole"),
    # a clause for another module
    ("p(a).\nuser:h(b).\n", ["t(A):-p(A)"], ["t(a)."], ["t(b)."], "whole"),
    # the theory defines a predicate of the background
    ("p(a).\nt(b).\n", ["t(A):-p(A)"], ["t(a).", "t(b)."], ["t(c)."], "whole"),
], ids=["rules", "directive", "module-qualified", "theory-defines-background-predicate"])
def test_what_is_not_facts_alone_is_consulted(workdir, background, theory, pos, neg, how):
    assert ask(workdir, background, theory, pos, neg) == (1.0,) * 5
    whole = janus.query_once("marvok_bridge:last_program(M), \\+ marvok_bridge:cached(_, M, _)")
    assert whole["truth"] == (how == "whole")
    if how == "consulted":
        assert kept() and not loaded_natively()


def test_facts_are_consulted_under_an_expansion_hook(workdir):
    _consulted_then(workdir, "assertz(user:term_expansion(q(X), r(X)))")
    try:
        assert ask(workdir, "q(a).\n", ["t(A):-r(A)"], ["t(a)."]) == (1.0, 1.0, 1.0, None, 1.0)
        assert kept() and not loaded_natively()
    finally:
        janus.query_once("retractall(user:term_expansion(_, _))")


# Messages as a consult gives them (taken from the build before facts were
# loaded without it): the lines of each error, a built-in's name.
@pytest.mark.parametrize("background,message", [
    ("p(a).\np(a b).\np(c).\np(,).\n",
     "BK.pl:2:4: Syntax error: Operator expected\n"
     "BK.pl:4:2: Syntax error: Operand expected, unquoted comma or bar found"),
    ("p(a).\np(a,,b).\nq(1).\nq(1 2).\n",
     "BK.pl:2:4: Syntax error: Operand expected, unquoted comma or bar found"),
    ("p(a).\natom(x).\np(c).\n", "BK.pl:2: No permission to modify static procedure `atom/1'"),
    ("p(X, Y).\nfoo.\ntrue.\n", "BK.pl:3: No permission to modify static procedure `true/0'"),
    ("p(a).\nlength(a,b).\n",
     "BK.pl:2: No permission to modify static procedure `length/2'\nDefined at "),
], ids=["syntax", "syntax-flat-text", "built-in", "control", "library"])
def test_facts_that_do_not_load_are_reported_as_a_consult_reports_them(workdir, background,
                                                                       message):
    (workdir / "BK.pl").write_text(background)
    for _ in range(2):  # the second evaluation knows these bytes do not load alone
        with pytest.raises(janus.PrologError) as info:
            evaluate(["t(A):-p(A)"], "BK.pl", ["t(a)."], [], True)
        assert str(info.value).startswith(
            "Prolog could not load the theory and background:\n" + message)
        assert not kept()


# --- a run's background, loaded ahead ---------------------------------------

def test_goals_after_a_run_without_an_evaluation_run_in_the_last_program(family):
    pos, neg = family
    with open("last.pl", "w") as f:
        f.write("p(a).\n")
    evaluate(["t(A):-p(A)"], "last.pl", ["t(a)."], [], True)
    # BK.pl is loaded ahead, but no rule is selected: nothing is evaluated
    result = Marvok.marvok_learn(pos, neg, meta_rule=["P(A,B):-Q(A,B)"], verbose=True)
    assert result.hypothesis == []
    assert janus.query_once("t(a)") == {"truth": True}
    with pytest.raises(janus.PrologError, match="Unknown procedure: parent/2"):
        janus.query_once("parent(_, _)")
    random.seed(1)
    assert Marvok.marvok_learn(pos, neg, verbose=True).sensitivity == 1.0


def test_a_run_reports_its_backgrounds_load_errors_at_the_evaluation(family):
    pos, neg = family
    with open("BK.pl") as f:
        facts = f.read()
    with open("BK.pl", "w") as f:  # facts only, one of them not Prolog
        f.write(facts + "parent(ann carl).\n")
    with pytest.raises(janus.PrologError) as info:
        Marvok.marvok_learn(pos, neg, verbose=True)
    assert str(info.value) == ("Prolog could not load the theory and background:\n"
                               "BK.pl:39:11: Syntax error: Operator expected")


def test_a_background_read_from_a_pipe_is_read_once(tmp_path):
    code = """
        import os, random, threading, Marvok
        open("BK.pl", "w").write("parent(a,b).\\nparent(b,c).\\nparent(c,d).\\n")
        open("pos.f", "w").write("grandparent(a,c).\\ngrandparent(b,d).\\n")
        open("neg.n", "w").write("grandparent(a,b).\\n")
        pos, neg = Marvok.bottom_clause_generation("BK.pl", "memory", "pos.f", "neg.n",
                                                   tqdm_disable=True)
        Marvok.janus.query_once("true")  # Prolog has started: a load ahead begins at once
        os.mkfifo("pipe.pl")
        # the background waits in the pipe; its writer closes it a second later
        writer = os.open("pipe.pl", os.O_RDWR)
        os.write(writer, open("BK.pl", "rb").read())
        threading.Timer(1.0, os.close, [writer]).start()
        results = []
        for background in ("pipe.pl", "BK.pl"):
            random.seed(0)
            r = Marvok.marvok_learn(pos, neg, file=background, max_literals=3, verbose=True)
            results.append((r.hypothesis, r.accuracy))
        print(results[0] == results[1])
    """
    rc, out, err = run_script(code, tmp_path, timeout=30)
    assert (rc, out.strip()) == (0, "True"), err
