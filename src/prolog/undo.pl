% Part of module marvok_bridge (see bridge.pl): the state outside an
% evaluation's module, noted before it and set back after (closed.pl
% tells when the costly parts can be left alone).

%   What an evaluation may change outside its own module, and its undoing
%
%   The state has cheap parts (the imports of user, global variables,
%   records, flag/3 counters, threads, streams with the current input and
%   output and the prompt), read before every evaluation and set back
%   after it, and costly ones, the world: Prolog flags, operators, the
%   predicates of user, the character conversions, the aliases and
%   encodings of streams, copies of the records, mutexes and message
%   queues. The world is read once and kept (world/2) for as long as
%   nothing that could change it runs.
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

% Key names the world Snap holds: the epoch it was kept for, or none. The
% fifth part holds the world but its flags and operators (see
% read_world/1).
snapshot(snap(Flags, UFlags, Ops, Globals, Rest, Records, Counters, Threads, Io, Imports),
         Key) :-
    findall(I, import_module(user, I), Imports),
    kept_world(world(Flags, UFlags, Ops, Rest), Key),
    read_globals(Globals),
    read_records(Records),
    findall(K-V, ( current_flag(K), flag(K, V, V) ), Counters),
    findall(T, thread_property(T, status(_)), Threads0),
    sort(Threads0, Threads),
    read_io(Io).

% The global variables of this thread (copies), but the bridge's own and
% those SWI-Prolog's own code sets and deletes around its goals.
read_globals(Globals) :-
    findall(K-V, ( nb_current(K, V0), program_global(K), duplicate_term(V0, V) ), Globals).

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

% The references of the records, sorted.
read_records(Records) :-
    findall(R, recorded(_, _, R), Records0),
    sort(Records0, Records).

% The mutexes and message queues.
read_sync(sync(Mutexes, Queues)) :-
    read_mutexes(Mutexes),
    findall(Q, message_queue_property(Q, size(_)), Queues0),
    sort(Queues0, Queues).

% The mutexes (see some_mutex/0).
read_mutexes(Mutexes) :-
    some_mutex,
    findall(M, mutex_property(M, status(_)), Mutexes0),
    sort(Mutexes0, Mutexes).

% The open streams, the current input and output and the prompt of this
% thread.
read_io(io(Streams, Input, Output, Prompt)) :-
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams),
    current_input(Input),
    current_output(Output),
    prompt(Prompt, Prompt).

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

read_world(world(Flags, UFlags, Ops,
                 rest(Preds, Conversions, Streams, Copies, Sync, Modules, Listeners,
                      SystemHooks))) :-
    listeners(Listeners),
    read_system_hooks(SystemHooks),
    read_flags(Flags),
    read_user_flags(UFlags),
    all_ops(Ops),
    read_modules(Modules),
    read_predicates(Preds),
    read_conversions(Conversions),
    read_stream_settings(Streams),
    read_record_copies(Copies),
    read_sync(Sync).

read_flags(Flags) :-
    findall(F-V, current_prolog_flag(F, V), Flags0),
    msort(Flags0, Flags).

read_user_flags(UFlags) :-
    findall(F-V, ( module_flag(F), current_prolog_flag(user:F, V) ), UFlags).

% The operators of user and system, and those defined in each other module
% (but the temporary ones of programs).
all_ops(Ops) :-
    findall(op(M, P, T, N), ( in(M, [user, system]), current_op(P, T, M:N) ), Ops0),
    findall(op(M, P, T, N),
            ( current_module(M), M \== user, M \== system, '$local_op'(P, T, M:N) ),
            Ops1),
    concat(Ops0, Ops1, Ops2),
    sort(Ops2, Ops).

% The modules (but the temporary ones of programs).
read_modules(Modules) :-
    findall(M, current_module(M), Modules0),
    sort(Modules0, Modules).

% The predicates of user, with what tells that none changed: the module's
% generation and every predicate it sees (its own and imported).
read_predicates(preds(G, Seen, Preds)) :-
    user_generation(G, Seen),
    findall(PI-Info, user_predicate(PI, Info), Preds).

user_generation(G, Seen) :-
    module_property(user, last_modified_generation(G)),
    findall(PI, current_predicate(user:PI), Seen0),
    sort(Seen0, Seen).

% A predicate of user, dynamic or static, with its generation and its
% clauses in order (references, which keep a clause an evaluation erases
% readable: see restore_clauses/2).
user_predicate(Name/Arity, Info) :-
    own_predicate(user, Name/Arity, H),
    (   predicate_property(user:H, dynamic)
    ->  Kind = (dynamic)
    ;   Kind = (static)
    ),
    predicate_property(user:H, last_modified_generation(G)),
    (   user_clauses(Name/Arity, G, Kind, Refs)
    ->  true
    ;   findall(R, nth_clause(user:H, _, R), Refs),
        replace(user_clauses(Name/Arity, _, _, _), user_clauses(Name/Arity, G, Kind, Refs))
    ),
    Info =.. [Kind, G, Refs].

% The characters the reader converts to others (char_conversion/2).
read_conversions(Conversions) :-
    findall(C-D, ( current_char_conversion(C, D), C \== D ), Conversions).

% The alias (the name of a standard stream, else the first one) and the
% encoding of each open stream.
read_stream_settings(streams(Aliases, Encodings)) :-
    findall(S-A, stream_property(S, alias(A)), Aliases0),
    sort(Aliases0, Aliases),
    findall(S-E, stream_property(S, encoding(E)), Encodings0),
    sort(Encodings0, Encodings).

% Every record, in order under each key: Key-Reference-Value.
read_record_copies(Copies) :-
    findall(K-R-V, recorded(K, V, R), Copies).

%   Undoing

% Every part of the world is known.
ground_parts(world(Flags, UFlags, Ops,
                   rest(Preds, Conversions, Streams, Copies, Sync, Modules, Listeners,
                        SystemHooks))) :-
    forall(in(Part, [Flags, UFlags, Ops, Preds, Conversions, Streams, Copies, Sync, Modules,
                     Listeners, SystemHooks]),
           nonvar(Part)).

% Undoes what the evaluation changed outside its module, and drops the
% module of a program whose load was aborted, unless this worker was
% abandoned: the state is then the next worker's (see undo/1).
restore(Snap, Dir) :-
    restore_stack_limit(Snap),
    undo(restore_(Snap, Dir)).

% Sets this thread's stack limit back first, before anything that needs
% room on the stacks: under a limit a program lowered, the rest of the
% undo ran out of stack before it reached the flags, and the limit stayed
% for every later evaluation.
restore_stack_limit(snap(Flags, _, _, _, _, _, _, _, _, _)) :-
    (   memberchk(stack_limit-Limit, Flags),
        \+ current_prolog_flag(stack_limit, Limit)
    ->  catch(set_prolog_flag(stack_limit, Limit), _, true)
    ;   true
    ).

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
% the parts read once an epoch, see read_world/1); World is what the world
% is afterwards.
restore_parts(snap(Flags, UFlags, Ops, Globals, Rest, Records, Counters, Threads, Io, Imports),
              Dir, Skip, world(Flags1, UFlags1, Ops1, Rest1)) :-
    Rest = rest(Preds, Conversions, Settings, Copies, Sync, Modules, Listeners, SystemHooks),
    Rest1 = rest(Preds1, Conversions1, Settings1, Copies1, Sync1, Modules1, Listeners1,
                 SystemHooks1),
    Io = io(Streams, Input, Output, Prompt),
    forall(in(Part-G, [ imports-restore_imports(Imports),
                        threads-restore_threads(Threads),
                        streams-restore_streams(Streams)
                      ]),
           restore_part(Part, G, Skip)),
    (   memberchk(world, Skip)
    ->  true
    ;   set_back(restore_flags(Flags, UFlags, Flags1, UFlags1),
                 ( read_flags(Flags1), read_user_flags(UFlags1) )),
        set_back(restore_ops(Ops, Modules, Ops1), all_ops(Ops1)),
        read_modules(Modules1)
    ),
    restore_part(globals, restore_globals(Globals), Skip),
    (   memberchk(world, Skip)
    ->  true
    ;   set_back(restore_predicates(Preds, Preds1), read_predicates(Preds1)),
        set_back(restore_conversions(Conversions, Conversions1), read_conversions(Conversions1)),
        set_back(restore_stream_settings(Settings, Settings1),
                 read_stream_settings(Settings1)),
        set_back(restore_sync(Sync, Sync1), read_sync(Sync1)),
        set_back(restore_listeners(Listeners, Listeners1), listeners(Listeners1)),
        set_back(restore_system_hooks(SystemHooks, SystemHooks1),
                 read_system_hooks(SystemHooks1))
    ),
    forall(in(Part-G, [ io-restore_io(Input, Output, Prompt),
                        records-restore_records(Records, Copies),
                        counters-restore_counters(Counters),
                        directory-restore_directory(Dir),
                        tables-abolish_tables
                      ]),
           restore_part(Part, G, Skip)),
    (   memberchk(world, Skip)
    ->  true
    ;   read_records(Records)
    ->  Copies1 = Copies
    ;   set_back(read_record_copies(Copies1), true)
    ).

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

% Threads the evaluation started are aborted, and waited for up to half a
% second, so that their aliases are free for the next evaluation. Those
% that can be joined are joined once they have ended, here or at a later
% evaluation; a detached thread is only forgotten once it is gone
% (thread_join/2 on a detached thread that is ending deadlocks libswipl).
restore_threads(Before) :-
    findall(T, thread_property(T, status(_)), Now0),
    sort(Now0, Now),
    (   Now == Before,
        \+ stopping(_, _)
    ->  true
    ;   stop_threads(Before, Now)
    ).

stop_threads(Before, Now) :-
    findall(T-Detached,
            ( in(T, Now), \+ memberchk(T, Before), \+ stopping(T, _), \+ bridge_thread(T),
              (   catch(thread_property(T, detached(Detached)), _, fail)
              ->  true
              ;   Detached = true
              ) ),
            Stopped),
    forall(in(T-Detached, Stopped),
           ( assertz(stopping(T, Detached)),
             stop_thread(T) )),
    get_time(Start),
    Deadline is Start + 0.5,
    await_ended(Stopped, Deadline),
    forall(( stopping(T, Detached),
             \+ catch(thread_property(T, status(running)), _, fail) ),
           forget_thread(T, Detached)).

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

% Destroys the mutexes and message queues the evaluation made (a mutex
% this thread holds is unlocked first); After is what there is then.
restore_sync(Before, After) :-
    set_back_part(read_sync, undo_sync, Before, After).

undo_sync(sync(Mutexes, Queues), sync(NowMutexes, NowQueues)) :-
    sorted_minus(NowMutexes, Mutexes, NewMutexes),
    forall(( in(M, NewMutexes), M \== '$marvok_mutex' ), drop_mutex(M)),
    sorted_minus(NowQueues, Queues, NewQueues),
    forall(in(Q, NewQueues), catch(message_queue_destroy(Q), _, true)).

% Destroys a mutex (once unlocked, when another thread holds it).
drop_mutex(M) :-
    thread_self(Me),
    (   catch(mutex_property(M, status(locked(Me, Count))), _, fail)
    ->  forall(between(1, Count, _), catch(mutex_unlock(M), _, true))
    ;   true
    ),
    catch(mutex_destroy(M), _, true).

% Closes the streams the evaluation opened.
restore_streams(Before) :-
    findall(S, stream_property(S, mode(_)), Now0),
    sort(Now0, Now),
    (   Now == Before
    ->  true
    ;   sorted_minus(Now, Before, New),
        forall(in(S, New), catch(close(S, [force(true)]), _, true))
    ).

% Sets back the current input and output and the prompt of this thread.
restore_io(Input, Output, Prompt) :-
    (   current_input(Input)
    ->  true
    ;   catch(set_input(Input), _, true)
    ),
    (   current_output(Output)
    ->  true
    ;   catch(set_output(Output), _, true)
    ),
    (   prompt(Prompt, Prompt)
    ->  true
    ;   prompt(_, Prompt)
    ).

% Sets back the aliases and encodings of the streams that are still open;
% After is what they are then. An alias a stream did not have goes: a
% standard stream's name back to the stream that had it, any other moved
% to a stream of the bridge's that is closed at once.
restore_stream_settings(Before, After) :-
    set_back_part(read_stream_settings, undo_stream_settings, Before, After).

undo_stream_settings(streams(Aliases, Encodings), streams(NowAliases, NowEncodings)) :-
    forall(( in(_-A, NowAliases), \+ memberchk(_-A, Aliases) ), drop_alias(A)),
    forall(( in(S-A, Aliases), \+ catch(stream_property(S, alias(A)), _, fail) ),
           catch(set_stream(S, alias(A)), _, true)),
    sorted_minus(Encodings, NowEncodings, Changed),
    forall(in(S-E, Changed), catch(set_stream(S, encoding(E)), _, true)).

drop_alias(A) :-
    ignore(catch(setup_call_cleanup(open_null_stream(S),
                                    set_stream(S, alias(A)),
                                    close(S)),
                 _, true)).

% Sets back the characters the reader converts; After is what they are then.
restore_conversions(Before, After) :-
    set_back_part(read_conversions, undo_conversions, Before, After).

undo_conversions(Before, Now) :-
    forall(in(C-_, Now), char_conversion(C, C)),
    forall(in(C-D, Before), char_conversion(C, D)).

% Reads a part of the world (call(Read, Now)) and, when it is not what it
% was (Before), sets it back (call(Undo, Before, Now)); After is what it
% is then.
set_back_part(Read, Undo, Before, After) :-
    call(Read, Now),
    (   Now == Before
    ->  After = Before
    ;   call(Undo, Before, Now),
        call(Read, After)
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

% Sets back the operators (see all_ops/1) of the modules Modules; Ops1 are
% the operators then. One the evaluation defined goes: in user it is
% hidden (op/3 priority 0), in another module that module inherits it
% again (priority -1). A module loaded since keeps its own.
restore_ops(Before, Modules, Ops1) :-
    set_back_part(all_ops, undo_ops(Modules), Before, Ops1).

undo_ops(Modules, Before, Now) :-
    sorted_minus(Now, Before, Added),
    sorted_minus(Before, Now, Removed),
    forall(( in(op(M, _, T, N), Added), memberchk(M, Modules) ),
           (   M == user
           ->  catch(op(0, T, M:N), _, true)
           ;   catch(op(-1, T, M:N), _, true)
           )),
    forall(in(op(M, P, T, N), Removed), catch(op(P, T, M:N), _, true)).

% Deletes the global variables the evaluation made; sets back the others.
restore_globals(Before) :-
    findall(K, ( nb_current(K, _), program_global(K) ), Now),
    forall(( in(K, Now), \+ memberchk(K-_, Before) ), catch(nb_delete(K), _, true)),
    forall(( in(K-V, Before), \+ ( nb_current(K, V1), V1 =@= V ) ),
           catch(nb_setval(K, V), _, true)).

% Removes the predicates the evaluation added to user; sets back the clauses
% of the others. Preds1 are the predicates of user then. Nothing changed
% when user has the generation it had and sees the same predicates.
restore_predicates(Before, Preds1) :-
    Before = preds(G0, Seen0, Preds),
    user_generation(G, Seen),
    (   G == G0,
        Seen == Seen0
    ->  Preds1 = Before
    ;   findall(PI, own_predicate(user, PI, _), Now),
        forall(( in(PI, Now), \+ memberchk(PI-_, Preds) ), forget(PI)),
        forall(in(PI-Info, Preds), restore_clauses(PI, Info)),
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

% Sets back the clauses of a predicate of user, Info being its kind, its
% generation and its clauses then. Clauses the evaluation added go; from
% the first clause it erased on, the clauses are added again in order,
% read from their references ('$clause'/4 reads an erased clause while a
% reference to it is kept). A static predicate that changed (abolished)
% is made again, all its clauses added and compiled.
restore_clauses(Name/Arity, Info) :-
    Info =.. [Kind, G, Refs],
    functor(H, Name, Arity),
    (   predicate_property(user:H, last_modified_generation(G))
    ->  true
    ;   findall(R, catch(nth_clause(user:H, _, R), _, fail), Now0),
        sort(Now0, Now),
        sort(Refs, Known),
        sorted_minus(Now, Known, New),
        sorted_minus(Known, Now, Erased),
        (   New == [],
            Erased == []
        ->  true
        ;   Kind == (static)
        ->  catch(abolish(user:Name/Arity), _, true),
            add_clauses(user:H, Refs),
            catch(compile_predicates([user:Name/Arity]), _, true)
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

% Erases the clauses or records Refs that are not erased yet.
erase_all(Refs) :-
    forall(in(R, Refs), ignore(catch(erase(R), _, true))).

% Adds the clauses of the references Refs, in order, at the end of the
% dynamic predicate M:H.
add_clauses(M:H, Refs) :-
    findall(Clause, ( in(R, Refs), clause_copy(R, Clause) ), Clauses),
    (   predicate_property(M:H, dynamic)
    ->  true
    ;   functor(H, Name, Arity),
        catch(dynamic(M:Name/Arity), _, true)
    ),
    forall(in(Clause, Clauses), catch(assertz(M:Clause), _, true)).

clause_copy(R, (H :- B)) :-
    catch('$clause'(H0, B, R, _), _, fail),
    strip_module(H0, _, H).

% Erases the records the evaluation made, and records again, in order,
% under each key, those it erased and the ones after them (from Copies:
% Key-Reference-Value).
restore_records(Before, Copies) :-
    read_records(Now),
    (   Now == Before
    ->  true
    ;   sorted_minus(Now, Before, New),
        erase_all(New),
        sorted_minus(Before, Now, Erased),
        findall(R-K, in(K-R-_, Copies), ByRef0),
        keysort(ByRef0, ByRef),
        values_of(ByRef, Erased, Keys0),
        variants_once(Keys0, Keys),
        forall(in(K, Keys), rerecord(K, Copies, Erased))
    ).

rerecord(K, Copies, Erased) :-
    findall(R-V, ( in(K1-R-V, Copies), K1 =@= K ), Records),
    findall(R, in(R-_, Records), Refs),
    first_of(Refs, Erased, I),
    drop(I, Records, Tail),
    findall(R, in(R-_, Tail), Erase),
    erase_all(Erase),
    forall(in(_-V, Tail), catch(recordz(K, V), _, true)).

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

% The clauses asserted into system's expansion hooks (system_expansion_hook/1),
% sorted; those loaded from a file go when it is unloaded (see discard/1).
read_system_hooks(Refs) :-
    findall(R, ( system_expansion_hook(H),
                 nth_clause(H, _, R),
                 \+ clause_property(R, file(_)) ),
            Refs0),
    sort(Refs0, Refs).

% Erases the clauses asserted into system's expansion hooks since Before;
% After are those then.
restore_system_hooks(Before, After) :-
    set_back_part(read_system_hooks, undo_system_hooks, Before, After).

% Erases the clauses of Now (references, sorted) that are not in Before.
undo_system_hooks(Before, Now) :-
    sorted_minus(Now, Before, New),
    erase_all(New).

% Unregisters the listeners registered after the first N; N1 are those then.
restore_listeners(N, N1) :-
    forall(( listener(K, Channel, Closure), K > N ),
           ( catch(prolog_unlisten(Channel, Closure), _, true),
             retractall(listener(K, _, _)) )),
    listeners(N1).
