:- module(marvok_bridge, []).

% The Prolog half of the bridge (see README.md beside this file). The C++
% half runs every request on a Prolog thread of its own, the worker
% (serve/0), and meets this module through the foreign predicates
% '$marvok_*' of foreign.cc. Entry points never raise for errors in the
% user's program or goals: those come back as text.
%
% The module is this file followed by guards.pl, messages.pl, loading.pl,
% goals.pl, evaluation.pl, closed.pl and undo.pl, joined into one text at
% build time.

% The bridge finds the built-ins in system itself, so that a program that
% cuts user off from system (delete_import_module/2) cannot break it.
:- set_module(base(system)).

:- set_prolog_flag(generate_debug_info, false).

% Collect garbage on the thread that needs it: no helper thread.
:- set_prolog_flag(gc_thread, false).

:- dynamic worker/1, abandoned_worker/1, zombie/1, stashed/1, stopping/2,
           user_clauses/4, counter/1, owned/1, source_in/2, cached/3,
           theory_pis/2, unplain/1, last_program/1, job/2,
           epoch/1, control_thread/1, own_hooks/2, user_hooks/1, hooks_free_in/1,
           intact_in/2, closed_in/2, load_state_of/2, listeners/1, listener/3,
           library_global/1.
:- thread_local loading/0, load_error/1, reading_afresh/1.

% The number of the last module made for a program.
counter(0).

% What is known of the state outside the programs' modules holds for an
% epoch (see closed.pl).
epoch(0).

% The number of listeners registered with prolog_listen/2,3 (see guards.pl).
listeners(0).

% Lists, without loading library(lists) at start.
in(X, [Y|Ys]) :-
    (   X = Y
    ;   in(X, Ys)
    ).

% Replaces the facts that unify with Old by New, in one step that no signal
% (an abort, say) can split: the bridge's own facts are never lost half way.
replace(Old, New) :-
    sig_atomic(( retractall(Old), assertz(New) )).

% The name and arity of a callable term: functor/3 raises for a compound
% of no arguments (s()), which is callable and names s/0.
name_arity(T, Name, Arity) :-
    (   compound(T)
    ->  compound_name_arity(T, Name, Arity)
    ;   atom(T),
        Name = T,
        Arity = 0
    ).

concat([], L, L).
concat([X|Xs], L, [X|R]) :-
    concat(Xs, L, R).

concat_all([], []).
concat_all([L|Ls], R) :-
    concat(L, R0, R),
    concat_all(Ls, R0).

% The elements of the sorted list Xs that are not in the sorted list Ys.
sorted_minus([], _, []) :- !.
sorted_minus(Xs, [], Xs) :- !.
sorted_minus([X|Xs], [Y|Ys], R) :-
    compare(Order, X, Y),
    sorted_minus(Order, X, Xs, Y, Ys, R).

sorted_minus(<, X, Xs, Y, Ys, [X|R]) :-
    sorted_minus(Xs, [Y|Ys], R).
sorted_minus(=, _, Xs, _, Ys, R) :-
    sorted_minus(Xs, Ys, R).
sorted_minus(>, X, Xs, _, Ys, R) :-
    sorted_minus([X|Xs], Ys, R).

% A predicate Name/Arity defined in M itself (not imported), and its most
% general head H.
own_predicate(M, Name/Arity, H) :-
    current_predicate(M:Name/Arity),
    functor(H, Name, Arity),
    \+ predicate_property(M:H, imported_from(_)).

% I is the position (from 0) in Xs, whose elements differ, of the first
% one that is in the sorted list Ys (one is).
first_of(Xs, Ys, I) :-
    numbered(Xs, 0, Pairs),
    keysort(Pairs, ByX),
    values_of(ByX, Ys, Is),
    msort(Is, [I|_]).

numbered([], _, []).
numbered([X|Xs], I, [X-I|Ps]) :-
    I1 is I + 1,
    numbered(Xs, I1, Ps).

% The values of the pairs of Pairs (sorted by key, keys that differ) whose
% key is in the sorted list Keys.
values_of([], _, []) :- !.
values_of(_, [], []) :- !.
values_of([K-V|Ps], [K1|Ks], Vs) :-
    compare(Order, K, K1),
    (   Order == (<)
    ->  values_of(Ps, [K1|Ks], Vs)
    ;   Order == (=)
    ->  Vs = [V|Vs1],
        values_of(Ps, Ks, Vs1)
    ;   values_of([K-V|Ps], Ks, Vs)
    ).

% Tail is Xs without its first I elements.
drop(I, Xs, Tail) :-
    length(Prefix, I),
    concat(Prefix, Tail, Xs).

% The terms of Xs, each once up to variants, in order.
variants_once([], []).
variants_once([X|Xs], [X|Ys]) :-
    findall(Y, ( in(Y, Xs), Y \=@= X ), Rest),
    variants_once(Rest, Ys).

%   The worker thread and its interruption

% Starts a worker: a Prolog thread with a C stack of CStack bytes. The
% worker before, if any, was abandoned (see take_over/1).
start_worker(CStack) :-
    sig_atomic(( forall(retract(worker(W)), assertz(abandoned_worker(W))),
                 thread_create(marvok_bridge:serve, Id, [c_stack(CStack), detached(true)]),
                 assertz(worker(Id)) )).

% A worker of the bridge, serving or abandoned: never stopped as a
% thread of an evaluation.
bridge_thread(T) :-
    (   worker(T)
    ;   abandoned_worker(T)
    ),
    !.

% An abandoned worker is still running its request.
abandoned_running :-
    abandoned_worker(W),
    (   catch(thread_property(W, status(running)), _, fail)
    ->  true
    ;   retract(abandoned_worker(W)),
        fail
    ),
    !.

% Run by a new worker before it serves: the abandoned worker's modules
% are left alone until it has ended (see held/1), and when it was
% evaluating, what its evaluation changed outside its module is undone
% from the snapshot it started from (but its streams, which it may still
% be using).
take_over(Evaluation) :-
    no_inference_limit,
    new_epoch,
    forall(( owned(M), \+ zombie(M) ), assertz(zombie(M))),
    retractall(cached(_, _, _)),
    retractall(last_program(_)),
    (   Evaluation == true,
        stashed(Snap)
    ->  undo(( restore_parts(Snap, but_streams, _, Problems),
               report_unrestored(Problems) ))
    ;   true
    ).

% The worker's body: the C++ loop that serves the requests.
serve :-
    '$marvok_serve'.

% Asks the worker to abort request Job once it may (see interrupt/1).
signal_worker(Job) :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:interrupt(Job)), _, true).

% Has the worker check the goal it asks (see watch/0).
watch_worker :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:watch), _, true).

% Runs in the worker, between two of its inferences: a program that
% catches every exception (catch(G, _, true) inside repeat, say) also
% catches the exception of a goal's inference bound and runs on without
% one; such a goal is aborted, which no program can stop, and answered as
% stopped by its bound.
watch :-
    statistics(inferences, Count),
    (   '$marvok_watch'(Count)
    ->  touch(inference_bound),
        abort
    ;   true
    ).

% Runs in the worker, between two of its inferences.
interrupt(Job) :-
    (   '$marvok_abort_wanted'(Job)
    ->  touch(interrupted),
        abort
    ;   true
    ).
