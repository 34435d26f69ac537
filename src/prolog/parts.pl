% Part of module marvok_bridge (see bridge.pl): the parts of the state
% outside the programs' modules that an evaluation may change, and how
% each is read, compared and set back. Calls support.pl, threads.pl,
% listeners.pl and modules.pl.
%
% Called by later files:
%   part_names/2        the names of the cheap parts, or of the world's, in
%                       the order they are set back
%   read_parts/2        their values as they are now
%   restore_part/4      one part set back from its value before
%   ask_dropped/0       the getters of global variables ask the hooks of
%                       user for names the undo dropped, while needed
%   bridge_delete/1     a global variable of the bridge's deleted, not
%                       noted as a program's delete
%   load_hook/1, system_expansion_hook/1
%                       the hooks that change how a load reads its text
%
%   Each part is one entry of part/3 and says only what differs from the
%   defaults: it is read (part_read/2) and set back (part_set_back/3, given
%   its value before and as just read); it is unchanged when it reads as
%   before (==), unless it has a cheaper test of its own (marked
%   unchanged: part_unchanged/2); and it counts as
%   set back when it then reads as before, unless Prolog cannot set it back
%   whole and it says what it can (marked restored: part_restored/3, such
%   as a flag the evaluation created). A part is cheap, read before every
%   evaluation and set back after it, or of the world: read once an epoch
%   and kept (see world.pl), and set back only after an evaluation that
%   touched it, when the world read again is kept for the next epoch. A
%   part that is not set back (part_set_back/3 raised or failed, and the
%   part still differs) is reported, never passed over: see restore_part/4.

:- discontiguous part_read/2, part_set_back/3, part_unchanged/2, part_restored/3.

:- dynamic user_clauses/4, library_global/1, part_names_memo/2.

%!  part(?Name, ?When, ?Own)
%   The parts, in the order they are set back: When is cheap or world, and
%   Own lists the checks the part has of its own (see above).
part(imports,         cheap, []).
part(threads,         cheap, [unchanged, restored]).
part(streams,         cheap, [restored]).
part(flags,           world, [restored]).
part(user_flags,      world, []).
part(operators,       world, [unchanged, restored]).
part(globals,         cheap, [unchanged, restored]).
part(user_predicates, world, [unchanged, restored]).
part(conversions,     world, []).
part(stream_settings, world, [restored]).
part(sync,            world, [restored]).
part(listeners,       world, [restored]).
part(system_hooks,    world, [restored]).
part(io,              cheap, []).
part(records,         world, [unchanged, restored]).
part(counters,        cheap, [restored]).
part(directory,       cheap, []).
part(tables,          cheap, [unchanged, restored]).
part(environment,     cheap, [unchanged, restored]).

%   imports: the modules user imports from (system, unless a program deleted it)

part_read(imports, Imports) :-
    findall(I, import_module(user, I), Imports).

part_set_back(imports, Before, Now) :-
    each(in(I, Now), delete_import_module(user, I)),
    each(in(I, Before), add_import_module(user, I, end)).

%   threads: Prolog threads
%
%   Threads the evaluation started are aborted, and waited for up to half
%   a second, so that their aliases are free for the next evaluation.
%   Those that can be joined are joined once they have ended, here or at a
%   later evaluation; a detached thread is only forgotten once it is gone
%   (thread_join/2 on a detached thread that is ending deadlocks libswipl).
%   One still running then (blocked in sleep/1, say) counts as stopped.

part_read(threads, Threads) :-
    findall(T, thread_property(T, status(_)), Threads0),
    sort(Threads0, Threads).

part_unchanged(threads, Before) :-
    part_read(threads, Before),
    \+ stopping(_, _).

part_set_back(threads, Before, Now) :-
    findall(T-Detached,
            ( in(T, Now), \+ memberchk(T, Before), \+ stopping(T, _), \+ own_thread(T),
              (   catch(thread_property(T, detached(Detached)), _, fail)
              ->  true
              ;   Detached = true
              ) ),
            Stopped),
    forall(in(T-Detached, Stopped),
           ( note_stopping(T, Detached),
             catch(thread_signal(T, abort), _, true) )),  % it may have ended
    get_time(Start),
    Deadline is Start + 0.5,
    await_ended(Stopped, Deadline),
    forall(( stopping(T, Detached),
             \+ catch(thread_property(T, status(running)), _, fail) ),
           forget_thread(T, Detached)).

part_restored(threads, Before, After) :-
    forall(in(T, After), ( memberchk(T, Before) ; stopping(T, _) ; own_thread(T) )).

% Waits until every thread of Stopped has ended (a detached one is gone),
% or until Deadline.
await_ended(Stopped, Deadline) :-
    (   in(T-Detached, Stopped),
        \+ ended(T, Detached)
    ->  get_time(Now),
        (   Now < Deadline
        ->  sleep(0.001),
            await_ended(Stopped, Deadline)
        ;   true
        )
    ;   true
    ).

ended(T, true) :-
    \+ catch(thread_property(T, status(_)), _, fail).
ended(T, false) :-
    \+ catch(thread_property(T, status(running)), _, fail).

% Joins or forgets a stopped thread that is no longer running.
forget_thread(T, false) :-
    (   catch(thread_property(T, detached(false)), _, fail)
    ->  thread_join(T, _)
    ;   true
    ),
    forget_stopping(T).
forget_thread(T, true) :-
    (   catch(thread_property(T, status(_)), _, fail)
    ->  true
    ;   forget_stopping(T)
    ).

%   streams: the open streams; those the evaluation opened are closed

part_read(streams, Streams) :-
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams).

part_set_back(streams, Before, Now) :-
    sorted_minus(Now, Before, New),
    each(in(S, New), close(S, [force(true)])).

% A stream of the caller's that the evaluation closed cannot be opened
% again: closed streams are freed.
part_restored(streams, Before, After) :-
    sorted_minus(After, Before, []).

%   flags: the Prolog flags a program can set; one the evaluation created
%   stays (Prolog cannot delete a flag), and so does protect_static_code
%   once a program turned it on (Prolog never lets it be turned off)

part_read(flags, Flags) :-
    findall(F-V, '$current_prolog_flag'(F, V, _, write, _), Flags0),
    msort(Flags0, Flags).

part_set_back(flags, Before, _) :-
    each(( in(F-V, Before), \+ one_way_flag(F) ), reset_flag(F, V)).

part_restored(flags, Before, After) :-
    sorted_minus(Before, After, Differ),
    forall(in(F-_, Differ), one_way_flag(F)).

% A flag Prolog lets a program set one way only.
one_way_flag(protect_static_code).

reset_flag(F, V) :-
    (   current_prolog_flag(F, V0),
        V0 == V
    ->  true
    ;   set_prolog_flag(F, V)
    ).

%   user_flags: the flags of module user that each module has of its own

part_read(user_flags, UFlags) :-
    findall(F-V, ( module_flag(F), current_prolog_flag(user:F, V) ), UFlags).

part_set_back(user_flags, Before, _) :-
    each(in(F-V, Before), reset_flag(user:F, V)).

%   operators: those of user and system, and those defined in each other
%   module (the modules of programs are temporary and not listed)
%
%   One the evaluation defined goes: in user it is hidden (op/3 priority
%   0), in another module that module inherits it again (priority -1). A
%   module loaded since keeps its own.

part_read(operators, ops(Ops, Modules)) :-
    findall(op(M, P, T, N), ( in(M, [user, system]), current_op(P, T, M:N) ), Ops0),
    findall(op(M, P, T, N),
            ( current_module(M), M \== user, M \== system, '$local_op'(P, T, M:N) ),
            Ops1),
    concat(Ops0, Ops1, Ops2),
    sort(Ops2, Ops),
    findall(M, current_module(M), Modules0),
    sort(Modules0, Modules).

part_unchanged(operators, ops(Before, _)) :-
    part_read(operators, ops(Before, _)).

part_set_back(operators, ops(Before, Modules), ops(Now, _)) :-
    sorted_minus(Now, Before, Added),
    sorted_minus(Before, Now, Removed),
    each(( in(op(M, _, T, N), Added), memberchk(M, Modules) ),
         (   M == user
         ->  op(0, T, M:N)
         ;   op(-1, T, M:N)
         )),
    each(in(op(M, P, T, N), Removed), op(P, T, M:N)).

part_restored(operators, ops(Before, Modules), ops(After, _)) :-
    findall(Op, ( in(Op, After), arg(1, Op, M), memberchk(M, Modules) ), Kept),
    Kept == Before.

%   globals: the global variables of this thread (copies), but the bridge's
%   own and those SWI-Prolog's own code sets and deletes around its goals
%
%   Those the evaluation made, and those it deleted that were not there
%   before, are taken away; the others set back. SWI-Prolog 9.0.4 keeps a
%   name nb_delete/1 deleted in the thread's table of global variables,
%   without a value, and never asks user:exception/3 to make it again, as
%   it asks for a name the thread never had (a thread has a table of its
%   own). So a global variable that a library of Prolog's home makes when
%   it is first asked for (its exception/3 hook: clpfd, clpb, chr, ...) is
%   made afresh by that hook instead; any other is deleted and noted as
%   dropped (dropped_global/1), and the getters ask the hook for it while a
%   hook not of Prolog's home may make it (see ask_dropped/0). A copy is
%   findall/3's, which keeps the value as it was when a program changes it
%   in place (nb_setarg/3, setarg/3). The names a program deleted are noted
%   (deleted_global/1, see delete_global/2) until the part is set back.

:- thread_local dropped_global/1, deleted_global/1.
:- dynamic getters_wrapped/0.

part_read(globals, Globals) :-
    findall(K-V, ( nb_current(K, V), program_global(K) ), Globals0),
    keysort(Globals0, Globals).

% The same names, each with a value that is a variant of its copy (the
% values as they are, not copied again), and none deleted meanwhile.
part_unchanged(globals, Before) :-
    \+ deleted_global(_),
    global_names(Names),
    length(Names, N),
    length(Before, N),
    \+ ( in(K-V, Before),
         \+ ( nb_current(K, V1), same_value(V1, V) ) ).

part_set_back(globals, Before, Now) :-
    findall(K, retract(deleted_global(K)), Deleted0),
    sort(Deleted0, Deleted1),
    findall(K, in(K-_, Now), Names),
    findall(K, in(K-_, Before), Had),
    sorted_minus(Names, Had, Made),
    sorted_minus(Deleted1, Had, Deleted2),
    sorted_minus(Deleted2, Names, Deleted),
    library_hooks(Hooks),
    each(in(K, Made), drop_global(Hooks, K)),
    each(in(K, Deleted), forget_global(Hooks, K)),
    each(( in(K-V, Before), \+ ( nb_current(K, V1), same_value(V1, V) ) ), nb_setval(K, V)).

% The names of the global variables part_read/2 reads, sorted.
global_names(Names) :-
    findall(K, ( nb_current(K, _), program_global(K) ), Names0),
    sort(Names0, Names).

% Those of Before as they were, and those a library makes.
part_restored(globals, Before, After) :-
    (   same_values(After, Before)
    ->  true
    ;   unlibrary(After, After1),
        unlibrary(Before, Before1),
        same_values(After1, Before1)
    ).

% The pairs K-V of two lists of global variables name the same variables,
% with values that are variants (most are the same term, told at once).
same_values([], []).
same_values([K-V|Gs], [K-W|Hs]) :-
    same_value(V, W),
    same_values(Gs, Hs).

same_value(V, W) :-
    (   V == W
    ->  true
    ;   V =@= W
    ).

% The pairs K-V of Globals but those of the variables a library makes.
unlibrary([], []).
unlibrary([K-V|Gs], Own) :-
    (   library_global(K)
    ->  Own = Own1
    ;   Own = [K-V|Own1]
    ),
    unlibrary(Gs, Own1).

% Takes away the global variable K the evaluation made, or has the library
% that makes it make it afresh (Hooks: see library_hooks/1).
drop_global(Hooks, K) :-
    (   library_made(Hooks, K)
    ->  true
    ;   sig_atomic(( bridge_delete(K),
                     assertz(dropped_global(K)) ))
    ).

% The same for K, which the evaluation deleted and has no value.
forget_global(Hooks, K) :-
    (   library_made(Hooks, K)
    ->  true
    ;   dropped_global(K)
    ->  true
    ;   assertz(dropped_global(K))
    ).

% The references of the clauses of user:exception/3 that libraries of
% Prolog's home load to make their global variables.
library_hooks(Hooks) :-
    current_prolog_flag(home, Home),
    findall(Ref, ( clause(user:exception(undefined_global_variable, _, retry), _, Ref),
                   library_clause(Ref, Home) ),
            Hooks).

% A hook of a library of Prolog's (one of Hooks) made the global variable
% K afresh, as it makes it when it is first asked for; K is noted as the
% library's.
library_made(Hooks, K) :-
    in(Ref, Hooks),
    clause(user:exception(undefined_global_variable, K, retry), Body, Ref),
    call(Body),
    !,
    (   library_global(K)
    ->  true
    ;   assertz(library_global(K))
    ).

% nb_delete/1 is wrapped: a name that a program or a janus goal deleted is
% noted for the undo (deleted_global/1: until the part is next set back),
% and the thread now keeps it without a value as Prolog would, no longer
% one the bridge dropped. The bridge's own deletes are no such change (see
% bridge_delete/1).
:- '$wrap_predicate'(system:nb_delete(K), marvok_nb_delete, _, Wrapped,
                     marvok_bridge:delete_global(K, Wrapped)).

delete_global(K, Wrapped) :-
    sig_atomic(( call(Wrapped),
                 note_deleted(K) )).

note_deleted(K) :-
    (   atom(K),
        program_global(K)
    ->  retractall(dropped_global(K)),
        (   deleted_global(K)
        ->  true
        ;   assertz(deleted_global(K))
        )
    ;   true
    ).

%!  bridge_delete(+K)
%   Deletes the global variable K for the bridge itself (the value it set
%   around a request, a global the undo takes away): not noted as a
%   program's delete, which would have the next evaluation set every
%   global back.
bridge_delete(K) :-
    sig_atomic(( nb_delete(K),
                 retractall(deleted_global(K)) )).

%!  ask_dropped
%   While a hook of user:exception/3 that is not a library's of Prolog's
%   home may make a name the bridge dropped, nb_getval/2, b_getval/2 and
%   nb_current/2 are wrapped so that they ask it for such a name while the
%   name has no value (see dropped_getter/3). Run before the goals of each
%   request (batch_in/2). A wrapper costs every call of these, which clpfd
%   and chr make all the time (a quarter more time for clpfd's 8 queens):
%   they are taken away once no such hook is left.
ask_dropped :-
    (   \+ \+ dropped_global(_),
        hook_for_dropped
    ->  (   getters_wrapped
        ->  true
        ;   wrap_getters
        )
    ;   getters_wrapped
    ->  unwrap_getters
    ;   true
    ).

hook_for_dropped :-
    current_prolog_flag(home, Home),
    catch(clause(user:exception(undefined_global_variable, K, _), _, Ref), _, fail),
    \+ library_clause(Ref, Home),
    (   var(K)
    ->  true
    ;   dropped_global(K)
    ),
    !.

% The getters Head of the name K, wrapped while dropped names may be made.
getter(nb_getval(K, _), K, nb_getval/2).
getter(b_getval(K, _), K, b_getval/2).
getter(nb_current(K, _), K, nb_current/2).

wrap_getters :-
    sig_atomic(( forall(getter(Head, K, PI),
                        '$wrap_predicate'(system:Head, marvok_dropped, _, Wrapped,
                                          marvok_bridge:dropped_getter(PI, K, Wrapped))),
                 assertz(getters_wrapped) )).

unwrap_getters :-
    sig_atomic(( forall(( getter(_, _, Name/Arity),
                          unwrap_predicate(system:Name/Arity, marvok_dropped) ),
                        true),
                 retractall(getters_wrapped) )).

% The body of the wrapped getter PI of the name K, Wrapped the call of
% Prolog's own: for a name the bridge dropped that has no value, the hook
% is asked first, as Prolog asks it for a name the thread never had (its
% exceptions pass; unless it answers retry, the name does not exist).
dropped_getter(PI, K, Wrapped) :-
    (   atom(K),
        dropped_global(K)
    ->  (   has_value(Wrapped)
        ->  retractall(dropped_global(K))
        ;   once(user:exception(undefined_global_variable, K, Action)),
            Action == retry
        ->  (   has_value(Wrapped)
            ->  retractall(dropped_global(K))
            ;   true
            )
        ;   PI == nb_current/2
        ->  fail
        ;   throw(error(existence_error(variable, K), context(system:PI, _)))
        ),
        call(Wrapped)
    ;   call(Wrapped)
    ).

% The name the wrapped getter Wrapped asks for has a value.
has_value(call(Getter)) :-
    Getter =.. [Closure, K, _],
    Probe =.. [Closure, K, _],
    catch(Probe, error(existence_error(variable, _), _), fail).

program_global(K) :-
    \+ sub_atom(K, 0, _, _, '$marvok_'),
    \+ system_global(K).

% The global variables of SWI-Prolog's boot files.
system_global('$term').
system_global('$term_position').
system_global('$variable_names').
system_global('$inprint_message').
system_global('$topvar').
system_global('$sig_blocked').
system_global('$autoload_disabling').
system_global('$create_search_directories').
system_global('$tbl_reeval').

%   user_predicates: the predicates of user, with what tells that none
%   changed (the module's generation and every predicate it sees, its own
%   and imported, each one imported from a program's module with that
%   module)
%
%   Each predicate has its kind, its generation and its clauses in order
%   (references, which keep a clause an evaluation erases readable: see
%   restore_clauses/2). The clauses that Prolog's libraries add to hooks
%   of user (exception/3, goal_expansion/2, ...) when they load are theirs:
%   they are left as they are, and a hook that holds no other clause is
%   not listed. Clauses a program loaded into user are its own: they stay
%   as long as it is loaded (janus goals see them), and go with it.
%   Clauses the evaluation added otherwise go; from the first clause it
%   erased on, the clauses are added again in order. A static predicate
%   that changed (abolished) is made again, all its clauses added and
%   compiled. A predicate that user imports from a program's module
%   (user:import(M:q/1) in a goal or a directive of the program) and did
%   not import from it before goes: it would reach the next program that
%   module holds from later evaluations (abolish/1 of an imported predicate
%   takes the import away and leaves the predicate).

part_read(user_predicates, preds(G, Seen, Preds)) :-
    user_generation(G, Seen),
    findall(PI-Info, user_predicate(PI, Info), Preds).

part_unchanged(user_predicates, preds(G0, Seen0, _)) :-
    user_generation(G, Seen),
    G == G0,
    Seen == Seen0.

part_set_back(user_predicates, preds(_, Seen, Preds), preds(_, SeenNow, Now)) :-
    each(( in(PI-M, SeenNow), \+ memberchk(PI-M, Seen) ), abolish_predicate(user:PI)),
    each(( in(PI-_, Now), \+ memberchk(PI-_, Preds) ), forget(PI)),
    each(in(PI-Info, Preds), restore_clauses(PI, Info)).

% The same predicates, each of the same kind with as many clauses, and
% no import from a program's module but those there were.
part_restored(user_predicates, preds(_, Seen0, Before), preds(_, Seen, After)) :-
    clause_counts(Before, Counts),
    clause_counts(After, Counts),
    \+ ( in(PI-M, Seen), \+ memberchk(PI-M, Seen0) ).

clause_counts(Preds, Counts) :-
    findall(PI-Kind-N, ( in(PI-Info, Preds), Info =.. [Kind, _, Refs], length(Refs, N) ),
            Counts0),
    sort(Counts0, Counts).

user_generation(G, Seen) :-
    module_property(user, last_modified_generation(G)),
    findall(S, seen_predicate(S), Seen0),
    sort(Seen0, Seen).

% A predicate user sees: Name/Arity, or Name/Arity-M when user imports it
% from the module M of a program.
seen_predicate(S) :-
    current_predicate(user:Name/Arity),
    functor(H, Name, Arity),
    (   imported_from(user:H, M),
        owned(M)
    ->  S = Name/Arity-M
    ;   S = Name/Arity
    ).

% A predicate of user, dynamic or static, with its generation and the
% references of its clauses (but those of Prolog's libraries and of
% programs), unless it is a hook that holds no other clause or a
% predicate a program loaded.
user_predicate(Name/Arity, Info) :-
    own_predicate(user, Name/Arity, H),
    \+ ( \+ predicate_property(user:H, multifile),
         predicate_property(user:H, file(File)),
         program_source(File) ),
    (   predicate_property(user:H, dynamic)
    ->  Kind = (dynamic)
    ;   Kind = (static)
    ),
    predicate_property(user:H, last_modified_generation(G)),
    (   user_clauses(Name/Arity, G, Kind, Refs)
    ->  true
    ;   user_refs(H, Refs),
        replace(user_clauses(Name/Arity, _, _, _), user_clauses(Name/Arity, G, Kind, Refs))
    ),
    (   Refs == [],
        predicate_property(user:H, multifile)
    ->  fail
    ;   Info =.. [Kind, G, Refs]
    ).

% The references of the clauses of user:H in order, but those a library
% or a program loaded (only a multifile predicate takes clauses from other
% files).
user_refs(H, Refs) :-
    (   predicate_property(user:H, multifile)
    ->  current_prolog_flag(home, Home),
        findall(R, ( nth_clause(user:H, _, R),
                     \+ ( clause_property(R, file(File)),
                          ( sub_atom(File, 0, _, _, Home) ; program_source(File) ) ) ),
                Refs)
    ;   findall(R, nth_clause(user:H, _, R), Refs)
    ).

% The clause Ref was loaded from a file of Prolog's home (a library's).
library_clause(Ref, Home) :-
    clause_property(Ref, file(File)),
    sub_atom(File, 0, _, _, Home).

% File is the source identity of (a part of) a program.
program_source(File) :-
    source_part(File, _, _).

% Takes away a predicate the evaluation added to user: a hook keeps the
% clauses of Prolog's libraries; clauses loaded from its program go when
% that program is unloaded. What user_clauses/4 knew of it goes too: a
% predicate made again has the generation it had when abolished.
forget(Name/Arity) :-
    functor(H, Name, Arity),
    retractall(user_clauses(Name/Arity, _, _, _)),
    (   predicate_property(user:H, multifile)
    ->  user_refs(H, Refs),
        erase_all(Refs)
    ;   predicate_property(user:H, file(_))
    ->  (   predicate_property(user:H, dynamic)
        ->  retractall(user:H)
        ;   true
        )
    ;   abolish_predicate(user:Name/Arity)
    ).

% Sets back the clauses of a predicate of user, Info being its kind, its
% generation and its clauses then ('$clause'/4 reads an erased clause
% while a reference to it is kept).
restore_clauses(Name/Arity, Info) :-
    Info =.. [Kind, G, Refs],
    functor(H, Name, Arity),
    (   predicate_property(user:H, last_modified_generation(G))
    ->  true
    ;   (   catch(user_refs(H, Now0), error(existence_error(_, _), _), fail)
        ->  true
        ;   Now0 = []
        ),
        sort(Now0, Now),
        sort(Refs, Known),
        sorted_minus(Now, Known, New),
        sorted_minus(Known, Now, Erased),
        (   New == [],
            Erased == []
        ->  true
        ;   Kind == (static)
        ->  (   predicate_property(user:H, defined)
            ->  abolish_predicate(user:Name/Arity)
            ;   true
            ),
            add_clauses(user:H, Refs),
            compile_predicates([user:Name/Arity])
        ;   erase_all(New),
            (   Erased == []
            ->  true
            ;   first_of(Refs, Erased, I),
                drop(I, Refs, Tail),
                erase_all(Tail),
                add_clauses(user:H, Tail)
            )
        )
    ).

% Adds the clauses of the references Refs, in order, at the end of the
% predicate M:H, made dynamic first: '$clause'/4 reads an erased clause of
% a dynamic predicate whatever the flags (protect_static_code refuses a
% static one).
add_clauses(M:H, Refs) :-
    (   predicate_property(M:H, dynamic)
    ->  true
    ;   functor(H, Name, Arity),
        dynamic(M:Name/Arity)
    ),
    findall(Clause, ( in(R, Refs), clause_copy(R, Clause) ), Clauses),
    each(in(Clause, Clauses), assertz(M:Clause)).

clause_copy(R, (H :- B)) :-
    '$clause'(H0, B, R, _),
    strip_module(H0, _, H).

%   conversions: the characters the reader converts to others
%   (char_conversion/2)

part_read(conversions, Conversions) :-
    findall(C-D, ( current_char_conversion(C, D), C \== D ), Conversions).

part_set_back(conversions, Before, Now) :-
    each(in(C-_, Now), char_conversion(C, C)),
    each(in(C-D, Before), char_conversion(C, D)).

%   stream_settings: the alias (the name of a standard stream, else the
%   first one) and the encoding of each open stream
%
%   An alias a stream did not have goes: a standard stream's name back to
%   the stream that had it, any other moved to a stream of the bridge's
%   that is closed at once. Only the streams open before that are still
%   open are compared.

part_read(stream_settings, streams(Aliases, Encodings)) :-
    findall(S-A, stream_property(S, alias(A)), Aliases0),
    sort(Aliases0, Aliases),
    findall(S-E, stream_property(S, encoding(E)), Encodings0),
    sort(Encodings0, Encodings).

part_set_back(stream_settings, streams(Aliases, Encodings), streams(NowAliases, NowEncodings)) :-
    each(( in(_-A, NowAliases), \+ memberchk(_-A, Aliases) ), drop_alias(A)),
    each(( in(S-A, Aliases), is_stream(S), \+ stream_property(S, alias(A)) ),
         set_stream(S, alias(A))),
    sorted_minus(Encodings, NowEncodings, Changed),
    each(( in(S-E, Changed), is_stream(S) ), set_stream(S, encoding(E))).

part_restored(stream_settings, streams(Aliases, Encodings), streams(Aliases1, Encodings1)) :-
    findall(S, in(S-_, Encodings), Streams),
    settings_of(Streams, Aliases, Encodings, Before),
    settings_of(Streams, Aliases1, Encodings1, After),
    After == Before.

% The aliases and encodings of those of Streams (every stream open before)
% that are still open.
settings_of(Streams, Aliases, Encodings, settings(Aliases1, Encodings1)) :-
    findall(S-A, ( in(S-A, Aliases), memberchk(S, Streams), is_stream(S) ), Aliases1),
    findall(S-E, ( in(S-E, Encodings), memberchk(S, Streams), is_stream(S) ), Encodings1).

drop_alias(A) :-
    setup_call_cleanup(open_null_stream(S),
                       set_stream(S, alias(A)),
                       close(S)).

%   sync: mutexes and message queues; those the evaluation made are
%   destroyed (a mutex this thread holds is unlocked first)

part_read(sync, sync(Mutexes, Queues)) :-
    some_mutex,
    findall(M, mutex_property(M, status(_)), Mutexes0),
    sort(Mutexes0, Mutexes),
    findall(Q, message_queue_property(Q, size(_)), Queues0),
    sort(Queues0, Queues).

part_set_back(sync, sync(Mutexes, Queues), sync(NowMutexes, NowQueues)) :-
    sorted_minus(NowMutexes, Mutexes, NewMutexes),
    each(( in(M, NewMutexes), M \== '$marvok_mutex' ), drop_mutex(M)),
    sorted_minus(NowQueues, Queues, NewQueues),
    each(in(Q, NewQueues), message_queue_destroy(Q)).

% No mutex or queue but those there were (and the bridge's own mutex,
% which a program may have destroyed and the read made again).
part_restored(sync, sync(Mutexes, Queues), sync(Mutexes1, Queues1)) :-
    sort(['$marvok_mutex'|Mutexes], Known),
    sorted_minus(Mutexes1, Known, []),
    sorted_minus(Queues1, Queues, []).

% There is a mutex: SWI-Prolog 9.0.4's mutex_property/2 fails an
% assertion, ending the process, when it enumerates no mutex at all, so
% the bridge keeps one of its own (made again when a program destroyed it).
some_mutex :-
    (   catch(mutex_property('$marvok_mutex', status(_)), _, fail)
    ->  true
    ;   mutex_create(_, [alias('$marvok_mutex')])
    ).

% Destroys a mutex (once unlocked, when this thread holds it). One that
% another thread holds stays (mutex_destroy/1 leaves it, and succeeds):
% raises, naming it and the thread that holds it.
drop_mutex(M) :-
    thread_self(Me),
    (   catch(mutex_property(M, status(locked(Me, Count))), _, fail)
    ->  forall(between(1, Count, _), mutex_unlock(M))
    ;   true
    ),
    mutex_destroy(M),
    (   catch(mutex_property(M, status(locked(Holder, _))), _, fail)
    ->  (   catch(thread_property(Holder, alias(Name)), _, fail)
        ->  true
        ;   Name = Holder
        ),
        format(atom(Why), "held by thread ~p", [Name]),
        throw(error(permission_error(destroy, mutex, M), context(mutex_destroy/1, Why)))
    ;   true
    ).

%   listeners: the number of listeners registered with prolog_listen/2,3
%   (see listeners.pl); those registered after are unregistered

part_read(listeners, N) :-
    listeners(N).

part_set_back(listeners, N, _) :-
    each(( listener(K, _, _), K > N ), unlisten(K)).

part_restored(listeners, N, _) :-
    \+ ( listener(K, _, _), K > N ).

%   system_hooks: the clauses asserted into system's expansion hooks
%   (system_expansion_hook/1), sorted; those loaded from a file go with the
%   program that loaded it (see discard/1), before the next one loads

part_read(system_hooks, Refs) :-
    findall(R, ( system_expansion_hook(H),
                 nth_clause(H, _, R),
                 \+ clause_property(R, file(_)) ),
            Refs0),
    sort(Refs0, Refs).

part_set_back(system_hooks, Before, Now) :-
    sorted_minus(Now, Before, New),
    erase_all(New).

part_restored(system_hooks, Before, After) :-
    sorted_minus(After, Before, []).

%!  load_hook(?H)
%   The expansion hooks every load calls on the terms it reads.
load_hook(user:term_expansion(_, _)).
load_hook(user:term_expansion(_, _, _, _)).
load_hook(user:goal_expansion(_, _)).
load_hook(user:goal_expansion(_, _, _, _)).
load_hook(system:term_expansion(_, _)).
load_hook(system:term_expansion(_, _, _, _)).
load_hook(system:goal_expansion(_, _)).
load_hook(system:goal_expansion(_, _, _, _)).
load_hook(prolog:rename_predicate(_, _)).

%!  system_expansion_hook(?H)
%   The expansion hooks of system.
system_expansion_hook(H) :-
    load_hook(H),
    H = system:_.

%   io: the current input and output and the prompt of this thread

part_read(io, io(Input, Output, Prompt)) :-
    current_input(Input),
    current_output(Output),
    prompt(Prompt, Prompt).

part_set_back(io, io(Input, Output, Prompt), _) :-
    each(\+ current_input(Input), set_input(Input)),
    each(\+ current_output(Output), set_output(Output)),
    prompt(_, Prompt).

%   records: the references of the records, sorted, and a copy of every
%   record in order under each key (Key-Reference-Value)
%
%   Records the evaluation made are erased; those it erased, and the ones
%   after them under each key, are recorded again in order.

part_read(records, records(Refs, Copies)) :-
    findall(K-R-V, recorded(K, V, R), Copies),
    record_refs(Refs).

part_unchanged(records, records(Refs, _)) :-
    record_refs(Refs).

part_set_back(records, records(Before, Copies), records(Now, _)) :-
    sorted_minus(Now, Before, New),
    erase_all(New),
    sorted_minus(Before, Now, Erased),
    findall(R-K, in(K-R-_, Copies), ByRef0),
    keysort(ByRef0, ByRef),
    values_of(ByRef, Erased, Keys0),
    variants_once(Keys0, Keys),
    each(in(K, Keys), rerecord(K, Copies, Erased)).

part_restored(records, records(Before, _), records(After, _)) :-
    length(Before, N),
    length(After, N).

record_refs(Refs) :-
    findall(R, recorded(_, _, R), Refs0),
    sort(Refs0, Refs).

% Records again (Key-Reference-Value) those of key K erased and those after.
rerecord(K, Copies, Erased) :-
    findall(R-V, ( in(K1-R-V, Copies), K1 =@= K ), Records),
    findall(R, in(R-_, Records), Refs),
    first_of(Refs, Erased, I),
    drop(I, Records, Tail),
    findall(R, in(R-_, Tail), Erase),
    erase_all(Erase),
    each(in(_-V, Tail), recordz(K, V)).

%   counters: flag/3 counters; a key the evaluation made stays (9.0.4
%   cannot delete one), its value back to 0

part_read(counters, Counters) :-
    findall(K-V, ( current_flag(K), flag(K, V, V) ), Counters).

part_set_back(counters, Before, _) :-
    each(current_flag(K),
         (   memberchk(K-V, Before)
         ->  flag(K, _, V)
         ;   flag(K, _, 0)
         )).

part_restored(counters, Before, After) :-
    forall(in(K-V, After), ( memberchk(K-V0, Before) -> V0 == V ; V == 0 )).

%   directory: the working directory (none: Prolog cannot tell it)

part_read(directory, Dir) :-
    (   '$marvok_cwd'(Dir)
    ->  true
    ;   Dir = none
    ).

part_set_back(directory, Dir, _) :-
    (   Dir == none
    ->  true
    ;   working_directory(_, Dir)
    ).

%   tables: none is left; the memory of abolished tables is only given
%   back by the next atom garbage collection

part_read(tables, Tables) :-
    (   current_table(_:_, _)
    ->  Tables = some
    ;   Tables = none
    ).

part_unchanged(tables, _) :-
    \+ current_table(_:_, _).

part_set_back(tables, _, _) :-
    abolish_all_tables,
    garbage_collect_atoms.

part_restored(tables, _, After) :-
    After == none.

%   environment: the process environment (setenv/2 and unsetenv/1 change
%   the host's own), which the worker notes when it starts serving the
%   evaluation, under the undo lock ('$marvok_environment'/1 compares and
%   sets it back)

part_read(environment, noted).

part_unchanged(environment, _) :-
    \+ '$marvok_environment'(changed).

part_set_back(environment, _, _) :-
    '$marvok_environment'(restore).

part_restored(environment, _, _) :-
    \+ '$marvok_environment'(changed).

%   The parts read, compared and set back

%!  part_names(+When, -Names)
%   The names of the parts read When (cheap or world), in the order of
%   part/3 (worked out once).
part_names(When, Names) :-
    (   part_names_memo(When, Names0)
    ->  Names = Names0
    ;   findall(Name, part(Name, When, _), Names0),
        assertz(part_names_memo(When, Names0)),
        Names = Names0
    ).

%!  read_parts(+Names, -Values)
%   The values of the parts Names, as they are now.
read_parts([], []).
read_parts([Name|Names], [Value|Values]) :-
    part_read(Name, Value),
    read_parts(Names, Values).

%!  restore_part(+Name, +Before, -After, -Problem)
%   Sets back the part Name from Before: After is what it is then (unbound
%   when it cannot be read), Problem none, or why it is not set back.
restore_part(Name, Before, After, Problem) :-
    part(Name, _, Own),
    (   memberchk(unchanged, Own),
        catch(part_unchanged(Name, Before), E, ( E == '$aborted' -> throw(E) ; fail ))
    ->  After = Before,
        Problem = none
    ;   attempt(part_read(Name, Now), Unread),
        (   Unread \== none
        ->  Problem = Unread
        ;   \+ memberchk(unchanged, Own),
            Now == Before
        ->  After = Before,
            Problem = none
        ;   set_back(Name, Own, Before, Now, After, Problem)
        )
    ).

% Sets back the part Name, which reads Now, from Before, and reads it
% again: After (unbound when it cannot be read) and Problem as above.
set_back(Name, Own, Before, Now, After, Problem) :-
    attempt(part_set_back(Name, Before, Now), Raised),
    attempt(part_read(Name, After0), Unread),
    (   Unread \== none
    ->  Problem = Unread
    ;   After = After0,
        attempt(restored(Name, Own, Before, After), Restored),
        (   Restored == none
        ->  Problem = none
        ;   Raised == none
        ->  Problem = still_differs
        ;   Problem = Raised
        )
    ).

% The part counts as set back: as it was, or as near as Prolog allows.
restored(Name, Own, Before, After) :-
    (   memberchk(restored, Own)
    ->  part_restored(Name, Before, After)
    ;   After == Before
    ).
