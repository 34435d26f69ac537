% Part of module marvok_bridge (see bridge.pl): the state outside the
% programs' modules, noted before an evaluation and set back after it.

%   The parts of the state
%
%   What an evaluation may change outside its own module is split into
%   parts, one entry of parts/1 each (Name-When), listed in the order they
%   are set back. Each part has, in one place below, four clauses: how it
%   is read (part_read/2), when it is unchanged (part_unchanged/2, mostly
%   same_as_read/2), how it is set back (part_set_back/3) and when it
%   counts as set back (part_restored/3: as it was, or as near as Prolog
%   allows, such as a flag the evaluation created). A part is cheap, read before
%   every evaluation and set back after it, or of the world: read once an
%   epoch and kept (see closed.pl), and set back only after an evaluation
%   that touched it, when the world read again is kept for the next epoch.
%   A part that is not set back (part_set_back/3 raised or failed, and the
%   part still differs) is reported, never passed over: see restore/1.

:- discontiguous part_read/2, part_set_back/3, part_unchanged/2, part_restored/3.

parts([ imports-cheap,
        threads-cheap,
        streams-cheap,
        flags-world,
        user_flags-world,
        operators-world,
        globals-cheap,
        user_predicates-world,
        conversions-world,
        stream_settings-world,
        sync-world,
        listeners-world,
        system_hooks-world,
        io-cheap,
        record_copies-world,
        records-cheap,
        counters-cheap,
        directory-cheap,
        tables-cheap,
        environment-cheap
      ]).

%   imports: the modules user imports from (system, unless a program deleted it)

part_read(imports, Imports) :-
    findall(I, import_module(user, I), Imports).

part_set_back(imports, Before, _) :-
    part_read(imports, Now),
    each(in(I, Now), delete_import_module(user, I)),
    each(in(I, Before), add_import_module(user, I, end)).

part_unchanged(imports, Before) :-
    same_as_read(imports, Before).

part_restored(imports, Before, After) :-
    After == Before.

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

part_set_back(threads, Before, _) :-
    part_read(threads, Now),
    findall(T-Detached,
            ( in(T, Now), \+ memberchk(T, Before), \+ stopping(T, _), \+ own_thread(T),
              (   catch(thread_property(T, detached(Detached)), _, fail)
              ->  true
              ;   Detached = true
              ) ),
            Stopped),
    forall(in(T-Detached, Stopped),
           ( assertz(stopping(T, Detached)),
             catch(thread_signal(T, abort), _, true) )),  % it may have ended
    get_time(Start),
    Deadline is Start + 0.5,
    await_ended(Stopped, Deadline),
    forall(( stopping(T, Detached),
             \+ catch(thread_property(T, status(running)), _, fail) ),
           forget_thread(T, Detached)).

part_restored(threads, Before, After) :-
    forall(in(T, After), ( memberchk(T, Before) ; stopping(T, _) ; own_thread(T) )).

% A thread of the bridge's (a worker) or of Prolog's own (its garbage
% collector), never stopped as a thread of an evaluation.
own_thread(T) :-
    (   bridge_thread(T)
    ->  true
    ;   T == gc
    ).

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
    retractall(stopping(T, _)).
forget_thread(T, true) :-
    (   catch(thread_property(T, status(_)), _, fail)
    ->  true
    ;   retractall(stopping(T, _))
    ).

%   streams: the open streams; those the evaluation opened are closed

part_read(streams, Streams) :-
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams).

part_set_back(streams, Before, _) :-
    part_read(streams, Now),
    sorted_minus(Now, Before, New),
    each(in(S, New), close(S, [force(true)])).

part_unchanged(streams, Before) :-
    same_as_read(streams, Before).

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

part_unchanged(flags, Before) :-
    same_as_read(flags, Before).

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

part_unchanged(user_flags, Before) :-
    same_as_read(user_flags, Before).

part_restored(user_flags, Before, After) :-
    After == Before.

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

part_set_back(operators, ops(Before, Modules), _) :-
    part_read(operators, ops(Now, _)),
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
%   Those the evaluation made are deleted, the others set back. A library
%   of Prolog's that makes a global variable when it is first asked for
%   (its exception/3 hook of user: clpfd, clpb, chr, ...) has it made
%   afresh instead: SWI-Prolog never asks the hook again for a name that
%   was deleted, and the library would fail from then on.

part_read(globals, Globals) :-
    findall(K-V, ( nb_current(K, V0), program_global(K), duplicate_term(V0, V) ), Globals0),
    keysort(Globals0, Globals).

part_unchanged(globals, Before) :-
    part_read(globals, Now),
    Now =@= Before.

part_set_back(globals, Before, _) :-
    part_read(globals, Now),
    each(( in(K-_, Now), \+ memberchk(K-_, Before) ), drop_global(K)),
    each(( in(K-V, Before), \+ ( nb_current(K, V1), V1 =@= V ) ), nb_setval(K, V)).

% Those of Before as they were, and those a library makes.
part_restored(globals, Before, After) :-
    findall(K-V, ( in(K-V, After), \+ library_global(K) ), After1),
    findall(K-V, ( in(K-V, Before), \+ library_global(K) ), Before1),
    After1 =@= Before1.

% Takes away the global variable K the evaluation made, or has the library
% that makes it make it afresh.
drop_global(K) :-
    (   library_made(K)
    ->  true
    ;   nb_delete(K)
    ).

% A hook of a library of Prolog's made the global variable K afresh, as it
% makes it when it is first asked for; K is noted as the library's.
library_made(K) :-
    current_prolog_flag(home, Home),
    clause(user:exception(undefined_global_variable, K, retry), Body, Ref),
    library_clause(Ref, Home),
    call(Body),
    !,
    (   library_global(K)
    ->  true
    ;   assertz(library_global(K))
    ).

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
%   and imported)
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
%   compiled.

part_read(user_predicates, preds(G, Seen, Preds)) :-
    user_generation(G, Seen),
    findall(PI-Info, user_predicate(PI, Info), Preds).

part_unchanged(user_predicates, preds(G0, Seen0, _)) :-
    user_generation(G, Seen),
    G == G0,
    Seen == Seen0.

part_set_back(user_predicates, preds(_, _, Preds), _) :-
    part_read(user_predicates, preds(_, _, Now)),
    each(( in(PI-_, Now), \+ memberchk(PI-_, Preds) ), forget(PI)),
    each(in(PI-Info, Preds), restore_clauses(PI, Info)).

% The same predicates, each of the same kind with as many clauses.
part_restored(user_predicates, preds(_, _, Before), preds(_, _, After)) :-
    clause_counts(Before, Counts),
    clause_counts(After, Counts).

clause_counts(Preds, Counts) :-
    findall(PI-Kind-N, ( in(PI-Info, Preds), Info =.. [Kind, _, Refs], length(Refs, N) ),
            Counts0),
    sort(Counts0, Counts).

user_generation(G, Seen) :-
    module_property(user, last_modified_generation(G)),
    findall(PI, current_predicate(user:PI), Seen0),
    sort(Seen0, Seen).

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

% Erases the clauses or records Refs that are not erased yet.
erase_all(Refs) :-
    each(( in(R, Refs), \+ erased(R) ), erase(R)).

erased(Ref) :-
    \+ catch(instance(Ref, _), _, fail).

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

part_set_back(conversions, Before, _) :-
    part_read(conversions, Now),
    each(in(C-_, Now), char_conversion(C, C)),
    each(in(C-D, Before), char_conversion(C, D)).

part_unchanged(conversions, Before) :-
    same_as_read(conversions, Before).

part_restored(conversions, Before, After) :-
    After == Before.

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

part_set_back(stream_settings, streams(Aliases, Encodings), _) :-
    part_read(stream_settings, streams(NowAliases, NowEncodings)),
    each(( in(_-A, NowAliases), \+ memberchk(_-A, Aliases) ), drop_alias(A)),
    each(( in(S-A, Aliases), is_stream(S), \+ stream_property(S, alias(A)) ),
         set_stream(S, alias(A))),
    sorted_minus(Encodings, NowEncodings, Changed),
    each(( in(S-E, Changed), is_stream(S) ), set_stream(S, encoding(E))).

part_unchanged(stream_settings, Before) :-
    same_as_read(stream_settings, Before).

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

part_set_back(sync, sync(Mutexes, Queues), _) :-
    part_read(sync, sync(NowMutexes, NowQueues)),
    sorted_minus(NowMutexes, Mutexes, NewMutexes),
    each(( in(M, NewMutexes), M \== '$marvok_mutex' ), drop_mutex(M)),
    sorted_minus(NowQueues, Queues, NewQueues),
    each(in(Q, NewQueues), message_queue_destroy(Q)).

part_unchanged(sync, Before) :-
    same_as_read(sync, Before).

% No mutex or queue but those there were (and the bridge's own mutex,
% which a program may have destroyed and the read made again).
part_restored(sync, sync(Mutexes, Queues), sync(Mutexes1, Queues1)) :-
    sort(['$marvok_mutex'|Mutexes], Known),
    sorted_minus(Mutexes1, Known, []),
    sorted_minus(Queues1, Queues, []).

% Destroys a mutex (once unlocked, when this thread holds it).
drop_mutex(M) :-
    thread_self(Me),
    (   catch(mutex_property(M, status(locked(Me, Count))), _, fail)
    ->  forall(between(1, Count, _), mutex_unlock(M))
    ;   true
    ),
    mutex_destroy(M).

%   listeners: the number of listeners registered with prolog_listen/2,3
%   (see guards.pl); those registered after are unregistered

part_read(listeners, N) :-
    listeners(N).

part_set_back(listeners, N, _) :-
    each(( listener(K, Channel, Closure), K > N ),
         ( prolog_unlisten(Channel, Closure),
           retractall(listener(K, _, _)) )).

part_unchanged(listeners, Before) :-
    same_as_read(listeners, Before).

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

part_set_back(system_hooks, Before, _) :-
    part_read(system_hooks, Now),
    sorted_minus(Now, Before, New),
    erase_all(New).

part_unchanged(system_hooks, Before) :-
    same_as_read(system_hooks, Before).

part_restored(system_hooks, Before, After) :-
    sorted_minus(After, Before, []).

%   io: the current input and output and the prompt of this thread

part_read(io, io(Input, Output, Prompt)) :-
    current_input(Input),
    current_output(Output),
    prompt(Prompt, Prompt).

part_set_back(io, io(Input, Output, Prompt), _) :-
    each(\+ current_input(Input), set_input(Input)),
    each(\+ current_output(Output), set_output(Output)),
    prompt(_, Prompt).

part_unchanged(io, Before) :-
    same_as_read(io, Before).

part_restored(io, Before, After) :-
    After == Before.

%   record_copies: every record, in order under each key
%   (Key-Reference-Value), which records/3 sets back from

part_read(record_copies, Copies) :-
    findall(K-R-V, recorded(K, V, R), Copies).

part_unchanged(record_copies, Copies) :-
    part_read(records, Refs),
    findall(R, in(_-R-_, Copies), Refs0),
    sort(Refs0, Refs).

part_set_back(record_copies, _, _).        % set back as records

part_restored(record_copies, _, _).

%   records: the references of the records, sorted
%
%   Records the evaluation made are erased; those it erased, and the ones
%   after them under each key, are recorded again in order.

part_read(records, Records) :-
    findall(R, recorded(_, _, R), Records0),
    sort(Records0, Records).

part_set_back(records, Before, Snap) :-
    snap_value(Snap, record_copies, Copies),
    part_read(records, Now),
    sorted_minus(Now, Before, New),
    erase_all(New),
    sorted_minus(Before, Now, Erased),
    findall(R-K, in(K-R-_, Copies), ByRef0),
    keysort(ByRef0, ByRef),
    values_of(ByRef, Erased, Keys0),
    variants_once(Keys0, Keys),
    each(in(K, Keys), rerecord(K, Copies, Erased)).

part_unchanged(records, Before) :-
    same_as_read(records, Before).

% Records again (Key-Reference-Value) those of key K erased and those after.
part_restored(records, Before, After) :-
    length(Before, N),
    length(After, N).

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

part_unchanged(counters, Before) :-
    same_as_read(counters, Before).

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

part_unchanged(directory, Before) :-
    same_as_read(directory, Before).

part_restored(directory, Before, After) :-
    After == Before.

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
%   the host's own), which the caller notes before it queues the request
%   ('$marvok_environment'/1 compares and sets it back)

part_read(environment, noted).

part_unchanged(environment, _) :-
    \+ '$marvok_environment'(changed).

part_set_back(environment, _, _) :-
    '$marvok_environment'(restore).

part_restored(environment, _, _) :-
    \+ '$marvok_environment'(changed).

%   Parts: reading, comparing and setting back

% The part Name reads as Before still.
same_as_read(Name, Before) :-
    part_read(Name, Now),
    Now == Before.

% Runs Goal for each solution of Generator, all of them even when one
% raises or fails; then raises the first exception, or failed(Goal) for
% the first that failed.
each(Generator, Goal) :-
    findall(E, ( call(Generator), attempt(Goal, E), E \== none ), Problems),
    (   Problems = [Problem|_]
    ->  throw(Problem)
    ;   true
    ).

% Runs Goal once: E is none when it succeeded, failed(Goal) when it
% failed, else the exception it raised (but an abort, which goes on).
attempt(Goal, E) :-
    catch(( call(Goal) -> E = none ; E = failed(Goal) ), E0, true),
    (   var(E0)
    ->  true
    ;   E0 == '$aborted'
    ->  throw(E0)
    ;   E = E0
    ).

% The value of part Name in the snapshot Snap.
snap_value(snap(_, Cheap, World), Name, Value) :-
    (   parts_read(cheap, Names),
        value_of(Names, Cheap, Name, Value)
    ->  true
    ;   parts_read(world, Names),
        value_of(Names, World, Name, Value)
    ).

% Value is the value of Name in Values, the values of the parts Names.
value_of([Name0|Names], [Value0|Values], Name, Value) :-
    (   Name0 == Name
    ->  Value = Value0
    ;   value_of(Names, Values, Name, Value)
    ).

% The names of the parts read When (cheap or world), in the order of
% parts/1; kept in a global variable of the thread, read without a copy.
parts_read(When, Names) :-
    (   nb_current('$marvok_parts', parts(Cheap, World))
    ->  true
    ;   parts(Parts),
        findall(Name, in(Name-cheap, Parts), Cheap),
        findall(Name, in(Name-world, Parts), World),
        nb_setval('$marvok_parts', parts(Cheap, World))
    ),
    (   When == cheap
    ->  Names = Cheap
    ;   Names = World
    ).

% A snapshot of the state: Key names the world it holds (the epoch it was
% kept for, or none), Cheap and World the values of the cheap parts and of
% those of the world, each in the order of parts/1.
snapshot(snap(Key, Cheap, World)) :-
    kept_world(World, Key),
    parts_read(cheap, Names),
    read_parts(Names, Cheap).

% The values of the parts Names, as they are now.
read_parts([], []).
read_parts([Name|Names], [Value|Values]) :-
    part_read(Name, Value),
    read_parts(Names, Values).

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

% The values of the parts of the world as they are now, in the order of
% parts/1.
read_world(World) :-
    parts_read(world, Names),
    read_parts(Names, World).

%   Undoing

% Undoes what the evaluation changed outside its module, from the
% snapshot Snap taken before it, and drops the module of a program whose
% load was aborted, unless this worker was abandoned: the state is then
% the next worker's (see undo/1). A part not set back is reported (see
% report_unrestored/1).
restore(Snap) :-
    restore_stack_limit(Snap),
    undo(restore_(Snap)).

% Sets this thread's stack limit back first, before anything that needs
% room on the stacks: under a limit a program lowered, the rest of the
% undo ran out of stack before it reached the flags, and the limit stayed
% for every later evaluation (the flags part sets it back again, and
% reports it if it cannot).
restore_stack_limit(Snap) :-
    (   snap_value(Snap, flags, Flags),
        memberchk(stack_limit-Limit, Flags),
        \+ current_prolog_flag(stack_limit, Limit)
    ->  catch(set_prolog_flag(stack_limit, Limit), _, true)
    ;   true
    ).

restore_(_) :-
    '$marvok_abandoned',
    !.
restore_(Snap) :-
    '$marvok_phase'(critical),
    nb_getval('$marvok_touched_by', Reason),
    nb_setval('$marvok_last_touch', Reason),
    drop_strays,
    (   '$marvok_touched'
    ->  restore_parts(Snap, all, World, Problems),
        new_epoch,
        (   ground(World)
        ->  keep_world(World, _)
        ;   nb_setval('$marvok_world', none)
        )
    ;   restore_parts(Snap, cheap, _, Problems)
    ),
    retractall(load_error(_)),
    report_unrestored(Problems).

% Sets back the parts of Snap that Which names (all, cheap, or
% but_streams: all but the open streams); World is what the world is then
% (the values of its parts, one unbound where it could not be read),
% Problems the parts not set back (Name-Why).
restore_parts(Snap, cheap, World, Problems) :-
    !,
    Snap = snap(_, Cheap, World),
    parts_read(cheap, Names),
    restore_cheap(Names, Cheap, Snap, Problems).
restore_parts(Snap, Which, World, Problems) :-
    Snap = snap(_, Cheap, World0),
    parts(Parts),
    restore_each(Parts, Cheap, World0, Snap, Which, World, Problems).

restore_cheap([], [], _, []).
restore_cheap([Name|Names], [Before|Values], Snap, Problems) :-
    restore_part(Name, Before, Snap, _, Problem),
    (   Problem == none
    ->  Problems = Problems1
    ;   Problems = [Name-Problem|Problems1]
    ),
    restore_cheap(Names, Values, Snap, Problems1).

restore_each([], [], [], _, _, [], []).
restore_each([Name-When|Parts], Cheap0, World0, Snap, Which, World, Problems) :-
    (   When == cheap
    ->  Cheap0 = [Before|Cheap],
        World1 = World0
    ;   World0 = [Before|World1],
        Cheap = Cheap0
    ),
    (   Which == but_streams,
        Name == streams
    ->  After = Before,
        Problems = Problems1
    ;   restore_part(Name, Before, Snap, After, Problem),
        (   Problem == none
        ->  Problems = Problems1
        ;   Problems = [Name-Problem|Problems1]
        )
    ),
    (   When == world
    ->  World = [After|World2]
    ;   World = World2
    ),
    restore_each(Parts, Cheap, World1, Snap, Which, World2, Problems1).

% Sets back the part Name from Before; After is what it is then (unbound
% when it cannot be read), Problem none, or why it is not set back.
restore_part(Name, Before, Snap, After, Problem) :-
    (   catch(part_unchanged(Name, Before), E, ( E == '$aborted' -> throw(E) ; fail ))
    ->  After = Before,
        Problem = none
    ;   attempt(part_set_back(Name, Before, Snap), Raised),
        attempt(part_read(Name, Now), Unread),
        (   Unread \== none
        ->  Problem = Unread
        ;   After = Now,
            attempt(part_restored(Name, Before, After), Restored),
            (   Restored == none
            ->  Problem = none
            ;   Raised == none
            ->  Problem = still_differs
            ;   Problem = Raised
            )
        )
    ).

% Reports the parts not set back, Problems (Name-Why), to the request:
% an evaluation raises them.
report_unrestored([]) :- !.
report_unrestored(Problems) :-
    findall(Text, ( in(Name-Why, Problems), problem_text(Name, Why, Text) ), Texts),
    join_lines(Texts, Text),
    '$marvok_unrestored'(Text).

problem_text(Name, still_differs, Text) :-
    !,
    format(string(Text), "~w: not as before the evaluation", [Name]).
problem_text(Name, failed(Goal), Text) :-
    !,
    format(string(Text), "~w: ~q failed", [Name, Goal]).
problem_text(Name, Why, Text) :-
    message_text(Why, Why1),
    format(string(Text), "~w: ~w", [Name, Why1]).
