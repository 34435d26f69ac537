% Part of module marvok_bridge (see bridge.pl): the state outside an
% evaluation's module, noted before it and set back after.

%   What an evaluation may change outside its own module, and its undoing

snapshot(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
               Imports)) :-
    findall(I, import_module(user, I), Imports),
    findall(F-V, current_prolog_flag(F, V), Flags0),
    msort(Flags0, Flags),
    findall(F-V, ( module_flag(F), current_prolog_flag(user:F, V) ), UFlags),
    all_ops(Ops),
    findall(K-V, ( nb_current(K, V0), \+ sub_atom(K, 0, _, _, '$'),
                   duplicate_term(V0, V) ), Globals),
    findall(PI-Info, user_predicate(PI, Info), Preds),
    findall(R, recorded(_, _, R), Records0),
    sort(Records0, Records),
    findall(K-V, ( current_flag(K), flag(K, V, V) ), Counters),
    findall(T, thread_property(T, status(_)), Threads0),
    sort(Threads0, Threads),
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams).

% The operators of user and system.
all_ops(Ops) :-
    findall(op(M, P, T, N), ( in(M, [user, system]), current_op(P, T, M:N) ), Ops0),
    sort(Ops0, Ops).

% A predicate of user: static, or dynamic with its clauses (copies of up to 64).
user_predicate(Name/Arity, Info) :-
    current_predicate(user:Name/Arity),
    functor(H, Name, Arity),
    \+ predicate_property(user:H, imported_from(_)),
    (   predicate_property(user:H, dynamic)
    ->  predicate_property(user:H, last_modified_generation(G)),
        (   user_clauses(Name/Arity, G, Refs, Copies)
        ->  true
        ;   findall(R, nth_clause(user:H, _, R), Refs0),
            sort(Refs0, Refs),
            length(Refs, N),
            (   N =< 64
            ->  findall(R-(H :- B), clause(user:H, B, R), Copies)
            ;   Copies = none
            ),
            retractall(user_clauses(Name/Arity, _, _, _)),
            assertz(user_clauses(Name/Arity, G, Refs, Copies))
        ),
        Info = dynamic(G, Refs, Copies)
    ;   Info = static
    ).

% Undoes what the evaluation changed outside its module, unless this
% worker was abandoned: the state is then the next worker's.
restore(_, _) :-
    '$marvok_abandoned',
    !.
restore(Snap, Dir) :-
    '$marvok_phase'(critical),
    restore_parts(Snap, Dir, []),
    retractall(load_error(_)).

% Sets back the state of Snap and Dir, but the parts named in Skip.
restore_parts(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
                   Imports), Dir, Skip) :-
    forall(in(Part-G, [ imports-restore_imports(Imports),
                        threads-restore_threads(Threads),
                        streams-restore_streams(Streams),
                        flags-restore_flags(Flags, UFlags),
                        ops-restore_ops(Ops),
                        globals-restore_globals(Globals),
                        predicates-restore_predicates(Preds),
                        records-restore_records(Records),
                        counters-restore_counters(Counters),
                        directory-restore_directory(Dir),
                        tables-abolish_tables
                      ]),
           (   memberchk(Part, Skip)
           ->  true
           ;   catch(G, _, true)
           ->  true
           ;   true
           )).

% Abolishes the tables the evaluation made; the memory of abolished
% tables is only given back by the next atom garbage collection.
abolish_tables :-
    (   current_table(_:_, _)
    ->  abolish_all_tables,
        garbage_collect_atoms
    ;   true
    ).

% Sets back the modules user imports from (system, unless a program
% deleted it).
restore_imports(Before) :-
    findall(I, import_module(user, I), Now),
    (   Now == Before
    ->  true
    ;   forall(in(I, Now), delete_import_module(user, I)),
        forall(in(I, Before), add_import_module(user, I, end))
    ).

% Threads the evaluation started are aborted. Those that can be joined
% are joined once they have ended, here or at a later evaluation; a
% detached thread is only forgotten once it is gone (thread_join/2 on a
% detached thread that is ending deadlocks libswipl).
restore_threads(Before) :-
    findall(T, thread_property(T, status(_)), Now),
    forall(( in(T, Now), \+ memberchk(T, Before), \+ stopping(T, _), \+ bridge_thread(T) ),
           ( (   catch(thread_property(T, detached(Detached)), _, fail)
             ->  true
             ;   Detached = true
             ),
             assertz(stopping(T, Detached)),
             stop_thread(T) )),
    forall(( stopping(T, Detached),
             \+ catch(thread_property(T, status(running)), _, fail) ),
           forget_thread(T, Detached)).

% Joins or forgets a stopped thread that is no longer running.
forget_thread(T, false) :-
    (   catch(thread_property(T, detached(false)), _, fail)
    ->  catch(thread_join(T, _), _, true)
    ;   true
    ),
    retractall(stopping(T, _)).
forget_thread(T, true) :-
    (   catch(thread_property(T, status(_)), _, fail)
    ->  true
    ;   retractall(stopping(T, _))
    ).

stop_thread(T) :-
    catch(thread_signal(T, abort), _, true).

% Closes the streams the evaluation opened.
restore_streams(Before) :-
    findall(S, stream_property(S, mode(_)), Now0),
    sort(Now0, Now),
    sorted_minus(Now, Before, New),
    forall(in(S, New), catch(close(S, [force(true)]), _, true)).

% Sets back the flags the evaluation changed.
restore_flags(Flags, UFlags) :-
    forall(in(F-V, Flags), reset_flag(F, V)),
    forall(in(F-V, UFlags), reset_flag(user:F, V)).

reset_flag(F, V) :-
    (   current_prolog_flag(F, V0),
        V0 == V
    ->  true
    ;   catch(set_prolog_flag(F, V), _, true)
    ).

% Sets back the operators of user and system.
restore_ops(Before) :-
    all_ops(Now),
    sorted_minus(Now, Before, Added),
    sorted_minus(Before, Now, Removed),
    forall(in(op(M, _, T, N), Added), catch(op(0, T, M:N), _, true)),
    forall(in(op(M, P, T, N), Removed), catch(op(P, T, M:N), _, true)).

% Deletes the global variables the evaluation made; sets back the others.
restore_globals(Before) :-
    findall(K, ( nb_current(K, _), \+ sub_atom(K, 0, _, _, '$') ), Now),
    forall(( in(K, Now), \+ memberchk(K-_, Before) ), catch(nb_delete(K), _, true)),
    forall(( in(K-V, Before), \+ ( nb_current(K, V1), V1 =@= V ) ),
           catch(nb_setval(K, V), _, true)).

% Removes the predicates the evaluation added to user; sets back the clauses
% of its dynamic ones.
restore_predicates(Before) :-
    findall(PI, ( current_predicate(user:PI), PI = Name/Arity, functor(H, Name, Arity),
                  \+ predicate_property(user:H, imported_from(_)) ), Now),
    forall(( in(PI, Now), \+ memberchk(PI-_, Before) ), forget(PI)),
    forall(in(PI-dynamic(G, Refs, Copies), Before), restore_clauses(PI, G, Refs, Copies)).

% A predicate the evaluation added to user: clauses loaded from its
% program go when that program is unloaded.
forget(Name/Arity) :-
    functor(H, Name, Arity),
    (   predicate_property(user:H, file(_))
    ->  (   predicate_property(user:H, dynamic)
        ->  catch(retractall(user:H), _, true)
        ;   true
        )
    ;   catch(abolish(user:Name/Arity), _, true)
    ).

restore_clauses(Name/Arity, G, Refs, Copies) :-
    functor(H, Name, Arity),
    (   predicate_property(user:H, last_modified_generation(G))
    ->  true
    ;   (   predicate_property(user:H, dynamic)
        ->  true
        ;   catch(dynamic(user:Name/Arity), _, true)
        ),
        findall(R, nth_clause(user:H, _, R), Now0),
        sort(Now0, Now),
        sorted_minus(Now, Refs, New),
        forall(in(R, New), catch(erase(R), _, true)),
        (   Copies == none
        ->  true
        ;   forall(( in(R-Clause, Copies), \+ memberchk(R, Now) ),
                   catch(assertz(user:Clause), _, true))
        )
    ).

% Erases the records the evaluation made.
restore_records(Before) :-
    findall(R, recorded(_, _, R), Now0),
    sort(Now0, Now),
    sorted_minus(Now, Before, New),
    forall(in(R, New), catch(erase(R), _, true)).

% Sets back the flag/3 counters.
restore_counters(Before) :-
    forall(current_flag(K),
           (   memberchk(K-V, Before)
           ->  flag(K, _, V)
           ;   flag(K, _, 0)
           )).

% Goes back to the working directory Dir.
restore_directory(none) :- !.
restore_directory(Dir) :-
    (   '$marvok_cwd'(Dir)
    ->  true
    ;   working_directory(_, Dir)
    ).
