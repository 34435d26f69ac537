% Part of module marvok_bridge (see bridge.pl): the state outside an
% evaluation's module, noted before it and set back after.

%   What an evaluation may change outside its own module, and its undoing
%
%   The state has cheap parts (the imports of user, global variables,
%   records, flag/3 counters, threads, streams), read before every
%   evaluation and set back after it, and costly ones, the world: Prolog
%   flags, operators and the predicates of user. The world is read once
%   and kept (world/2) for as long as nothing that could change it runs.
%   An evaluation *touches* the world ('$marvok_touch', for the rest of its
%   request) unless everything it runs is known to leave it alone: the
%   bridge's own code, Prolog's own hooks (no program or janus request has
%   added any), the program's own clauses and built-ins that change
%   nothing but the terms they are given (closed_body/2), with no error
%   raised and no other Prolog thread running. A touched evaluation sets
%   the world back from the kept one, reads it again and keeps what it
%   then is; an untouched one leaves it as it was.
%
%   The epoch (epoch/1) counts what the bridge has learned may have
%   changed: a janus request, a worker that took over, a touched
%   evaluation each start a new one. What the bridge knows of the world,
%   of Prolog's hooks and of a kept background holds for its epoch only.

snapshot(Snap) :-
    snapshot(Snap, _).

% Key names the world Snap holds: the epoch it was kept for, or none.
snapshot(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
              Imports), Key) :-
    findall(I, import_module(user, I), Imports),
    kept_world(world(Flags, UFlags, Ops, Preds), Key),
    findall(K-V, ( nb_current(K, V0), \+ sub_atom(K, 0, _, _, '$'),
                   duplicate_term(V0, V) ), Globals),
    findall(R, recorded(_, _, R), Records0),
    sort(Records0, Records),
    findall(K-V, ( current_flag(K), flag(K, V, V) ), Counters),
    findall(T, thread_property(T, status(_)), Threads0),
    sort(Threads0, Threads),
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams).

% The world as it is now: the one kept for this epoch, else read afresh
% (and kept while no other thread could change it). The worker keeps it
% in a global variable, which it reads without a copy.
kept_world(W, E) :-
    epoch(E),
    world(E, W0),
    quiet,
    !,
    W = W0.
kept_world(W, Key) :-
    read_world(W),
    keep_world(W, Key).

keep_world(W, Key) :-
    (   quiet
    ->  epoch(Key),
        nb_setval('$marvok_world', w(Key, W))
    ;   Key = none,
        nb_setval('$marvok_world', none)
    ).

% The world kept for epoch E.
world(E, W) :-
    nb_current('$marvok_world', w(E, W)).

read_world(world(Flags, UFlags, Ops, Preds)) :-
    read_flags(Flags),
    read_user_flags(UFlags),
    all_ops(Ops),
    read_predicates(Preds).

read_flags(Flags) :-
    findall(F-V, current_prolog_flag(F, V), Flags0),
    msort(Flags0, Flags).

read_user_flags(UFlags) :-
    findall(F-V, ( module_flag(F), current_prolog_flag(user:F, V) ), UFlags).

% The operators of user and system.
all_ops(Ops) :-
    findall(op(M, P, T, N), ( in(M, [user, system]), current_op(P, T, M:N) ), Ops0),
    sort(Ops0, Ops).

% The predicates of user, with what tells that none changed: the module's
% generation and every predicate it sees (its own and imported).
read_predicates(preds(G, Seen, Preds)) :-
    user_generation(G, Seen),
    findall(PI-Info, user_predicate(PI, Info), Preds).

user_generation(G, Seen) :-
    module_property(user, last_modified_generation(G)),
    findall(PI, current_predicate(user:PI), Seen0),
    sort(Seen0, Seen).

% A predicate of user: static, or dynamic with its clauses (copies of up to 64).
user_predicate(Name/Arity, Info) :-
    own_predicate(user, Name/Arity, H),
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
            replace(user_clauses(Name/Arity, _, _, _), user_clauses(Name/Arity, G, Refs, Copies))
        ),
        Info = dynamic(G, Refs, Copies)
    ;   Info = static
    ).

%   Epochs, and whether the world can be left alone

% The epoch starts anew (see above): what was known of the last one is
% forgotten.
new_epoch :-
    sig_atomic(( retract(epoch(E0)),
                 E is E0 + 1,
                 assertz(epoch(E)),
                 retractall(hooks_free_in(_)),
                 retractall(intact_in(_, _)),
                 retractall(closed_in(_, _)) )).

% Noted by the control thread once it has loaded the bridge into a Prolog
% it started itself: the hooks Prolog has then are its own and the
% bridge's; the world can be kept from one evaluation to the next.
note_start :-
    thread_self(Control),
    replace(control_thread(_), control_thread(Control)),
    hook_state(Gens, Hooks),
    replace(own_hooks(_, _), own_hooks(Gens, Hooks)).

% Noted by the control thread in a Prolog it joined (a host's, or a forked
% child's): nothing is kept.
note_joined :-
    retractall(control_thread(_)),
    new_epoch.

% No Prolog thread runs but the control thread, this one and Prolog's
% garbage collector: nothing else can change the world meanwhile.
quiet :-
    control_thread(Control),
    thread_self(Me),
    \+ ( thread_property(T, status(running)),
         T \== Me,
         T \== Control,
         T \== gc ).

% An evaluation may leave the world alone if what it runs proves it may:
% Prolog is the bridge's own, no other thread runs and no hook has code
% but Prolog's, its libraries' and the bridge's; otherwise the evaluation
% touches the world.
start_untouched :-
    (   control_thread(_),
        quiet,
        own_hooks_only
    ->  true
    ;   '$marvok_touch'
    ).

% The hooks of user and prolog, and the expansion hooks of system, have no
% clauses but those they had at start and those of Prolog's libraries:
% checked once an epoch, in full only when user or prolog changed since
% they were last found so.
own_hooks_only :-
    epoch(E),
    hooks_free_in(E),
    !.
own_hooks_only :-
    own_hooks(Gens0, hooks(Clauses0, System0)),
    hook_generations(Gens),
    (   Gens == Gens0
    ->  foreign_clauses(system_expansion_hook, System),
        System == System0
    ;   hook_state(Gens, Hooks),
        Hooks == hooks(Clauses0, System0),
        replace(own_hooks(_, _), own_hooks(Gens, Hooks))
    ),
    epoch(E),
    assertz(hooks_free_in(E)).

% The generations of user and prolog, and the clauses of their hooks and of
% the expansion hooks of system that come from elsewhere than Prolog's
% home.
hook_state(Gens, hooks(Clauses, System)) :-
    hook_generations(Gens),
    foreign_clauses(user_or_prolog_hook, Clauses),
    foreign_clauses(system_expansion_hook, System).

hook_generations(G) :-
    findall(M-N, ( in(M, [user, prolog]), module_property(M, last_modified_generation(N)) ),
            G).

foreign_clauses(Which, Refs) :-
    current_prolog_flag(home, Home),
    findall(R, ( call(Which, H),
                 catch(nth_clause(H, _, R), _, fail),
                 \+ ( clause_property(R, file(File)),
                      sub_atom(File, 0, _, _, Home) ) ),
            Refs0),
    sort(Refs0, Refs).

user_or_prolog_hook(M:H) :-
    in(M, [user, prolog]),
    own_predicate(M, _, H).

system_expansion_hook(H) :-
    hook(H),
    H = system:_.

%   Closed code: what runs only the program's own clauses and built-ins
%   that change nothing outside the terms they are given

% Touches the world unless Goal, run in M, is closed. Whether a control
% construct or a qualified goal is closed depends on its arguments, not
% only on its predicate: the next goal of the same predicate is checked
% too.
check_goal(M, Goal) :-
    (   '$marvok_touched'
    ->  true
    ;   closed_body(M, Goal)
    ->  (   ( Goal = _:_ ; control(Goal, _) )
        ->  '$marvok_recheck'
        ;   true
        )
    ;   '$marvok_touch'
    ).

closed_body(_, G) :-
    var(G),
    !,
    fail.
closed_body(M, M1:G) :-
    !,
    M1 == M,
    closed_body(M, G).
closed_body(M, G) :-
    control(G, Goals),
    !,
    forall(in(G1, Goals), closed_body(M, G1)).
closed_body(M, G) :-
    name_arity(G, Name, Arity),
    (   own_predicate(M, Name/Arity, _)
    ->  true
    ;   pure_builtin(Name, Arity)
    ).

% The goals a control construct or a meta-call of Prolog's own runs.
control((A, B), [A, B]).
control((A ; B), [A, B]).
control((A -> B), [A, B]).
control((A *-> B), [A, B]).
control(\+ A, [A]).
control(call(A), [A]).
control(once(A), [A]).
control(ignore(A), [A]).
control(forall(A, B), [A, B]).
control(findall(_, A, _), [A]).
control(findall(_, A, _, _), [A]).

% A predicate Name/Arity defined in M itself (not imported), and its most
% general head H.
own_predicate(M, Name/Arity, H) :-
    current_predicate(M:Name/Arity),
    functor(H, Name, Arity),
    \+ predicate_property(M:H, imported_from(_)).

% Built-ins of system that change nothing but the terms they are given and
% call no other code.
pure_builtin(true, 0).
pure_builtin(fail, 0).
pure_builtin(false, 0).
pure_builtin(!, 0).
pure_builtin(Name, 2) :-
    memberchk(Name, [ =, \=, ==, \==, @<, @>, @=<, @>=, =@=, \=@=, is, =:=, =\=, <, >, =<, >=,
                      =.., copy_term, succ, atom_length, atom_codes, atom_chars, char_code,
                      atom_number, number_codes, atom_string, number_string, string_chars,
                      string_codes, string_to_atom, string_length, upcase_atom,
                      downcase_atom, term_variables, length, msort, sort, keysort, memberchk,
                      atomic_list_concat, unify_with_occurs_check ]).
pure_builtin(Name, 1) :-
    memberchk(Name, [ var, nonvar, atom, number, integer, float, atomic, compound, callable,
                      is_list, ground, string, cyclic_term, acyclic_term ]).
pure_builtin(Name, 3) :-
    memberchk(Name, [ compare, functor, arg, plus, atom_concat, string_concat, between,
                      atomic_list_concat ]).
pure_builtin(sort, 4).
pure_builtin(split_string, 4).
pure_builtin(sub_atom, 5).
pure_builtin(sub_string, 5).

% The clauses of the predicates PIs of module M are closed.
closed_predicates(M, PIs) :-
    forall(in(Name/Arity, PIs),
           ( functor(H, Name, Arity),
             forall(catch(clause(M:H, Body), _, fail), closed_body(M, Body)) )).

% The background kept in B (its predicates Preds) is closed: known for
% the epoch once found so. Only the predicates that have rules need a look.
closed_background(B, _) :-
    epoch(E),
    closed_in(B, E),
    !.
closed_background(B, Preds) :-
    findall(Name/Arity,
            ( in(Name/Arity-_, Preds),
              functor(H, Name, Arity),
              predicate_property(B:H, number_of_rules(R)),
              R > 0 ),
            Ruled),
    closed_predicates(B, Ruled),
    epoch(E),
    assertz(closed_in(B, E)).

%   Undoing

% Every part of the world is known.
ground_parts(world(Flags, UFlags, Ops, Preds)) :-
    nonvar(Flags),
    nonvar(UFlags),
    nonvar(Ops),
    nonvar(Preds).

% Undoes what the evaluation changed outside its module, and drops the
% module of a program whose load was aborted, unless this worker was
% abandoned: the state is then the next worker's (see undo/1).
restore(Snap, Dir) :-
    undo(restore_(Snap, Dir)).

restore_(_, _) :-
    '$marvok_abandoned',
    !.
restore_(Snap, Dir) :-
    '$marvok_phase'(critical),
    drop_strays,
    (   '$marvok_touched'
    ->  restore_parts(Snap, Dir, [], World),
        new_epoch,
        (   ground_parts(World)
        ->  keep_world(World, _)
        ;   nb_setval('$marvok_world', none)
        )
    ;   restore_parts(Snap, Dir, [world], _)
    ),
    retractall(load_error(_)).

% Sets back the state of Snap and Dir, but the parts named in Skip (world:
% flags, operators and the predicates of user); World is what the world
% is afterwards.
restore_parts(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
                   Imports), Dir, Skip, world(Flags1, UFlags1, Ops1, Preds1)) :-
    forall(in(Part-G, [ imports-restore_imports(Imports),
                        threads-restore_threads(Threads),
                        streams-restore_streams(Streams)
                      ]),
           restore_part(Part, G, Skip)),
    (   memberchk(world, Skip)
    ->  true
    ;   set_back(restore_flags(Flags, UFlags, Flags1, UFlags1),
                 ( read_flags(Flags1), read_user_flags(UFlags1) )),
        set_back(restore_ops(Ops, Ops1), all_ops(Ops1))
    ),
    restore_part(globals, restore_globals(Globals), Skip),
    (   memberchk(world, Skip)
    ->  true
    ;   set_back(restore_predicates(Preds, Preds1), read_predicates(Preds1))
    ),
    forall(in(Part-G, [ records-restore_records(Records),
                        counters-restore_counters(Counters),
                        directory-restore_directory(Dir),
                        tables-abolish_tables
                      ]),
           restore_part(Part, G, Skip)).

restore_part(Part, G, Skip) :-
    (   memberchk(Part, Skip)
    ->  true
    ;   catch(G, _, true)
    ->  true
    ;   true
    ).

% Runs G, which sets back a part of the world and tells what it is then;
% when G raises or fails, Read tells it.
set_back(G, Read) :-
    (   catch(G, _, fail)
    ->  true
    ;   catch(Read, _, fail)
    ->  true
    ;   true
    ).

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
    findall(T, thread_property(T, status(_)), Now0),
    sort(Now0, Now),
    (   Now == Before,
        \+ stopping(_, _)
    ->  true
    ;   stop_threads(Before, Now)
    ).

stop_threads(Before, Now) :-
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
    (   Now == Before
    ->  true
    ;   sorted_minus(Now, Before, New),
        forall(in(S, New), catch(close(S, [force(true)]), _, true))
    ).

% Sets back the flags the evaluation changed; Flags1 and UFlags1 are the
% flags then (a flag the evaluation created stays: Prolog cannot delete
% one).
restore_flags(Flags, UFlags, Flags1, UFlags1) :-
    read_flags(Now),
    (   Now == Flags
    ->  Flags1 = Flags
    ;   forall(in(F-V, Flags), reset_flag(F, V)),
        read_flags(Flags1)
    ),
    read_user_flags(UNow),
    (   UNow == UFlags
    ->  UFlags1 = UFlags
    ;   forall(in(F-V, UFlags), reset_flag(user:F, V)),
        read_user_flags(UFlags1)
    ).

reset_flag(F, V) :-
    (   current_prolog_flag(F, V0),
        V0 == V
    ->  true
    ;   catch(set_prolog_flag(F, V), _, true)
    ).

% Sets back the operators of user and system; Ops1 are those then.
restore_ops(Before, Ops1) :-
    all_ops(Now),
    (   Now == Before
    ->  Ops1 = Before
    ;   sorted_minus(Now, Before, Added),
        sorted_minus(Before, Now, Removed),
        forall(in(op(M, _, T, N), Added), catch(op(0, T, M:N), _, true)),
        forall(in(op(M, P, T, N), Removed), catch(op(P, T, M:N), _, true)),
        all_ops(Ops1)
    ).

% Deletes the global variables the evaluation made; sets back the others.
restore_globals(Before) :-
    findall(K, ( nb_current(K, _), \+ sub_atom(K, 0, _, _, '$') ), Now),
    forall(( in(K, Now), \+ memberchk(K-_, Before) ), catch(nb_delete(K), _, true)),
    forall(( in(K-V, Before), \+ ( nb_current(K, V1), V1 =@= V ) ),
           catch(nb_setval(K, V), _, true)).

% Removes the predicates the evaluation added to user; sets back the clauses
% of its dynamic ones. Preds1 are the predicates of user then. Nothing
% changed when user has the generation it had and sees the same predicates.
restore_predicates(Before, Preds1) :-
    Before = preds(G0, Seen0, Preds),
    user_generation(G, Seen),
    (   G == G0,
        Seen == Seen0
    ->  Preds1 = Before
    ;   findall(PI, own_predicate(user, PI, _), Now),
        forall(( in(PI, Now), \+ memberchk(PI-_, Preds) ), forget(PI)),
        forall(in(PI-dynamic(G1, Refs, Copies), Preds), restore_clauses(PI, G1, Refs, Copies)),
        read_predicates(Preds1)
    ).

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
    (   Now == Before
    ->  true
    ;   sorted_minus(Now, Before, New),
        forall(in(R, New), catch(erase(R), _, true))
    ).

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
