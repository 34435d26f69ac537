% Part of module marvok_bridge (see bridge.pl): guards against what SWI-Prolog
% 9.0.4 itself would do to the host process or to the bridge.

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
    forall(( clause(system:'$at_halt'(Goal, _), true, Ref),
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

%   Predicates that SWI-Prolog 9.0.4 cannot run

% The predicates of the modules Ms that SWI-Prolog cannot run, each
% abolished, and a message for each: a load with one fails, as if the
% predicate had a syntax error.
disarm(Ms, Texts) :-
    findall(M:PI, ( in(M, Ms), own_predicate(M, PI, _) ), Preds),
    disarm_predicates(Preds, Texts).

% The same for the predicates Preds (M:Name/Arity).
disarm_predicates(Preds, Texts) :-
    findall(P-Ref, ( in(P, Preds), rational_trap(P, Ref) ), Traps),
    findall(Text, ( in(P-Ref, Traps), trap_text(P, Ref, Text) ), Texts),
    forall(in(P-_, Traps), catch(abolish(P), _, true)).

% The modules a program loaded into M defines: M itself and those of the
% module files it loaded.
program_modules(M, [M|Ms]) :-
    findall(FM, ( loaded_file(M, File), source_file_property(File, module(FM)) ), Ms0),
    sort(Ms0, Ms).

% The predicate M:PI makes SWI-Prolog 9.0.4 end the process when it is
% first called: it is static, has exactly two clauses, and the clause Ref
% has a rational number (1r3) as its first argument where Prolog's
% indexing of two-clause predicates looks at it (it aborts on a rational
% there).
rational_trap(M:PI, Ref) :-
    own_predicate(M, PI, H),
    PI = _/Arity,
    Arity > 0,
    predicate_property(M:H, number_of_clauses(2)),
    \+ predicate_property(M:H, dynamic),
    \+ predicate_property(M:H, multifile),
    findall(A-R, ( nth_clause(M:H, _, R), clause(M:C, _, R), arg(1, C, A) ), [A0-R0, A1-R1]),
    (   ratio(A0)
    ->  Ref = R0
    ;   nonvar(A0),
        \+ float(A0),
        \+ string(A0),
        ratio(A1)
    ->  Ref = R1
    ).

% A rational number that is not an integer.
ratio(X) :-
    rational(X),
    \+ integer(X).

% The message for M:PI, whose clause Ref SWI-Prolog cannot run.
trap_text(M:PI, Ref, Text) :-
    clause(_:C, _, Ref),
    arg(1, C, A),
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
            head; declare it dynamic, or write the number otherwise",
           [Where, Shown, A]).

%   Listeners (prolog_listen/2,3)
%
%   SWI-Prolog has no way to list the listeners a program registers, and
%   one whose closure is gone with its program's module makes every later
%   load fail. prolog_listen/2,3 are wrapped: each listener registered is
%   numbered and noted (listener/3), and an evaluation's are unregistered
%   when it ends.

:- '$wrap_predicate'(system:prolog_listen(Channel, Closure), marvok_listen, _, Wrapped,
                     ( context_module(Context),
                       marvok_bridge:listen(Wrapped, Context, Channel, Closure, []) )).
:- '$wrap_predicate'(system:prolog_listen(Channel, Closure, Options), marvok_listen, _, Wrapped,
                     ( context_module(Context),
                       marvok_bridge:listen(Wrapped, Context, Channel, Closure, [Options]) )).

% Registers the listener Closure on Channel, called in module Context,
% through Wrapped (the call of prolog_listen/2,3 itself), and notes it. A
% predicate named as the channel, and the closure, are taken in Context,
% as prolog_listen/2,3 takes them.
listen(call(Wrapped), Context, Channel0, Closure0, Options) :-
    Wrapped =.. [Listen|_],
    (   Channel0 = _/_
    ->  Channel = Context:Channel0
    ;   Channel = Channel0
    ),
    strip_module(Context:Closure0, M, Closure1),
    Call =.. [Listen, Channel, M:Closure1|Options],
    call(Call),
    sig_atomic(( listeners(N0),
                 N is N0 + 1,
                 replace(listeners(_), listeners(N)),
                 assertz(listener(N, Channel, M:Closure1)) )).

%   Mutexes

% Runs Goal, an undo of the state outside the programs, alone: a worker
% given up while it undoes (Ctrl-C does not stop an undo) ends its undo
% before the worker that takes over starts its own. The lock is the C++
% side's (Bridge::undo, under which the process environment is set back
% too), out of every program's reach; a worker waiting for it still
% answers Prolog signals. It is given back however Goal ends, and only by
% the thread that took it.
undo(Goal) :-
    setup_call_cleanup(true,
                       ( '$marvok_undo_lock', once(Goal) ),
                       '$marvok_undo_unlock').

% There is a mutex: SWI-Prolog 9.0.4's mutex_property/2 fails an
% assertion, ending the process, when it enumerates no mutex at all, so
% the bridge keeps one of its own (made again when a program destroyed it).
some_mutex :-
    (   catch(mutex_property('$marvok_mutex', status(_)), _, fail)
    ->  true
    ;   mutex_create(_, [alias('$marvok_mutex')])
    ).
