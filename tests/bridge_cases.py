"""Scripts that each run in a fresh interpreter and print what the Prolog
bridge gave, with the output a sound bridge prints: what an evaluation
leaves behind, and how the bridge comes back after Ctrl-C. Used by
tests/test_prolog_recovery.py (each once) and scripts/stress_bridge.py
(each many times, under load)."""
import os
import subprocess
import sys
import textwrap

# Imports, a working directory of its own, Ctrl-C as in an interactive
# interpreter (a shell's background job starts with SIGINT ignored), and
# ev(theory, pos, neg): the metrics, or the last line of a PrologError.
PRELUDE = """
import os, signal, sys, tempfile, threading, time
import Marvok
signal.signal(signal.SIGINT, signal.default_int_handler)
os.chdir(tempfile.mkdtemp())
janus = Marvok.janus

def bk(text):
    with open("BK.pl", "w") as f:
        f.write(text)

def ev(theory, pos, neg=()):
    try:
        return Marvok.evaluate_theory_prolog(theory, "BK.pl", list(pos), list(neg), True).accuracy
    except janus.PrologError as e:
        return str(e).splitlines()[-1]

def interrupt_after(seconds, go=None):
    def send():
        if go is not None:
            go.wait()  # the time is counted from go.set()
        time.sleep(seconds)
        os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=send)
    sender.start()
    return sender

def getenv(name):
    import ctypes
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return value.decode() if value is not None else None
"""

# name: (script, expected output)
CASES = {
    # A predicate tabled at run time, then other theories over the same
    # background: the module holding it used to be freed twice.
    "tabled-at-run-time": ("""
bk("p(a). p(b). r(X) :- p(X). s(X) :- table(r/1), r(X).\\n")
out = [ev(["%s(A):-%s" % (h, b)], ["%s(a)." % h], ["%s(c)." % h])
       for h, b in [("t", "s(A)"), ("u", "p(A)"), ("v", "r(A)"), ("w", "s(A)"), ("x", "p(A)"),
                    ("y", "s(A)"), ("z", "p(A)")]]
bk("p(a). p(b). r(X) :- p(X).\\n")
out += [ev(["t(A):-r(A)"], ["table(r/1).", "t(a)."], ["t(c)."])]
out += [ev(["%s(A):-r(A)" % h], ["%s(a)." % h], ["%s(c)." % h]) for h in "uvw"]
print(out)
""", str([1.0] * 11)),
    # Prolog's libraries that keep state of their own (global variables
    # their hooks make, hook clauses of user, flags) answer in every
    # evaluation as in a fresh process, evaluated in turn with another
    # background; a CHR store, like every binding, lasts for one goal.
    "libraries-answer-every-time": ("""
libraries = [
    (":- use_module(library(clpfd)).\\np(X) :- X #= Y + 1, Y in 2..3, Y #\\\\= 2.\\n"
     "q(X) :- Y #> 3, Y #< 5, label([Y]), X = Y.\\n",
     ["t(A):-p(A)", "u(A):-q(A)"], ["t(4).", "u(4)."], ["t(3).", "u(3)."]),
    (":- use_module(library(clpb)).\\np(X) :- sat(X+Y), sat(~Y), labeling([X]).\\n",
     ["t(A):-p(A)"], ["t(1)."], ["t(0)."]),
    (":- use_module(library(chr)).\\n:- chr_constraint gcd/1, get/1, c/1.\\n"
     "gcd(0) <=> true.\\ngcd(N) \\\\ gcd(M) <=> N =< M | L is M mod N, gcd(L).\\n"
     "gcd(N) \\\\ get(X) <=> X = N.\\nc(X) \\\\ c(X) <=> true.\\n"
     "p(X) :- gcd(9), gcd(6), get(X).\\nq(X) :- gcd(4), gcd(2), get(X).\\n"
     "r(X) :- c(X), c(X), findall(Y, find_chr_constraint(c(Y)), [X]).\\n",
     ["t(A):-p(A)", "u(A):-q(A)", "v(A):-r(A)"], ["t(3).", "u(2).", "v(4).", "v(5)."],
     ["t(4).", "v(x), fail."]),
    (":- table path/2.\\npath(X, Y) :- path(X, Z), e(Z, Y).\\npath(X, Y) :- e(X, Y).\\n"
     "e(1, 2).\\ne(2, 3).\\ne(3, 1).\\np(X) :- path(1, X).\\n",
     ["t(A):-p(A)"], ["t(3)."], ["t(4)."]),
    (":- use_module(library(aggregate)).\\ne(1).\\ne(2).\\np(X) :- aggregate_all(count, e(_), X).\\n",
     ["t(A):-p(A)"], ["t(2)."], ["t(3)."]),
]
out = []
for i in range(3):
    for background, theory, pos, neg in libraries:
        bk(background)
        out.append(ev(theory, pos, neg))
        bk("o(1).\\n")
        out.append(ev(["t(A):-o(A)"], ["t(1)."], ["t(2)."]))
    if i == 0:  # the hooks clpfd gave user when an evaluation loaded it serve a new thread
        out.append(janus.query_once("thread_create(( clpfd:'#='(X, 1 + 2), X == 3 ), T), "
                                    "thread_join(T, true)")["truth"])
print(out)
""", str([1.0] * 10 + [True] + [1.0] * 20)),
    # Every halt is refused, however many: from a background's directive
    # (over ten folds), from goals and from janus, halt(abort) too; Prolog
    # used to give up refusing at the tenth and end the process with
    # halt's status. The process ends as Python ends it, atexit included.
    "every-halt-refused": ("""
import atexit
atexit.register(lambda: print("atexit"))
bk("p(a).\\n:- halt.\\n")
out = set()
for _ in range(12):
    out.add(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]))
bk(":- true.\\np(a).\\n")  # loaded whole: the module of each program sees halt/1 of system
for goal in ["halt.", "halt(3).", "halt(abort).", "call(halt).", "system:halt(0).", "h."] * 3:
    out.add(ev(["t(A):-p(A)", "h:-halt(1)"], ["t(a).", goal], ["t(b)."]))
bk("q(a).\\n")  # the programs that called halt are emptied meanwhile: halt/1 stays wrapped
out.add(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
janus.query_once("marvok_bridge:collector_idle")
for goal in ["halt", "halt(0)"] * 6:
    try:
        janus.query_once(goal)
    except janus.PrologError as e:
        out.add(str(e))
out.add(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
print(sorted(map(str, out)))
""", "['1.0', 'halt/1 was called; Prolog cannot stop the host process']\natexit"),
    # A thread that a background starts and that halts: its halt is refused
    # like any other, and Prolog goes on creating threads and serving goals
    # that block (it used to abort the evaluation, refuse every later
    # thread and end the process at the next sleep/1).
    "thread-halts": ("""
bk(":- thread_create(halt, _, [detached(true)]).\\np(a).\\n")
out = set()
for _ in range(20):
    out.add(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]))
time.sleep(0.2)
bk(":- thread_create(true, T, []), thread_join(T, true).\\np(a).\\n")
out.add(ev(["t(A):-p(A)"], ["t(a).", "sleep(0.01)."], ["t(b)."]))
out.add("sleep %s" % janus.query_once("sleep(0.01)")["truth"])
print(sorted(map(str, out)))
""", "['1.0', 'sleep True']"),
    # A static predicate of two clauses with a rational number as the first
    # argument of a clause head makes SWI-Prolog 9.0.4 abort the process
    # when it is called: such a background, theory or consulted file is
    # refused, naming the line, and the rest runs as plain Prolog runs it.
    # A body that unifies the first argument with a rational first is
    # compiled as such a head; after an integer too large to be tagged,
    # Prolog does not look at the second clause (it used to be refused).
    "rational-numbers": ("""
def refused(background, theory, pos, neg=()):
    bk(background)
    result = ev(theory, pos, neg)
    return result if isinstance(result, float) else result[:result.find(" cannot")]
out = [refused("p(1r3).\\np(a).\\n", ["t(A):-p(A)"], ["t(a)."], ["t(b)."]),
       refused("p(a).\\np(1r3).\\n", ["t(A):-p(A)"], ["t(a)."], ["t(b)."]),
       refused("q(a).\\n", ["t(1r3)", "t(a)"], ["t(a)."], ["t(b)."]),
       refused("p(1r3).\\n", ["t(A):-p(A)"], ["t(1r3)."], ["t(a)."]),
       refused("p(a,1r3).\\np(b,2r3).\\n", ["t(A):-p(A,_)"], ["t(a)."], ["t(c)."]),
       refused(":- dynamic p/1.\\np(1r3).\\np(a).\\n", ["t(A):-p(A)"], ["t(a)."], ["t(b)."]),
       refused("s(a).\\ns(X) :- X = 1r3.\\n", ["t(A):-s(A)"], ["t(a)."]),
       refused("p(100000000000000000000).\\np(1r3).\\n", ["t(A):-p(A)"], ["t(1r3)."])]
with open("mine.pl", "w") as f:
    f.write("r(1r3).\\nr(a).\\n")
try:
    janus.consult("mine.pl")
except janus.PrologError as e:
    out.append(str(e).split(" cannot")[0].replace(os.getcwd() + os.sep, ""))
out.append(janus.query_once("catch(r(_), _, true)")["truth"])
print(out)
""", "['BK.pl:1: p/1', 'BK.pl:2: p/1', 'theory:1: t/1', 1.0, 1.0, 1.0, 'BK.pl:2: s/1', 1.0, "
    "'mine.pl:1: r/1', True]"),
    # A detached thread that ends at once, in every evaluation: the worker
    # and the ending thread used to wait for each other for good.
    "detached-thread": ("""
bk(":- thread_create(true, _, [detached(true)]).\\np(a).\\n")
print({ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]) for _ in range(40)})
""", "{1.0}"),
    # Files a background loads are read afresh by every evaluation.
    "loaded-files": ("""
with open("other.pl", "w") as f:
    f.write("p(a).\\n")
bk(":- ensure_loaded('other.pl').\\n")
print([ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]) for _ in range(4)])
bk(":- use_module('mod.pl').\\n")
out = []
for body in ["q(a).\\n", "q(b).\\n", "q(a).\\n", "q(a).\\nq(b).\\n"]:
    with open("mod.pl", "w") as f:
        f.write(":- module(mod, [q/1]).\\n" + body)
    out.append(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
print(out)
""", "[1.0, 1.0, 1.0, 1.0]\n[1.0, 0.0, 1.0, 0.5]"),
    # Module files that use each other are read afresh by every
    # evaluation, as a fresh process reads them: ma.pl uses mb.pl, which
    # the background uses too (with import lists too), mb.pl uses ma.pl
    # back, files of a subfolder, named alike in two folders; a change to
    # either file is seen, also to one the background reaches only through
    # the other. From the second evaluation on, mb.pl used to be refused
    # ("Non-module file already loaded into module ma"), or taken as
    # loaded and never read again.
    "module-files-use-each-other": ("""
def w(name, text):
    os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
    with open(name, "w") as f:
        f.write(text)
def modules(folder, body, q, mb_uses_ma=False):
    w(folder + "ma.pl", ":- module(ma, [p/1]).\\n:- use_module(mb).\\np(X) :- %s.\\n" % body)
    w(folder + "mb.pl", ":- module(mb, [q/1]).\\n%sq(%s).\\n"
      % (":- use_module(ma).\\n" if mb_uses_ma else "", q))
def ev_in(background):
    try:
        return Marvok.evaluate_theory_prolog(["t(A):-p(A)"], background, ["t(a)."], ["t(b)."],
                                             True).accuracy
    except janus.PrologError as e:
        return str(e).splitlines()[-1]
out = []
modules("", "q(X)", "a")
for background in [":- use_module(ma).\\n:- use_module(mb).\\n",
                   ":- use_module(ma, [p/1]).\\n:- use_module(mb, [q/1]).\\n"]:
    bk(background)
    out += [ev_in("BK.pl") for _ in range(3)]
modules("", "q(X)", "a", mb_uses_ma=True)
for background in [":- use_module(ma).\\n:- use_module(mb).\\n",
                   ":- use_module(mb).\\n:- use_module(ma).\\n"]:
    bk(background)
    out += [ev_in("BK.pl") for _ in range(3)]
print(out)
for folder, q in [("one/", "a"), ("two/", "b")]:
    modules(folder + "lib/", "q(X)", q)
    w(folder + "BK.pl", ":- use_module(lib/ma).\\n:- use_module(lib/mb).\\n")
print([ev_in(folder + "BK.pl") for folder in ["one/", "two/"] * 2])
bk(":- use_module(ma).\\n")
out = []
for body, q in [("q(X)", "a"), ("q(X)", "b"), ("X = b", "a"), ("q(X)", "a).\\nq(b")]:
    modules("", body, q)
    out.append(ev_in("BK.pl"))
print(out)
""", str([1.0] * 12) + "\n[1.0, 0.0, 1.0, 0.0]\n[1.0, 0.0, 0.0, 0.5]"),
    # A fork while the collector empties the module of a background just
    # left: from a goal (shell/1 forks the worker's process), which the
    # collector waits for (it used to wait for the collector in turn, for
    # good), and from the host (os.fork), whose child must not inherit a
    # lock the collector held.
    "fork-beside-the-collector": ("""
with open("large.pl", "w") as f:
    f.write("".join("p(c%d).\\n" % i for i in range(100000)))
out = []
for i in range(4):
    Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "large.pl", ["t(c1)."], [], True)
    bk("p(a).\\nq(%d).\\n" % i)
    out.append(ev(["t(A):-p(A)"], ["t(a).", "shell('true')."]))
    Marvok.evaluate_theory_prolog(["t(A):-p(A)"], "large.pl", ["t(c1)."], [], True)
    bk("p(b).\\nq(%d).\\n" % i)
    ev(["t(A):-p(A)"], ["t(b)."])
    pid = os.fork()
    if pid == 0:
        os._exit(0 if ev(["t(A):-p(A)"], ["t(b)."]) == 1.0 else 3)
    out.append(os.waitpid(pid, 0)[1])
print(out)
""", str([1.0, 0] * 4)),
    # Module files the host consulted stay loaded however often programs
    # use them (an evaluation used to unload them, and user lost their
    # predicates); files a program alone loaded are read afresh when the
    # host loads them after it.
    "module-files-of-the-host": ("""
with open("ha.pl", "w") as f:
    f.write(":- module(ha, [p/1]).\\n:- use_module(hb).\\np(X) :- q(X).\\n")
with open("hb.pl", "w") as f:
    f.write(":- module(hb, [q/1]).\\nq(a).\\n")
janus.consult("ha.pl")
out = []
for background in [":- use_module(ha).\\n:- use_module(hb).\\n", "p(a).\\n"] * 2:
    bk(background)
    out.append(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]))
    out.append(janus.query_once("ha:p(a), hb:q(a), user:p(a)")["truth"])
with open("ma.pl", "w") as f:
    f.write(":- module(ma, [r/1]).\\nr(a).\\n")
bk(":- use_module(ma).\\n")
out.append(ev(["t(A):-r(A)"], ["t(a)."], ["t(b)."]))
bk("p(a).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]))
with open("ma.pl", "w") as f:
    f.write(":- module(ma, [r/1]).\\nr(b).\\n")
out.append(janus.query_once("use_module(ma), ma:r(b)")["truth"])
print(out)
""", str([1.0, True] * 4 + [1.0, 1.0, True])),
    # The environment and the imports of user are set back.
    "environment-and-imports": ("""
os.environ.pop("MARVOK_PROBE", None)
bk(":- setenv('MARVOK_THREADS', 1), setenv(marvok_probe, x), unsetenv('HOME').\\np(a).\\n")
home = getenv("HOME")
print(ev(["t(A):-p(A)"], ["t(a)."]), getenv("MARVOK_THREADS"), getenv("marvok_probe"),
      getenv("HOME") == home)
bk(":- delete_import_module(user, system).\\np(a).\\n")
print(ev(["t(A):-p(A)"], ["t(a)."]), ev(["t(A):-p(A)"], ["t(a)."]))
""", "1.0 3 None True\n1.0 1.0"),
    # The collector empties the modules of the programs that went beside
    # later evaluations, and reads no file meanwhile: a program's tabled
    # predicate whose source went made it read Prolog's library index,
    # and an evaluation's undo closed the index's stream under it; the
    # index stayed half read, and member/2 was unknown from then on.
    "collector-reads-no-file": ("""
index_unread = "findall(x, '$autoload':library_index(_, _, _), []), \\+ current_module(lists)"
before = janus.query_once(index_unread)["truth"]
bk(":- table parent/2.\\nparent(a,b).\\nparent(b,c).\\n")
out = []
for i in range(10):
    out.append(ev([["t(A,B):-parent(A,C),link(C,B)", "link(A,B):-parent(A,B)"],
                   ["t(A,B):-parent(A,C),parent(C,B)"]][i % 2], ["t(a,c)."], ["t(a,b)."]))
    if i % 5 == 4:
        janus.query_once("marvok_bridge:collector_idle")
print(before, janus.query_once(index_unread)["truth"], set(out))
bk("p([a,b]).\\n")
print(janus.query_once("member(b, [a,b])")["truth"], ev(["t(A):-p(L),member(A,L)"], ["t(b)."], ["t(c)."]))
""", "True True {1.0}\nTrue 1.0"),
    # Tables an evaluation made are gone when it ends.
    "tables-freed": ("""
edges = "".join("edge(n%d,n%d).\\n" % (i, i + 1) for i in range(400))
bk(":- table path/2.\\npath(X,Y) :- edge(X,Y).\\npath(X,Y) :- path(X,Z), edge(Z,Y).\\n" + edges)
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 2 ** 20
sizes = []
for i in range(40):
    assert ev(["t(A):-path(B,C),C==A"], ["t(n400)."], ["t(n0)."]) == 1.0
    if i in (9, 39):
        sizes.append(rss())
# about 10 MB of tables per evaluation when they are kept
print(sizes[1] - sizes[0] < 100, janus.query_once("current_table(_:_, _)"))
""", "True {'truth': False}"),
    # A replaced background gives back its clauses, predicates, module and
    # source-file records as it goes, whichever way it was loaded (facts
    # by the native loader, consulted, loaded whole behind a directive,
    # tabled, loading a library): after ten more switches between a
    # background of 2,000 facts and a small one, Prolog holds what it held
    # after the first two, once the collector has emptied the modules the
    # programs left. Every replaced module used to stay, a destroyed one's
    # clauses waited for some later collection, a tabled program kept its
    # module for good, and a module emptied of clpfd's imports kept a
    # definition of each (69 an evaluation).
    "replaced-programs-freed": ("""
def counts():
    janus.query_once("marvok_bridge:collector_idle")
    janus.query_once(
        "marvok_bridge:collector_idle, "
        "statistics(clauses, C), statistics(predicates, P), statistics(modules, M), "
        "findall(F, system:'$time_source_file'(F, _, _), Fs), length(Fs, S), "
        "setup_call_cleanup(open('counts.txt', write, Out), "
        "format(Out, '~w ~w ~w ~w', [C, P, M, S]), close(Out))")
    with open("counts.txt") as f:
        return [int(n) for n in f.read().split()]
out = []
for kind, head in [("facts", ""), ("rules", "q(X) :- p(X).\\n"),
                   ("directive", ":- dynamic seen/1.\\n"),
                   ("tabled", ":- table q/1.\\nq(X) :- p(X).\\n"),
                   ("library", ":- use_module(library(clpfd)).\\nq(X) :- X #= 1.\\n")]:
    with open("large.pl", "w") as f:
        f.write(head + "".join("p(c%d).\\n" % i for i in range(2000)))
    with open("small.pl", "w") as f:
        f.write(head + "p(c1).\\n")
    def ev_in(name):
        Marvok.evaluate_theory_prolog(["t(A):-p(A)"], name, ["t(c1)."], ["t(x)."], True)
    ev_in("small.pl")
    for _ in range(2):  # as many modules as a switch needs
        ev_in("large.pl")
        ev_in("small.pl")
    before = counts()
    for _ in range(10):
        ev_in("large.pl")
        ev_in("small.pl")
    grown = [a - b for a, b in zip(counts(), before)]
    # a module (and its source records) or two more while the collector empties others; a
    # few predicates more where a program or a query first calls a built-in in a module
    ok = grown[0] < 1000 and grown[1] < 12 and grown[2] <= 2 and grown[3] <= 2
    out.append(kind if ok else "%s grew by %s" % (kind, grown))
print(out)
""", "['facts', 'rules', 'directive', 'tabled', 'library']"),
    # Whatever still reaches a program once it is replaced leaves the
    # process running, and reaches no program that is gone: a thread the
    # host started through janus in the program's module (one that runs
    # code of user's, and one that calls the program), a listener a janus
    # goal registered with a handler of the program's (it goes with the
    # program), a clause that calls into the program (asserted by a janus
    # goal into user, or by a goal of the program into a library module or
    # system), a module that inherits from it, an import into user (from a
    # directive: undone with the evaluation). Programs' modules used to be
    # destroyed, and the next use of such a link ended the process.
    "links-into-a-replaced-program": ("""
with open("host.pl", "w") as f:
    f.write("loop :- between(1, 100, _), sleep(0.01), atom_length(abc, _), fail ; true.\\n")
janus.consult("host.pl")
bk("p(a).\\non_ev(_).\\non_ev(_, _).\\n:- prolog_load_context(module, M), user:import(M:p/1).\\n")
out = [ev(["t(A):-p(A)"], ["t(a).", "assertz((lists:probe_l(X) :- p(X))), "
                                    "assertz((system:probe_s(X) :- p(X)))."])]
out.append(janus.query_once(
    "thread_create(user:loop, _, [alias(host_loop)]), "
    "thread_create((sleep(0.3), catch(p(_), _, true)), _, [detached(true)]), "
    "prolog_listen(erase, on_ev), prolog_listen(thread_exit, on_ev), "
    "prolog_listen(user:zz/1, on_ev), assertz((user:linked(X) :- p(X))), "
    "context_module(M), add_import_module(probe, M, end)")["truth"])
for i in range(6):
    bk("q(%d).\\n" % i)
    out.append(ev(["t(A):-q(A)"], ["t(%d)." % i], ["t(a)."]))
time.sleep(1.2)
out.append(janus.query_once("thread_join(host_loop, true)")["truth"])
reach = ["user:p(_)", "user:linked(_)", "probe:p(_)", "lists:probe_l(_)", "system:probe_s(_)"]
out.append(janus.query_once(
    "marvok_bridge:collector_idle, forall(member(G, [%s]), \\\\+ catch(G, _, fail))"
    % ", ".join(reach))["truth"])
out.append(janus.query_once(
    "dynamic(user:zz/1), assertz(user:zz(1)), retract(user:zz(1)), "
    "thread_create(true, T, []), thread_join(T, true), recorda(k, v, R), erase(R), "
    "with_output_to(string(_), listing(lists:probe_l/1))")["truth"])
bk("p(b).\\n")
out.append(ev(["t(A):-p(A)"], ["t(b)."], ["t(a)."]))
print(out)
""", str([1.0, True] + [1.0] * 6 + [True] * 3 + [1.0])),
    # A predicate of a program that user imports goes with the evaluation
    # that imported it (from a goal), or with the program (imported by a
    # janus goal run in its module): a later evaluation, or janus, does
    # not reach the old program through user, as in a fresh process. The
    # import used to keep the old program in reach of every later
    # evaluation.
    "imports-into-user-go": ("""
unknown = "catch((user:q(_), fail), error(existence_error(procedure, _), _), true)"
bk("q(a).\\np(a).\\n")
out = [ev(["t(A):-p(A)"], ["t(a).", "context_module(M), user:import(M:q/1)"], ["t(b)."])]
out.append(janus.query_once(unknown)["truth"])
out.append(ev(["t(A):-user:q(A)"], ["t(a)."], ["t(b)."]))
bk("o(1).\\n")
out.append(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
bk(":- dynamic q/1.\\nq(a).\\np(a).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a).", "context_module(M), user:import(M:q/1)"], ["t(b)."]))
bk("o(1).\\n")
out.append(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
bk("q(a).\\n")
out.append(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
out.append(janus.query_once("context_module(M), user:import(M:q/1), user:q(a)")["truth"])
out.append(ev(["t(A):-user:q(A)"], ["t(a)."], ["t(b)."]))
bk("o(1).\\n")
out.append(ev(["t(A):-q(A)"], ["t(a)."], ["t(b)."]))
out.append(janus.query_once(unknown)["truth"])
print(out)
""", "[1.0, True, 't/1: Unknown procedure: q/1', 'Unknown procedure: q/1', 1.0, "
    "'Unknown procedure: q/1', 1.0, True, 1.0, 'Unknown procedure: q/1', True]"),
    # Ctrl-C during an evaluation of many short goals: KeyboardInterrupt
    # from the evaluation, and the next evaluation runs without the
    # interrupted goal's bound. The signal is timed from go.set(), inside
    # the try (under load the sender could otherwise send it before
    # Thread.start() returned), and must surface inside the try: one that
    # lands just before or after the evaluation is "missed", one that
    # never surfaces is "lost", and one that surfaces later ends the script.
    "ctrl-c-leaves-no-bound": ("""
bk("p(a).\\n")
out = set()
for i in range(15):
    go = threading.Event()
    sender = interrupt_after(0.02 + 0.02 * (i % 5), go)
    result, evaluating = None, False
    try:
        go.set()
        evaluating = True
        result = ev(["t(A):-p(A)"], ["t(a)."] * 1000000)
        evaluating = False
        sender.join()  # the evaluation ended first: the signal is on its way
        time.sleep(10)
        result = "lost"
    except KeyboardInterrupt:
        if evaluating:
            result = "interrupted"
    sender.join()
    out.add(result if isinstance(result, str) else "missed")
    # more inferences in all than the bound of one goal
    out.add(ev(["t(A):-p(A)"], ["t(a)."] * 300000, ["t(b)."]))
print(sorted(map(str, out - {"missed"})))
""", "['1.0', 'interrupted']"),
    # Ctrl-C against goals that do not stop when aborted: KeyboardInterrupt
    # within about a second, and the next evaluation (from a new worker)
    # right after, giving what it gives in a fresh process.
    "ctrl-c-unstoppable": ("""
cases = [
    (":- op(700, xfx, ===>).\\n:- sleep(30).\\np(a).\\n", ["t(a)."]),
    # what the given-up evaluation changed outside its module before
    (":- op(700, xfx, user:(=+=>)), assertz(user:leaked(1)), recorda(leaked, 1).\\n"
     ":- sleep(30).\\np(a).\\n", ["t(a)."]),
    ("p(a).\\n", ["sleep(30)."]),
    ("p(a).\\n", ["read(_)."]),
    ("loop :- repeat, sleep(0.05), fail.\\np(a).\\n", ["setup_call_cleanup(true, true, loop)."]),
    ("retry :- catch(sleep(30), _, retry).\\np(a).\\n", ["retry."]),
]
out = set()
for background, goals in cases:
    bk(background)
    interrupt_after(0.3)
    start = time.perf_counter()
    try:
        ev(["t(A):-p(A)"], goals)
    except KeyboardInterrupt:
        pass
    bk("p(a).\\n")
    after = ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."])
    # within about 1.2 s on an idle machine; the margin is for load
    out.add((after, time.perf_counter() - start < 8))
out.add(janus.query_once("current_op(_, _, ===>)")["truth"])
out.add(janus.query_once("current_op(_, _, user:(=+=>)) ; catch(user:leaked(_), _, fail) ; "
                         "recorded(leaked, _)")["truth"])
print(sorted(out, key=str))
""", "[(1.0, True), False]"),
    # A worker that takes over from one that Ctrl-C could not stop sets
    # back, from the state the stopped evaluation started from, what that
    # evaluation changed beyond the clauses, flags and operators of user.
    "ctrl-c-sets-back-the-rest": ("""
janus.query_once("recordz(probe, 1), recordz(probe, 2), recordz(probe, 3)")
bk(":- char_conversion(a, b), op(700, xfx, prolog:(===>)), recorded(probe, 2, R), erase(R), "
   "mutex_create(_, [alias(probe)]), message_queue_create(_, [alias(probe_queue)]).\\n"
   ":- sleep(30).\\np(a).\\n")
interrupt_after(0.3)
try:
    ev(["t(A):-p(A)"], ["t(a)."])
except KeyboardInterrupt:
    pass
print([janus.query_once(check)["truth"] for check in [
    "current_char_conversion(a, a)", "\\\\+ current_op(_, _, prolog:(===>))",
    "findall(X, recorded(probe, X), [1, 2, 3])",
    "mutex_create(M, [alias(probe)]), mutex_destroy(M)",
    "message_queue_create(Q, [alias(probe_queue)]), message_queue_destroy(Q)"]])
""", str([True] * 5)),
    # Ctrl-C while a large background of facts loads: the load stops
    # between two facts, and the worker is not given up.
    "ctrl-c-during-a-large-load": ("""
bk("".join("f(c%d).\\n" % i for i in range(3000000)))
go = threading.Event()
sender = interrupt_after(0.3, go)
try:
    go.set()
    ev(["t(A):-f(A)"], ["t(c1)."], ["t(x)."])
    result = "returned"
except KeyboardInterrupt:
    result = "interrupted"
sender.join()
bk("p(a).\\n")
print(result, ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]),
      janus.query_once("marvok_bridge:abandoned_worker(_)")["truth"])
""", "interrupted 1.0 False"),
    # Ctrl-C while an evaluation undoes millions of clauses: the worker is
    # given up in the middle of its undo, and the worker that takes over
    # undoes only once it has ended, so the caller's clauses come back once
    # each, in their order (two undos at once used to set them back twice).
    "ctrl-c-during-a-long-undo": ("""
with open("mine.pl", "w") as f:
    f.write(":- dynamic d/1.\\n" + "".join("d(%d).\\n" % i for i in range(5)))
janus.consult("mine.pl")
bk("p(a).\\n")
goals = ["retract(user:d(0)), forall(between(1, 3000000, _), assertz(user:d(x))).",
         "shell('(sleep 0.05; kill -INT %d) &')." % os.getpid()]  # once its undo has begun
try:
    ev(["t(A):-p(A)"], goals)
    result = "returned"
except KeyboardInterrupt:
    result = "interrupted"
while janus.query_once("marvok_bridge:abandoned_running")["truth"]:
    time.sleep(0.05)
print(result, janus.query_once("findall(X, d(X), [0, 1, 2, 3, 4])")["truth"])
""", "interrupted True"),
    "ctrl-c-unstoppable-query": ("""
interrupt_after(0.3)
start = time.perf_counter()
try:
    janus.query_once("sleep(30)")
except KeyboardInterrupt:
    pass
print(janus.query_once("X = 1")["truth"], time.perf_counter() - start < 8)
""", "True True"),
    # Ctrl-C while a learning run's background is being loaded ahead, or
    # before or after: nothing half-loaded is left, and each later call
    # gives what it gives in a fresh process.
    "ctrl-c-during-load-ahead": ("""
lines = []
for t in range(1500):
    lines += ["has_car(t%d,t%d_c)." % (t, t), "%s(t%d_c)." % (["short", "long"][t % 3 == 0], t)]
bk("\\n".join(lines) + "\\n")
with open("pos.f", "w") as f:  # a train with a short car
    f.write("".join("east(t%d).\\n" % t for t in range(1500) if t % 3))
with open("neg.n", "w") as f:
    f.write("".join("east(t%d).\\n" % t for t in range(0, 1500, 3)))
pos, neg = Marvok.bottom_clause_generation("BK.pl", "memory", "pos.f", "neg.n", tqdm_disable=True)
with open("big.pl", "w") as f:  # the same, and many more facts
    f.write("\\n".join(lines) + "".join("\\nf(c%d)." % i for i in range(1200000)) + "\\n")
out = set()
for i in range(12):
    try:
        sender = interrupt_after(0.002 + 0.03 * i)
        try:
            r = Marvok.marvok_learn(pos, neg, file="big.pl", max_literals=3, verbose=True)
            out.add("returned")
        except KeyboardInterrupt:
            out.add("interrupted")
        sender.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        out.add("interrupted")
    strays = janus.query_once("marvok_bridge:owned(M), \\+ marvok_bridge:cached(_, M, _), "
                              "\\+ marvok_bridge:last_program(M)")
    out.add(("strays", strays["truth"]))
    out.add(ev(["t(A):-short(A)"], ["t(t1_c)."], ["t(t0_c)."]))
print(sorted(map(str, out - {"returned", "interrupted"})))
""", "[\"('strays', False)\", '1.0']"),
    # A learning run that raises early (reduce_bc=True asks for a sample
    # larger than these bottom clauses) withdraws the background it was
    # loading ahead, which aborts the load wherever it stands: every later
    # evaluation still loads and answers (an abort inside the bridge's own
    # bookkeeping used to make every later load spin for ever).
    "load-ahead-withdrawn": ("""
lines = ["parent(p%d,p%d)." % (i, i + 1) for i in range(40)]
facts = "\\n".join(lines) + "".join("\\nf(c%d)." % i for i in range(300000)) + "\\n"
bk(facts)
with open("pos.f", "w") as f:
    f.write("".join("gp(p%d,p%d).\\n" % (i, i + 2) for i in range(30)))
with open("neg.n", "w") as f:
    f.write("".join("gp(p%d,p%d).\\n" % (i + 2, i) for i in range(30)))
pos, neg = Marvok.bottom_clause_generation("BK.pl", "memory", "pos.f", "neg.n", tqdm_disable=True)
out = set()
for i in range(25):
    bk(facts + "f(x%d).\\n" % i)  # new bytes: loaded ahead afresh
    try:
        Marvok.marvok_learn(pos, neg, file="BK.pl", reduce_bc=True, verbose=True)
    except ValueError:
        out.add("raised")
    time.sleep(0.002 * (i % 7))
    out.add(ev(["t(A):-parent(A,B)"], ["t(p1)."], ["t(p40)."]))
print(sorted(map(str, out)))
""", "['1.0', 'raised']"),
    # What the bridge keeps of Prolog's flags, operators and the predicates
    # of user from one evaluation to the next is what a fresh look finds,
    # after evaluations that leave them alone and after ones that change
    # them (a janus goal starts afresh, so it sees what the last evaluation
    # kept); evaluations of closed code do not make the bridge look again.
    "kept-world": ("""
def kept():
    return janus.query_once(
        "marvok_bridge:world(_, W), marvok_bridge:read_world(N), W =@= N")["truth"]
bk("p(a). p(b). q(X) :- p(X), X \\\\== c.\\n")
programs = [
    (["t(A):-q(A)"], ["t(a)."], ["t(c)."]),
    (["t(A):-p(A)"], ["set_prolog_flag(occurs_check, true)."], []),
    (["t(A):-p(A)"], ["create_prolog_flag(marvok_probe, 1, [])."], []),
    (["t(A):-p(A)"], ["op(700, xfx, ===>)."], []),
    (["t(A):-p(A)"], ["assertz(user:leak(1))."], []),
    (["t(A):-p(A), atom_length(A, L), L > 0"], ["t(a)."], []),
    (["t(A):-p(A)"], ["t(1, 2)."], []),
    (["t(A):-p(A)"], ["set_prolog_flag(marvok_probe, 2)."], []),
]
out = []
for theory, pos, neg in programs:
    ev(theory, pos, neg)
    out.append(kept())
janus.query_once("marvok_bridge:epoch(E), nb_setval(probe_epoch, E)")
for _ in range(5):
    ev(["t(A):-q(A)", "u(A):-t(A), \\\\+ A = c"], ["t(a).", "u(b)."], ["t(c)."])
print(out, janus.query_once(
    "marvok_bridge:epoch(E), nb_getval(probe_epoch, E0), E =:= E0 + 1")["truth"])
""", str([True] * 8) + " True"),
    # Goals of one predicate are checked as closed code once a request, but
    # a control construct is closed or not by the goals it is given: one
    # that runs code outside the closed set makes the bridge set the world
    # back and read it again (the epoch moves once more than for the janus
    # request after it), even after a closed goal of the same predicate.
    "control-goals-checked": ("""
def touched(goals):
    janus.query_once("marvok_bridge:epoch(E), nb_setval(probe_epoch, E)")
    ev(["t(A):-p(A)"], goals)
    return janus.query_once(
        "marvok_bridge:epoch(E), nb_getval(probe_epoch, E0), E =:= E0 + 2")["truth"]
bk("p(a).\\n")
ev(["t(A):-p(A)"], ["t(a)."])
print([touched(g) for g in (["call(true).", "call(true)."],
                            ["call(true).", "call(nodebug)."],
                            ["t(a).", "findall(x,true,L).", "findall(x,nodebug,L)."],
                            ["forall(true,true).", "forall(true,nodebug)."])])
""", "[False, True, True, True]"),
    # An evaluation whose closed code raises or whose theory loads with a
    # message (a message can run hooks and load libraries), or which is
    # interrupted by Ctrl-C, sets the world back and reads it again, as does
    # one whose goals run while another Prolog thread does: a thread that
    # adds a predicate to user during the evaluation sees it undone, like
    # everything the evaluation changed.
    "errors-interrupts-threads-touch": ("""
def touched(run):
    janus.query_once("marvok_bridge:epoch(E), nb_setval(probe_epoch, E)")
    run()
    return janus.query_once(
        "marvok_bridge:epoch(E), nb_getval(probe_epoch, E0), E =:= E0 + 2")["truth"]
def interrupted():
    sender = interrupt_after(0.3)
    try:
        ev(["t(A):-p(A), between(1, 450000, X), X < 0"], ["t(a)."] * 1000)
    except KeyboardInterrupt:
        pass
    sender.join()
bk("p(a).\\n")
ev(["t(A):-p(A)"], ["t(a)."])
out = [touched(lambda: ev(["t(A):-p(A)"], ["t(a)."])),
       touched(lambda: ev(["t(A):-p(A), atom_length(_, _)"], ["t(a)."])),
       touched(lambda: ev(["atom_length(a, 1)", "t(A):-p(A)"], ["t(a)."])),
       touched(interrupted)]
janus.query_once(
    "marvok_bridge:worker(W), thread_statistics(W, inferences, I0), "
    "thread_create(( between(1, 5000, _), sleep(0.002), "
    "thread_statistics(W, inferences, I), I > I0 + 100000 "
    "-> assertz(user:leak(1)), thread_get_message(_) ), _, [alias(probe)])")
a = ev(["t(A):-p(A), between(1, 400000, X), X >= 400000"], ["t(a)."] * 5)
print(out, a, janus.query_once("current_predicate(user:leak/1)")["truth"],
      janus.query_once("thread_send_message(probe, stop), thread_join(probe, true)")["truth"])
""", "[False, True, True, True] 1.0 False True"),
    # A janus consult changes what the bridge kept of the state outside the
    # programs: an evaluation that sets that state back afterwards keeps
    # what the consult loaded.
    "consult-survives-an-evaluation": ("""
bk("p(a).\\n")
ev(["t(A):-p(A)"], ["t(a)."])
with open("more.pl", "w") as f:
    f.write(":- dynamic cp/1.\\ncp(1).\\n")
janus.consult("more.pl")
ev(["t(A):-p(A)"], ["t(a).", "assertz(user:leak(1))."])
print(janus.query_once("cp(1)")["truth"], janus.query_once("current_predicate(user:leak/1)")["truth"])
""", "True False"),
    # Whatever a program's code reaches outside its module, through a kept
    # background, its theory or its goals, is undone: none of these is code
    # the bridge may leave the rest of Prolog alone for (in a fresh process,
    # where a closed evaluation does leave it alone).
    "reaching-outside-undone": ("""
left = ("catch(user:leak(_), _, fail) ; current_prolog_flag(occurs_check, true) ; "
        "current_op(_, _, ===>)")
cases = [
    ("p(a).\\nb :- assertz(user:leak(1)).\\n", ["t(A):-b, p(A)"], ["t(a)."]),
    ("p(a).\\nc(G) :- call(G).\\n", ["t(A):-p(A), c(assertz(user:leak(1)))"], ["t(a)."]),
    ("p(a).\\n", ["t(A):-p(A), set_prolog_flag(occurs_check, true)"], ["t(a)."]),
    ("p(a).\\n", ["t(A):-p(A), findall(x, assertz(user:leak(1)), _)"], ["t(a)."]),
    ("p(a).\\n", ["t(A):-p(A), \\\\+ \\\\+ op(700, xfx, ===>)"], ["t(a)."]),
    ("p(a).\\n", ["t(A):-p(A), user:assertz(leak(1))"], ["t(a)."]),
    ("p(a).\\n", ["t(A):-p(A)"], ["t(a).", "assertz(user:leak(1))."]),
    ("p(a).\\n", ["t(A):-p(A)", "u(A):-p(A)"], ["t(a).", "u(a).", "assertz(user:leak(1))."]),
    ("p(a).\\n", ["t(A):-p(A)"], ["t(a), op(700, xfx, ===>)."]),
    ("p(a).\\n", [":- assertz(user:leak(1))", "t(A):-p(A)"], ["t(a)."]),
]
bk("p(a).\\n")
ev(["t(A):-p(A)"], ["t(a)."])
janus.query_once("marvok_bridge:epoch(E), nb_setval(probe_epoch, E)")
ev(["t(A):-p(A)"], ["t(a)."])
out = [janus.query_once("marvok_bridge:epoch(E), nb_getval(probe_epoch, E0), E =:= E0 + 1")["truth"]]
for background, theory, goals in cases:
    bk(background)
    ev(["t(A):-p(A)"], ["t(a)."])
    ev(theory, goals)
    out.append(janus.query_once(left)["truth"])
    janus.query_once("retractall(user:leak(_)), set_prolog_flag(occurs_check, false), "
                     "op(0, xfx, ===>)")
print(out)
""", str([True] + [False] * 10)),
    # The bridge starts Prolog on the CPU of its first caller, then gives
    # its threads, and those Prolog starts, the CPUs that caller may use.
    "threads-keep-cpus": ("""
allowed = sorted(os.sched_getaffinity(0))
mask = set(allowed[-2:])
os.sched_setaffinity(0, mask)
before = set(os.listdir("/proc/self/task"))
bk("p(a).\\n")
out = [ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."])]
out.append(janus.query_once("thread_create(thread_get_message(_), _, [alias(probe)])")["truth"])
started = set(os.listdir("/proc/self/task")) - before
out.append(len(started) >= 3)
out.append([t for t in started if os.sched_getaffinity(int(t)) != mask])
janus.query_once("thread_send_message(probe, done), thread_join(probe, _)")
print(out)
""", "[1.0, True, True, []]"),
    # A program that catches every exception inside repeat: each goal
    # counts as stopped by its bound instead of running for ever.
    "bound-caught-by-program": ("""
bk("spin :- between(1, inf, _), fail.\\nloop :- repeat, catch(spin, _, true), fail.\\np(a).\\n")
print(ev(["t(A):-loop", "t(A):-p(A)"], ["t(a).", "t(b)."], ["t(c)."]))
""", "0.333"),
    # thread_exit/1 in one of the bridge's threads is refused as halt/1 is,
    # in a directive, a goal (caught, under a cleanup, as a signal the
    # worker sends itself), a theory clause, a janus goal and a signal to
    # the control thread: the worker used to end and its caller to wait
    # for it until Ctrl-C. A thread a program starts may still end itself.
    "thread-exit-refused": ("""
out = set()
bk(":- thread_exit(x).\\np(a).\\n")
out.add(str(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."])))
bk("p(a).\\n")
for goal in ["thread_exit(x).", "catch(thread_exit(x), _, true).",
             "setup_call_cleanup(true, thread_exit(x), true).",
             "thread_self(T), thread_signal(T, thread_exit(x)).", "e."]:
    out.add(str(ev(["t(A):-p(A)", "e:-thread_exit(x)"], ["t(a).", goal], ["t(b)."])))
try:
    janus.query_once("thread_exit(x)")
except janus.PrologError as e:
    out.add(str(e).splitlines()[-1])
out.add("joined %s" % janus.query_once(
    "thread_create(thread_exit(x), T), thread_join(T, exited(x))")["truth"])
ev(["t(A):-p(A)"], ["sleep(0.6)."])  # the control thread watches the goal meanwhile
out.add("control %s" % janus.query_once(
    "marvok_bridge:control_thread(C), thread_property(C, status(running))")["truth"])
out.add(str(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."])))
print(sorted(out))
""", "['1.0', 'control True', 'joined True', "
    "\"thread_exit/1 was called; Prolog cannot end the bridge's own thread\"]"),
    # A goal sent to the control thread (Prolog's main thread) would wait
    # there until its next call into Prolog, and then run in a program's
    # module that later evaluations had destroyed, ending the process: such
    # a signal is refused, from a janus goal or a program's.
    "control-thread-not-signalled": ("""
out = []
bk("p(a).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a).", "catch(thread_signal(main, fail), _, true)."]))
for goal in ["fail", "thread_exit(x)", "garbage_collect"]:
    try:  # in the module of the program just evaluated
        janus.query_once("thread_signal(main, %s)" % goal)
    except janus.PrologError as e:
        out.append(str(e).splitlines()[-1])
try:  # by its number rather than its name
    janus.query_once("thread_property(main, id(Id)), thread_signal(Id, fail)")
except janus.PrologError as e:
    out.append(str(e).splitlines()[-1].replace("thread `1'", "thread `main'"))
for i in range(3):
    bk(":- true.\\np(a).\\nq%d.\\n" % i)
    out.append(ev(["t(A):-p(A)"], ["t(a)."]))
out.append(ev(["t(A):-p(A)"], ["sleep(0.6)."]))  # the control thread watches the goal meanwhile
print(out)
""", str([1.0] + ["thread_signal/2: No permission to signal thread `main' (the bridge's own thread)"]
         * 4 + [1.0] * 4)),
    # Flags a program sets do not change what the bridge's own code does.
    # A background that sets iso loads as plain Prolog loads it; once a goal
    # has turned on protect_static_code (which Prolog never lets be turned
    # off), backgrounds with two-clause static predicates load, and a
    # predicate Prolog cannot run is still found, also under iso (the
    # bridge's clause/3 used to raise permission_error(access,
    # private_procedure, _), and its abolish/1 to leave the predicate);
    # with iso or autoload set by a janus goal, evaluations load (the
    # theory's header used to be a syntax error under iso, and a whole
    # program's load to call a library predicate no longer autoloaded).
    "program-flags": ("""
def short(result):
    return result if isinstance(result, float) else result[:result.find(" cannot")]
out = []
# first: the libraries a whole program's load needs are not loaded yet
for flag in ["autoload", "iso"]:
    janus.query_once("set_prolog_flag(%s, %s)" % (flag, "true" if flag == "iso" else "false"))
    for background in ["q(a).\\nq(b).\\n", ":- true.\\nq(a).\\nq(b).\\n"]:
        bk(background)
        out.append(ev(["t(A):-q(A)"], ["t(a).", "t(b)."], ["t(c)."]))
    janus.query_once("set_prolog_flag(%s, %s)" % (flag, "false" if flag == "iso" else "true"))
bk(":- set_prolog_flag(iso, true).\\np(a).\\np(b).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a).", "t(b)."], ["t(c)."]))
bk("p(a).\\np(b).\\n")
out.append(ev(["t(A):-p(A)"], ["set_prolog_flag(protect_static_code, true)."]))
for background in ["q(a).\\nq(b).\\n", "q(a).\\nq(b).\\nr(X) :- q(X).\\n", ":- true.\\nq(a).\\nq(b).\\n"]:
    bk(background)
    out.append(ev(["t(A):-q(A)"], ["t(a).", "t(b)."], ["t(c)."]))
bk("p(1r3).\\np(a).\\n")
out.append(short(ev(["t(A):-p(A)"], ["t(a)."])))
bk(":- set_prolog_flag(iso, true).\\np(a).\\np(1r3).\\n")
out.append(short(ev(["t(A):-p(A)"], ["t(a)."])))
out.append(janus.query_once("catch(p(_), _, true)")["truth"])  # gone, not left to be called
print(out, janus.query_once("current_prolog_flag(protect_static_code, true)")["truth"])
""", "[1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 'BK.pl:1: p/1', 'BK.pl:3: p/1', True] True"),
    # A program that lowers the stack limit just enough to be accepted: the
    # limit is set back, though the rest of the undo has no room to run
    # under it (it used to stay, and every later evaluation ran out of
    # stack). The goal and the directive look for the lowest limit Prolog
    # accepts, then use more.
    "stack-limit-set-back": ("""
lower = ("between(60, 1000, K), Limit is K * 1000, "
         "catch(set_prolog_flag(stack_limit, Limit), _, fail), !, numlist(1, 100000, _)")
def limit_back():
    return janus.query_once("current_prolog_flag(stack_limit, L), L > 100000000")["truth"]
bk("p(a).\\n")
out = [ev(["t(A):-p(A)"], [lower + "."]) != 1.0, limit_back(),
       ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."])]
bk(":- " + lower + ".\\np(a).\\n")
out += [ev(["t(A):-p(A)"], ["t(a)."]) != 1.0, limit_back()]
bk("p(a).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]))
print(out)
""", "[True, True, 1.0, True, True, 1.0]"),
    # Clauses of system's expansion hooks that a program loads or asserts (in
    # a directive or a goal) do not rewrite the backgrounds of later
    # evaluations: a fresh process proves t(b). A loaded one used to rewrite
    # the next background, an asserted one every later one.
    "system-hooks-removed": ("""
rewrite = "system:term_expansion(t(b), t(c))"
cases = [(rewrite + ".\\np(a).\\n", ["t(a)."]),
         (":- assertz(" + rewrite + ").\\np(a).\\n", ["t(a)."]),
         ("p(a).\\n", ["assertz(" + rewrite + ")."]),
         (":- multifile system:term_expansion/4.\\n"
          "system:term_expansion(t(b), P, t(c), P).\\np(a).\\n", ["t(a)."])]
out = []
for i, (background, goals) in enumerate(cases):
    bk(background)
    ev(["t(A):-p(A)"], goals)
    bk("t(a).\\nt(b).\\nu(%d).\\n" % i)  # new bytes: loaded afresh
    out.append(ev(["s(A):-t(A)"], ["s(b)."]))
print(out)
""", "[1.0, 1.0, 1.0, 1.0]"),
    # A program's thread that takes a mutex named as the bridge's undo lock
    # used to be (marvok_undo) leaves evaluations and janus goals alone: the
    # undo waited for it, and every later call hung. So does one that calls
    # the lock's own entry points, and a janus goal that does (it runs on
    # the worker) and then blocks until Ctrl-C gives the worker up: the lock
    # is refused (a thread, or a worker given up, that held it kept every
    # later undo waiting).
    "undo-lock-out-of-reach": ("""
janus.query_once(
    "thread_create(with_mutex(marvok_undo, thread_get_message(_)), _, [alias(holder)])")
time.sleep(0.1)
bk("p(a).\\n")
out = [ev(["t(A):-p(A)"], ["t(a)."], ["t(b)."]), ev(["t(A):-p(A)"], ["assertz(user:x(1))."]),
       janus.query_once("X = 1")["truth"],
       janus.query_once("thread_send_message(holder, done), thread_join(holder, true)")["truth"]]
entries = ["marvok_bridge:'$marvok_undo_lock'", "marvok_bridge:'$marvok_undo_unlock'",
           "marvok_bridge:undo(thread_get_message(_))"]
for entry in entries:
    janus.query_once("thread_create((catch(%s, _, true), thread_get_message(_)), _, "
                     "[alias(taker)])" % entry)
    time.sleep(0.1)
    out.append(ev(["t(A):-p(A)"], ["assertz(user:x(1))."]))
    out.append(janus.query_once("thread_send_message(taker, done), thread_join(taker, true)")["truth"])
for entry in entries:
    try:
        out.append(janus.query_once(entry)["truth"])
    except janus.PrologError as e:
        out.append(str(e).splitlines()[-1])
    out.append(ev(["t(A):-p(A)"], ["assertz(user:x(1))."]))
for entry in ["marvok_bridge:'$marvok_undo_lock'", "marvok_bridge:undo(true)"]:
    sender = interrupt_after(0.3)
    try:
        janus.query_once("catch(%s, _, true), sleep(200)" % entry)  # longer than the case may run
    except KeyboardInterrupt:
        pass
    sender.join()
    out.append(ev(["t(A):-p(A)"], ["assertz(user:x(1))."]))
print(sorted(set(map(str, out))))
""", "['1.0', 'True', \"marvok_bridge:'$marvok_undo_lock'/0: No permission to lock undo_lock "
    "`marvok_bridge' (only the bridge's own undo takes it)\"]"),
    # A file loaded at run time (by a goal, a directive, a janus goal or a
    # thread of the program's, with each form of load, into any module)
    # that defines a predicate Prolog cannot run has it refused, naming it,
    # before anything calls it: calling it used to end the process.
    "rational-numbers-at-run-time": ("""
def short(result):
    return result[:result.find(" cannot")].replace(os.getcwd() + os.sep, "")
with open("r.pl", "w") as f:
    f.write("r(1r3).\\nr(a).\\n")
with open("m.pl", "w") as f:
    f.write(":- module(m, [s/1]).\\ns(a).\\ns(1r3).\\n")
with open("o.pl", "w") as f:
    f.write("other:u(1r3).\\nother:u(a).\\n")
with open("n.pl", "w") as f:
    f.write(":- consult(r).\\nq(a).\\n")
bk("p(a).\\n")
out = [short(ev(["t(A):-p(A)"], ["consult(r)."]))]
loads = [("consult(r)", "r(_)"), ("ensure_loaded(r)", "r(_)"), ("load_files(r, [])", "r(_)"),
         ("[r]", "r(_)"), ("load_files(elsewhere:r, [])", "elsewhere:r(_)"),
         ("use_module(m)", "s(_)"), ("use_module(m, [s/1])", "s(_)"), ("consult(o)", "other:u(_)"),
         ("consult(n)", "r(_)")]
for load, call in loads:
    out.append(ev(["t(A):-p(A)"], ["catch(%s, _, true), catch(%s, _, true)." % (load, call)]))
bk(":- catch(consult(r), _, true), catch(r(_), _, true).\\np(a).\\n")
out.append(ev(["t(A):-p(A)"], ["t(a)."]))
bk(":- consult(r).\\np(a).\\n")
out.append(short(ev(["t(A):-p(A)"], ["t(a)."])))
out.append(janus.query_once("catch(consult(r), _, true), catch(r(_), _, true)")["truth"])
out.append(janus.query_once("thread_create((catch(consult(r), _, true), catch(r(_), _, true)), T), "
                            "thread_join(T, true)")["truth"])
print(out)
""", "['r.pl:1: r/1', " + ", ".join(["1.0"] * 10) + ", 'r.pl:1: r/1', True, True]"),
    # A global variable that a hook of user:exception/3 not from Prolog's
    # home makes when it is first asked for (the background's own here) is
    # made by that hook again in every evaluation, by nb_getval/2, b_getval/2
    # and nb_current/2 alike: SWI-Prolog never asks the hook again for a
    # name nb_delete/1 deleted, and the undo deleted it. Once the hook has
    # gone with its program, the name does not exist, as in a fresh process,
    # until a program that makes it comes back.
    "global-made-by-program-hook": ("""
hook = "p(a).\\nuser:exception(undefined_global_variable, bg_var, retry) :- nb_setval(bg_var, 1).\\n"
bk(hook)
out = [ev(["t(A):-p(A), %s(bg_var, 1)" % get], ["t(a)."])
       for get in ["nb_getval", "nb_getval", "b_getval", "nb_current", "nb_getval"]]
out += [ev(["t(A):-p(A), \\+ (nb_current(K, _), K == bg_var)"], ["t(a)."])]
bk("p(a).\\n")
out += [ev(["t(A):-p(A), nb_getval(bg_var, 1)"], ["t(a)."]),
        ev(["t(A):-p(A), \\+ nb_current(bg_var, _)"], ["t(a)."])]
bk(hook)
out += [ev(["t(A):-p(A), nb_getval(bg_var, 1)"], ["t(a)."])]
print(out)
""", str([1.0] * 6 + ["nb_getval/2: variable `bg_var' does not exist", 1.0, 1.0])),
    # The same with the hook in a file the host consulted: janus goals after
    # an evaluation that made the variable have the hook make it again.
    "global-made-by-host-hook": ("""
with open("hook.pl", "w") as f:
    f.write("user:exception(undefined_global_variable, host_var, retry) :- nb_setval(host_var, 2).\\n")
janus.consult("hook.pl")
bk("p(a).\\n")
out = [ev(["t(A):-p(A), nb_getval(host_var, 2)"], ["t(a)."])]
out += [janus.query_once("nb_getval(host_var, 2)")["truth"]]
out += [ev(["t(A):-p(A), b_getval(host_var, 2)"], ["t(a)."])]
print(out)
""", "[1.0, True, 1.0]"),
    # A goal that deletes every global variable, the bridge's own too:
    # what it deleted that was there before is set back, what it made is
    # gone, and clpfd, clpb and chr, whose variables it deleted (made in
    # the same evaluation, first, or in an earlier one), answer afterwards
    # as in a fresh process. The undo used to stop at the bridge's deleted
    # variable, setting nothing back, and the libraries raised ever after.
    "globals-deleted-by-a-goal": ("""
wipe = "forall(nb_current(K, _), nb_delete(K))"
fd = (":- use_module(library(clpfd)).\\np(X) :- X #= Y + 1, Y in 2..3, Y #\\\\= 2.\\n",
      ["t(A):-p(A)"], ["t(4)."], ["t(3)."])
clpb = (":- use_module(library(clpb)).\\np(X) :- sat(X+Y), sat(~Y), labeling([X]).\\n",
        ["t(A):-p(A)"], ["t(1)."], ["t(0)."])
chr = (":- use_module(library(chr)).\\n:- chr_constraint gcd/1, get/1.\\n"
       "gcd(0) <=> true.\\ngcd(N) \\\\ gcd(M) <=> N =< M | L is M mod N, gcd(L).\\n"
       "gcd(N) \\\\ get(X) <=> X = N.\\np(X) :- gcd(9), gcd(6), get(X).\\n",
       ["t(A):-p(A)"], ["t(3)."], ["t(4)."])
def lib(background, theory, pos, neg, goal=None):
    bk(background)
    if goal:  # the last goal: a later one would find the library's variables deleted
        theory, neg = [theory[0] + ", " + goal], []
    return ev(theory, pos, neg)
out = [lib(*fd, goal=wipe), lib(*clpb, goal=wipe), lib(*chr, goal=wipe),
       lib(*fd), lib(*clpb), lib(*chr)]
bk("p(a).\\n")
out += [ev(["t(A):-p(A), nb_setval(kept, 1)"], ["t(a)."]),
        ev(["t(A):-p(A), nb_setval(gone, 1), %s, nb_setval(gone, 2)" % wipe], ["t(a)."]),
        ev(["t(A):-p(A), \\+ nb_current(gone, _), \\+ nb_current(kept, _)"], ["t(a)."])]
out += [lib(*fd), lib(*clpb), lib(*chr)]
print(out)
""", str([1.0] * 12)),
    # setenv/2 in one host thread's evaluation while another thread asks for
    # one: the other never sees it, and it is gone once both have ended,
    # also when Ctrl-C gives the first one's worker up. The environment was
    # noted by the caller when it queued its request, with what the
    # evaluation served meanwhile had set: the undo set it again.
    "environment-across-threads": ("""
bk("p(a).\\n")
with open("other.pl", "w") as f:
    f.write("q(b).\\n")
unset = "\\\\+ getenv('TT_ENV', _)."
def other(seen):
    time.sleep(0.2)  # while the first evaluation runs, TT_ENV set
    seen.append(Marvok.evaluate_theory_prolog(["t(A):-q(A)"], "other.pl", [unset], [],
                                              True).accuracy)
out = []
for stop in (False, True):
    seen = []
    thread = threading.Thread(target=other, args=(seen,))
    thread.start()
    sender = interrupt_after(0.4) if stop else None
    try:
        ev(["t(A):-p(A)"], ["setenv('TT_ENV', 1), sleep(%s)." % (30 if stop else 0.5)])
    except KeyboardInterrupt:
        pass
    thread.join()
    if sender:
        sender.join()
    out += seen + [getenv("TT_ENV"), ev(["t(A):-p(A)"], [unset])]
print(out)
""", "[1.0, None, 1.0, 1.0, None, 1.0]"),
    # Ctrl-C that stops a goal inside its inference bound: what the goal
    # changed is undone in full. The undo ran under the bound the abort left
    # in force and stopped half way (at 35,433 of the caller's 50,000
    # clauses of user, which every later evaluation then saw).
    "ctrl-c-undone-in-full": ("""
with open("ud.pl", "w") as f:
    f.write(":- dynamic ud/1.\\n" + "".join("ud(%d).\\n" % i for i in range(50000)))
janus.consult("ud.pl")
bk("p(a).\\n")
# Ctrl-C, sent once shell/1 has returned, lands when the sleep ends
goal = "retractall(user:ud(_)), shell('(sleep 0.05; kill -INT %d) &'), sleep(0.3)." % os.getpid()
try:
    ev(["t(A):-p(A)"], [goal])
    result = "returned"
except KeyboardInterrupt:
    result = "interrupted"
print(result, ev(["t(A):-p(A)"], ["aggregate_all(count, user:ud(_), 50000)."]),
      janus.query_once("aggregate_all(count, ud(_), 50000)")["truth"])
""", "interrupted 1.0 True"),
    # A thread that joins itself, or joins a detached thread, is refused, in
    # a goal, a janus goal and a thread of the program's. SWI-Prolog 9.0.4
    # waits for ever there, holding its thread table: the worker never
    # answered, and after Ctrl-C no new worker could start, so every later
    # call hung.
    "thread-join-refused": ("""
import re
def short(text):
    return re.sub(r"<thread>\\([^)]*\\)", "<thread>", text)
bk("p(a).\\n")
out = []
detached = "thread_create(sleep(0.05), T, [detached(true)]), "
for goal in ["thread_self(T), thread_join(T, _)", "thread_self(T), thread_join(T)",
             detached + "thread_join(T, _)"]:
    out.append(short(ev(["t(A):-p(A)"], [goal + "."])))
    try:
        janus.query_once(goal)
    except janus.PrologError as e:
        out.append(short(str(e).splitlines()[-1]))
    out.append(janus.query_once(
        "thread_create(catch((%s), error(permission_error(join, thread, _), _), true), T0, []), "
        "thread_join(T0, true)" % goal)["truth"])
out.append(ev(["t(A):-p(A)"], ["thread_create(true, T, []), thread_join(T, true)."], ["t(b)."]))
print(sorted(set(map(str, out))))
""", "['1.0', 'True', \"thread_join/2: No permission to join thread `<thread>' (a detached thread "
    "cannot be joined)\", \"thread_join/2: No permission to join thread `<thread>' (a thread that "
    "joins itself waits for ever)\"]"),
    # A mutex an evaluation made that a thread of its program still holds
    # (stopped, it has not ended within half a second) cannot be destroyed:
    # the error names the mutex and the thread (it said "sync: not as
    # before the evaluation").
    "held-mutex-named": ("""
bk("p(a).\\n")
out = [ev(["t(A):-p(A)"], ["thread_create(with_mutex(mine, sleep(1)), _, [alias(holder)]), "
                           "sleep(0.1)."]),
       ev(["t(A):-p(A)"], ["t(a)."])]
print(out)
""", "[\"sync: mutex_destroy/1: No permission to destroy mutex `mine' (held by thread holder)\", "
    "1.0]"),
}


def script(name):
    """The whole script of case `name`."""
    return PRELUDE + textwrap.dedent(CASES[name][0])


def run(name, timeout=120):
    """Runs case `name` in a fresh interpreter (standard input a pipe that
    stays open); returns (passed, what it printed or why it failed)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               MARVOK_THREADS="3")
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen([sys.executable, "-c", script(name)], stdin=read_end,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env)
        os.close(read_end)
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            return False, "timed out after %d s" % timeout
    finally:
        os.close(write_end)
    printed = stdout.strip()
    if child.returncode != 0:
        return False, "exit %d: %s" % (child.returncode, (stderr or printed)[-1500:])
    return printed == CASES[name][1], printed
