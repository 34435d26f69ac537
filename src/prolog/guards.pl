% Part of module marvok_bridge (see bridge.pl): guards against what
% SWI-Prolog 9.0.4 itself would do to the host process or to the bridge:
% halt/0,1 and thread_exit/1 refused, no goal sent to the control thread,
% no thread joining itself or a detached thread, and every load checked
% for predicates Prolog cannot run. Calls
% support.pl, threads.pl, modules.pl and messages.pl; the wrappers it
% installs run in every thread.
%
% Called by later files:
%   allow_halt/0          lets a process that loads the bridge only to
%                         compile or test it halt again
%   disarm/2              the predicates of modules Prolog cannot run,
%                         abolished, with a message for each

%   halt/0,1

% halt/0,1 would end the host process: refused in every thread, however
% often it is called. halt/1, which halt/0 calls, is wrapped, so that no
% halt reaches Prolog's own: that one runs the at_halt/1 hooks, and after
% nine refusals by them it ends the process anyway. The at_halt/1 hook
% stays for a halt that comes from C.
:- '$wrap_predicate'(system:halt(_), marvok_halt, _, _, marvok_bridge:refused_halt).
:- at_halt(marvok_bridge:refuse_halt).

% The body of the wrapped halt/1: noted for the request, and failing as a
% refused halt fails.
refused_halt :-
    '$marvok_refuse'(halt),
    fail.

refuse_halt :-
    '$marvok_refuse'(halt),
    cancel_halt('Prolog cannot stop the host process').

% Lets this process halt again: for a process that loads the bridge only to
% compile or test it.
allow_halt :-
    (   unwrap_predicate(system:halt/1, marvok_halt)
    ->  true
    ;   true
    ),
    clauses_of(system:'$at_halt'(_, _), Clauses),
    forall(( in(Ref-('$at_halt'(Goal, _) :- _), Clauses),
             strip_module(Goal, _, refuse_halt) ),
           erase(Ref)).

%   thread_exit/1

% thread_exit/1 in one of the bridge's own threads (a worker, the control
% thread) would leave the request it serves unanswered for good, its
% caller waiting until Ctrl-C (in the main thread of a plain Prolog it
% ends the process): it is refused there, as halt/1 is, in every form (a
% goal, a directive, a signal the thread sends itself). A thread a
% program starts may end itself with it, as in plain Prolog.
:- '$wrap_predicate'(system:thread_exit(_), marvok_thread_exit, _, Wrapped,
                     marvok_bridge:exit_thread(Wrapped)).

% The body of the wrapped thread_exit/1: Wrapped is the call of Prolog's
% own; in a thread of the bridge's the call is noted for the request and
% fails.
exit_thread(Wrapped) :-
    (   '$marvok_bridge_thread'
    ->  '$marvok_refuse'(thread_exit),
        fail
    ;   call(Wrapped)
    ).

%   thread_signal/2 to the control thread

% A goal a program sends the control thread (Prolog's main thread, which
% starts the workers and relays interruptions) waits there until its next
% call into Prolog, which may come after the program's module is gone: it
% would then run in a module that no longer exists, and end the process.
% Such a signal is refused; a program may signal the worker and the
% threads it starts, as in plain Prolog.
:- '$wrap_predicate'(system:thread_signal(Target, _), marvok_thread_signal, _, Wrapped,
                     marvok_bridge:signal_thread(Target, Wrapped)).

% The body of the wrapped thread_signal/2: Wrapped is the call of Prolog's
% own, run unless Target is the control thread.
signal_thread(Target, Wrapped) :-
    (   control_thread(Control),
        catch(thread_property(Target, id(Id)), _, fail),
        thread_property(Control, id(Id))
    ->  throw(error(permission_error(signal, thread, Target),
                    context(thread_signal/2, 'the bridge\'s own thread')))
    ;   call(Wrapped)
    ).

%   thread_join/2 on the thread itself, or on a detached thread

% A thread that joins itself, or a detached thread, waits for ever in
% 9.0.4, and holds the lock of Prolog's thread table while it waits: every
% thread that then creates, signals or looks at a thread waits for good too
% (the control thread starting a worker after Ctrl-C, and with it every
% later evaluation). Such a join is refused, in every thread (thread_join/1
% calls thread_join/2).
:- '$wrap_predicate'(system:thread_join(Target, _), marvok_thread_join, _, Wrapped,
                     marvok_bridge:join_thread(Target, Wrapped)).

% The body of the wrapped thread_join/2: Wrapped is the call of Prolog's
% own, run unless Target is the calling thread or a detached one.
join_thread(Target, Wrapped) :-
    (   nonvar(Target),
        unjoinable(Target, Why)
    ->  throw(error(permission_error(join, thread, Target), context(thread_join/2, Why)))
    ;   call(Wrapped)
    ).

unjoinable(Target, Why) :-
    catch(thread_property(Target, id(Id)), _, fail),
    (   thread_self(Me),
        thread_property(Me, id(Id))
    ->  Why = 'a thread that joins itself waits for ever'
    ;   catch(thread_property(Target, detached(true)), _, fail)
    ->  Why = 'a detached thread cannot be joined'
    ).

%   Predicates that SWI-Prolog 9.0.4 cannot run

%!  disarm(+Ms, -Texts)
%   The predicates of the modules Ms that SWI-Prolog cannot run, each
%   abolished, and a message for each: a load with one fails, as if the
%   predicate had a syntax error.
disarm(Ms, Texts) :-
    findall(M:PI, ( in(M, Ms), own_predicate(M, PI, _) ), Preds),
    disarm_predicates(Preds, Texts).

% The same for the predicates Preds (M:Name/Arity).
disarm_predicates(Preds, Texts) :-
    findall(trap(P, Ref, A), ( in(P, Preds), rational_trap(P, Ref, A) ), Traps),
    findall(Text, ( in(trap(P, Ref, A), Traps), trap_text(P, Ref, A, Text) ), Texts),
    forall(in(trap(P, _, _), Traps), abolish_predicate(P)).

% The predicate M:PI makes SWI-Prolog 9.0.4 end the process when it is
% first called: it is static and has exactly two clauses, and the clause
% Ref unifies its first argument with the rational number A (1r3) first
% of all, where Prolog's indexing of two-clause predicates looks (it
% fails an assertion on a rational there, in arg1Key()): the first
% clause, or the second when the first has there a constant or a term
% that Prolog indexes on. What each clause does first is read from its
% first virtual machine instruction ('$fetch_vm'/4 at its start), as
% arg1Key() reads it: a head p(X) :- X = 1r3 starts as p(1r3) does, and
% no flag (iso, protect_static_code) hides it.
rational_trap(M:PI, Ref, A) :-
    own_predicate(M, PI, H),
    PI = _/Arity,
    Arity > 0,
    predicate_property(M:H, number_of_clauses(2)),
    \+ predicate_property(M:H, dynamic),
    \+ predicate_property(M:H, multifile),
    findall(R-I, ( nth_clause(M:H, _, R), '$fetch_vm'(R, 0, _, I) ), [R0-I0, R1-I1]),
    (   I0 = h_mpq(A)
    ->  Ref = R0
    ;   indexed_start(I0),
        I1 = h_mpq(A)
    ->  Ref = R1
    ).

% A clause that starts with the instruction I has a first argument that
% two-clause indexing takes as a key: anything but a variable (or none:
% the head's arguments are all void), a float, a string or an integer too
% large to be tagged (mpz, integer), as the crash of 9.0.4 shows. An
% instruction not known here counts as a key: the predicate is then
% refused rather than left to end the process.
indexed_start(I) :-
    \+ unindexed_start(I).

% The instruction I gives two-clause indexing no key.
unindexed_start(I) :-
    name_arity(I, Name, _),
    (   \+ sub_atom(Name, 0, _, _, h_)
    ->  true
    ;   memberchk(Name, [h_void, h_void_n, h_var, h_firstvar, h_float, h_string, h_mpz,
                         h_integer])
    ).

% The message for M:PI, whose clause Ref, with the rational A as its first
% argument, SWI-Prolog cannot run.
trap_text(M:PI, Ref, A, Text) :-
    (   clause_property(Ref, file(Id)),
        clause_property(Ref, line_count(Line))
    ->  (   place(Id, Line, Name, Line1)
        ->  true
        ;   Name = Id, Line1 = Line
        ),
        format(string(Where), "~w:~w: ", [Name, Line1])
    ;   Where = ""
    ),
    (   ( owned(M) ; M == user )
    ->  Shown = PI
    ;   Shown = M:PI
    ),
    format(string(Text),
           "~w~q cannot be run: SWI-Prolog 9.0.4 ends the process when a static predicate \c
            of two clauses has a rational number (~q) as the first argument of a clause \c
            head (or unifies it with one first of all); declare it dynamic, or write the \c
            number otherwise",
           [Where, Shown, A]).

%   Every load is checked
%
%   A predicate Prolog cannot run is looked for wherever a source is
%   loaded, in any thread and into any module: the bridge's own loads
%   (backgrounds, theories, janus.consult) and those of programs, from
%   their directives or their goals (consult/1, ensure_loaded/1,
%   use_module/1,2, load_files/2, ...). Each of these loads a source
%   through '$qdo_load_file2'/5, which is wrapped: once a source has been
%   read (before its initialization/1 goals run), the predicates that have
%   clauses from it are checked, and a load that defined one Prolog cannot
%   run has it abolished and raises, naming it.

:- thread_local unrunnable/2.

:- '$wrap_predicate'(system:'$qdo_load_file2'(_, File, _, _, _), marvok_load, _, Wrapped,
                     marvok_bridge:checked_load(Wrapped, File)).

% Runs Wrapped, the load of the source File, and then checks what it
% defined (disarm_file/1), also when the load failed, raised or was
% aborted half way; raises error(marvok_unrunnable(Texts), _), Texts the
% messages, when it defined predicates Prolog cannot run.
checked_load(Wrapped, File) :-
    retractall(unrunnable(File, _)),
    setup_call_cleanup(true, once(Wrapped), sig_atomic(disarm_file(File))),
    (   retract(unrunnable(File, Texts))
    ->  throw(error(marvok_unrunnable(Texts), _))
    ;   true
    ).

% Abolishes the predicates with clauses from the source File that Prolog
% cannot run, noting their messages (unrunnable/2). The files of Prolog's
% home are its own.
disarm_file(File) :-
    (   atom(File),
        current_prolog_flag(home, Home),
        \+ sub_atom(File, 0, _, _, Home)
    ->  findall(M:Name/Arity, ( source_file(M:H, File), name_arity(H, Name, Arity) ), Preds0),
        sort(Preds0, Preds),
        disarm_predicates(Preds, Texts),
        (   Texts == []
        ->  true
        ;   assertz(unrunnable(File, Texts))
        )
    ;   true
    ).
