% Part of module marvok_bridge (see bridge.pl): the modules that hold
% programs. Each program is loaded into a module of its own, made for it
% or reused; a program that goes has its module emptied by the collector
% thread, which then offers it for reuse. No program module is ever
% destroyed: SWI-Prolog 9.0.4 leaves every link into a destroyed module
% dangling (a thread or a janus goal running in it, a listener calling
% into it, a clause of any module calling it, an import from it), and the
% next use of that link ends the process. An emptied module is as safe to
% reach as any other: what reaches it finds no predicate, or those of the
% program that holds it next. Calls support.pl, epochs.pl, threads.pl and
% listeners.pl.
%
% Called by later files:
%   new_module/1,2           a module for a program
%   owned/1                  the modules the bridge holds programs in
%   discard/1                a program goes, and its module is emptied
%   note_zombies/0           the modules a given-up worker may still use
%   module_flag/1            the flags each module has of its own
%   source_in/2, note_source/2
%                            the parts a module's program was loaded as
%   source_id/3, source_part/3
%                            the source identities of programs' parts
%   afresh/1, read_afresh/1  files the bridge unloaded with a program, to
%                            be read afresh by the next load of each
%   last_program/1, make_last/2, forget_last/0, note_janus_goals/1
%                            the program janus goals run in
%   collector_idle/0         the collector has emptied every module handed
%                            to it so far
%   forget_emptying/0        the modules a collector gone had to empty

:- dynamic counter/1, owned/1, zombie/1, source_in/2, last_program/1, emptying/1,
           free_module/2, held_for/2, afresh/1, janus_goals_in/1.

% The number of the last module made for a program.
counter(0).

%!  new_module(-M)
%   new_module(+Key, -M)
%   M is a module for a new program, reading as user does, Key the key of
%   its background's bytes (none: new_module/1): an emptied one the
%   collector offers, one that held a program of the same background
%   first, else one made (class temporary, so that it is not listed among
%   the modules of the user). When the collector has four
%   or more modules yet to empty, they are waited for rather than a new one
%   made: the modules programs hold stay a handful, however far a busy
%   machine lets the collector fall behind. The counter moves on, and
%   the module is made and owned, each in one step that no signal can
%   split (an abort in between used to lose the counter, and every later
%   program then waited for it for ever).
new_module(M) :-
    new_module(none, M).

new_module(Key, M) :-
    (   reused_module(Key, M)
    ->  true
    ;   collector_far_behind,
        collector_idle,
        reused_module(Key, M)
    ->  true
    ;   made_module(M)
    ),
    replace(held_for(M, _), held_for(M, Key)),
    forall(( module_flag(F), current_prolog_flag(user:F, V) ),
           catch(set_prolog_flag(M:F, V), _, true)).

% M is an emptied module taken from those the collector offers, owned in
% the same step: one that held a program of the background Key first,
% which imports what it imported, else any, whose imports then go (see
% program_imports/2); one that something filled again meanwhile (a thread
% a program left running in it, say) goes back to the collector.
reused_module(Key, M) :-
    (   Key \== none,
        sig_atomic(( retract(free_module(M0, Key)),
                     assertz(owned(M0)) ))
    ->  true
    ;   sig_atomic(( retract(free_module(M0, _)),
                     assertz(owned(M0)) )),
        forall(program_imports(M0, PI), abolish_predicate(M0:PI))
    ),
    (   emptied(M0)
    ->  M = M0
    ;   discard(M0),
        reused_module(Key, M)
    ).

% The collector has two or more modules yet to empty.
collector_behind :-
    emptying(M1),
    emptying(M2),
    M1 \== M2,
    !.

% The collector has four or more modules yet to empty: a worker that
% finds no module free waits for it rather than make one more.
collector_far_behind :-
    findall(M, emptying(M), Ms),
    length(Ms, N),
    N >= 4.

made_module(M) :-
    repeat,
    sig_atomic(( (   retract(counter(N0))
                 ->  true
                 ;   N0 = 0
                 ),
                 N is N0 + 1,
                 assertz(counter(N)) )),
    atom_concat(marvok_program_, N, M),
    \+ current_module(M),
    sig_atomic(( catch(set_module(M:class(temporary)), _, fail),
                 assertz(owned(M)) )),
    !.

%!  module_flag(?F)
%   F is a flag that each module has of its own.
module_flag(unknown).
module_flag(double_quotes).
module_flag(back_quotes).
module_flag(character_escapes).
module_flag(var_prefix).
module_flag(rational_syntax).

%!  note_source(+M, +Kind)
%   The program in M was loaded (in part) as Kind: background, theory or
%   program (the two together).
note_source(M, Kind) :-
    (   source_in(M, Kind)
    ->  true
    ;   assertz(source_in(M, Kind))
    ).

%!  source_id(+Kind, +M, -Id)
%   The source identity of the part Kind (program, background or theory)
%   of the program in module M: each module has its own, so that a module
%   a given-up worker still uses never stands in another's way. The whole
%   program's lies in the folder of its background file, under a name no
%   file has, so that the files its load directives name by a relative
%   path are looked up there first, as a consult of that file looks them
%   up (other relative paths stay relative to the working directory).
source_id(program, M, Id) :-
    '$marvok_request'(background_name, Background),
    '$marvok_cwd'(Cwd),
    catch(absolute_file_name(Background, File, [relative_to(Cwd)]), _, fail),
    !,
    file_directory_name(File, Dir),
    atomic_list_concat([marvok, program, M], ':', Name),
    (   sub_atom(Dir, _, 1, 0, /)
    ->  atom_concat(Dir, Name, Id)
    ;   atomic_list_concat([Dir, /, Name], Id)
    ).
source_id(Kind, M, Id) :-
    atomic_list_concat([marvok, Kind, M], ':', Id).

%!  source_part(+Id, ?Kind, ?M)
%   Id is the source identity of the part Kind of the program in module M.
source_part(Id, Kind, M) :-
    atom(Id),
    file_base_name(Id, Name),
    atomic_list_concat([marvok, Kind, M], ':', Name).

%!  make_last(+M, -Olds)
%   M holds the last evaluated program, which janus goals run in; Olds
%   held it before.
make_last(M, Olds) :-
    sig_atomic(( findall(Old, retract(last_program(Old)), Olds),
                 assertz(last_program(M)) )).

%!  forget_last
%   Janus goals run in user again.
forget_last :-
    retractall(last_program(_)).

%!  note_zombies
%   The modules the bridge holds now may still be used by a worker that
%   was given up: none is emptied until that worker has ended.
note_zombies :-
    forall(( owned(M), \+ zombie(M) ), assertz(zombie(M))).

%!  discard(+M)
%   The program in M goes: what it loaded is unloaded, and the module is
%   handed to the collector to be emptied and offered again. What a janus
%   goal made reach into it goes first, as its clauses loaded into user
%   do: the predicates user imports from it (user:import(M:q/1)) and the
%   listeners whose closure or channel lies in it. The files its program
%   loaded, and the sources of the program itself (with any clauses they
%   gave other modules, such as system's expansion hooks), are unloaded at
%   once, before the next program loads; emptying the module, and giving
%   back the memory of its clauses, waits for no one. The clauses of
%   thread-local predicates are this thread's own, and go here. A module
%   an abandoned worker may still be using is left as it is until that
%   worker has ended. The module goes with what the bridge knows of it in
%   one step: a signal in between would leave a module no one owns; one
%   that lands earlier leaves it owned, and discarded again with the
%   strays.
discard(M) :-
    zombie(M),
    abandoned_running,
    !.
discard(M) :-
    (   retract(janus_goals_in(M))
    ->  drop_user_imports(M),
        drop_listeners_into(M)
    ;   true
    ),
    loaded_files(M, Files),
    unload_loaded(Files),
    forall(( source_in(M, Kind),
             system:'$load_context_module'(Id, M, _),
             source_part(Id, Kind, M) ),
           catch('$unload_file'(Id), _, true)),
    retractall(system:'$load_context_module'(_, M, _)),
    forall(( current_predicate(M:Name/Arity),
             functor(H, Name, Arity),
             predicate_property(M:H, thread_local) ),
           retractall(M:H)),
    collector_thread(marvok_bridge:collector, Collector),
    sig_atomic(( retractall(source_in(M, _)),
                 retractall(owned(M)),
                 retractall(last_program(M)),
                 retractall(zombie(M)),
                 assertz(emptying(M)),
                 catch(thread_send_message(Collector, empty(M)), _, true) )).

%!  note_janus_goals(+M)
%   Janus goals run in M, the last program's module: what they make reach
%   into it (an import into user, a listener) goes with its program (see
%   discard/1). Those an evaluation's own goals make go with the
%   evaluation (the undo), so that nothing else needs a look.
note_janus_goals(M) :-
    (   janus_goals_in(M)
    ->  true
    ;   assertz(janus_goals_in(M))
    ).

% Takes away the predicates that user imports from M (a janus goal's
% user:import(M:q/1), run in the last program's module, is not undone):
% they go with the program they reach into, as its clauses loaded into
% user do, rather than reach the next program M holds from later
% evaluations. The world kept then no longer holds.
drop_user_imports(M) :-
    findall(Name/Arity,
            ( current_predicate(user:Name/Arity),
              functor(H, Name, Arity),
              imported_from(user:H, From),
              From == M ),
            PIs),
    (   PIs == []
    ->  true
    ;   forall(in(PI, PIs), abolish_predicate(user:PI)),
        new_epoch
    ).

%   Files a program loaded

% The files that the program of M loaded (with consult/1,
% ensure_loaded/1, use_module/1,2, ...), and those that these loaded in
% turn into the modules they define, but for SWI-Prolog's own libraries
% and for files that something else loaded too (the host into user, a
% module of a file the program did not load): the next program that
% loads one of them reads it afresh, as a new process would, and so do
% the files it loads. Found from the load contexts, not by a walk over
% every source file Prolog knows (which programs left behind can make
% thousands). Taken before any of them is unloaded: unloading a file
% takes the load contexts it made with it.
loaded_files(M, Files) :-
    reached_files([M], M, [], Reached),
    own_files(M, Reached, Files).

% Files is Files0 with every file loaded into one of the modules Mods,
% and the files those loaded, into the modules they define, in turn.
reached_files(Mods, M, Files0, Files) :-
    findall(File, ( in(Mod, Mods), program_file(File, Mod, M) ), New0),
    sort(New0, New),
    sorted_minus(New, Files0, Added),
    (   Added == []
    ->  Files = Files0
    ;   concat(Files0, Added, Files1),
        sort(Files1, Files2),
        findall(Def, ( in(File, Added), system:'$current_module'(Def, File) ), Defs),
        reached_files(Defs, M, Files2, Files)
    ).

% File was loaded into Mod, and is neither a part of the program of M
% nor a file of Prolog's home.
program_file(File, Mod, M) :-
    current_prolog_flag(home, Home),
    system:'$load_context_module'(File, Mod, _),
    \+ source_part(File, _, M),
    \+ sub_atom(File, 0, _, _, Home).

% The files of Files0 that nothing but the program of M and the files
% among them loaded: a file that another module loaded too stays, and
% so do the files that the modules it defines loaded.
own_files(M, Files0, Files) :-
    findall(Def, ( in(File, Files0), system:'$current_module'(Def, File) ), Defs),
    findall(File,
            ( in(File, Files0),
              \+ ( system:'$load_context_module'(File, Into, _),
                    Into \== M,
                    \+ memberchk(Into, Defs) ) ),
            Files1),
    (   Files1 == Files0
    ->  Files = Files0
    ;   own_files(M, Files1, Files)
    ).

% Unloads the files a program loaded, as unload_file/1 does, and marks
% each to be read afresh when it is next loaded, from any module (see
% load_afresh/3): Prolog still takes it for a loaded source file. All are
% marked first: an abort in between leaves every file that is unloaded
% marked (a file unloaded takes the load contexts it made with it, and
% the files it loaded would no longer be found), and a file still loaded
% marked to no effect while it has load contexts.
unload_loaded(Files) :-
    forall(( in(File, Files), \+ afresh(File) ), assertz(afresh(File))),
    forall(in(File, Files),
           ( catch('$unload_file'(File), _, true),
             retractall(system:'$resolved_source_path_db'(_, _, File)),
             retractall(system:'$load_context_module'(File, _, _)) )).

%!  read_afresh(+File)
%   File, which the bridge unloaded with a program, is being read afresh.
read_afresh(File) :-
    retractall(afresh(File)).

%   The collector thread
%
%   It empties the modules handed to it, one at a time, gives back the
%   memory of their clauses (a clause garbage collection, which 9.0.4
%   otherwise runs only at some later load, with the next program loaded
%   beside them) and offers each again. It works while the worker has no
%   request to serve, or beside it once it has fallen behind.

collector :-
    repeat,
    thread_get_message(Message),
    collecting(catch(collect(Message), _, true)),
    fail.

collect(empty(M)) :-
    await_worker_idle,
    catch(empty_module(M), _, true),
    await_worker_idle,
    garbage_collect_clauses,
    '$marvok_trim',
    (   held_for(M, Key)
    ->  true
    ;   Key = none
    ),
    sig_atomic(( retractall(emptying(M)),
                 (   emptied(M)
                 ->  assertz(free_module(M, Key))
                 ;   true
                 ) )).
collect(idle(Thread)) :-
    garbage_collect_clauses,
    '$marvok_trim',
    catch(thread_send_message(Thread, collector_idle), _, true).

% Runs Goal, the collector's work on one message, while no process forks:
% a child forked while the collector held one of Prolog's locks, or the C
% library's, would wait for it for good.
collecting(Goal) :-
    setup_call_cleanup('$marvok_collecting'(begin),
                       once(Goal),
                       '$marvok_collecting'(end)).

% Waits until the worker has no request to serve, unless a thread waits
% for the collector (collector_idle/0) or the collector has fallen behind
% (another module waits to be emptied after this one): emptying a large
% module beside a load, whose every clause added and erased moves the same
% generation and atoms, doubles the time of the load. So a program left
% between two evaluations that come apart (a user's, say) is emptied
% between them, and costs neither.
await_worker_idle :-
    repeat,
    (   '$marvok_worker_idle'
    ->  true
    ;   thread_peek_message(idle(_))
    ->  true
    ;   collector_behind
    ->  true
    ;   sleep(0.001),
        fail
    ),
    !.

%!  forget_emptying
%   The modules handed to a collector that no longer runs (the parent's, in
%   a forked child) are forgotten: they stay as they are.
forget_emptying :-
    retractall(emptying(_)).

%!  collector_idle
%   Waits until the collector has emptied every module handed to it so far
%   and collected the clauses no query can see any more (a measure of
%   memory waits so: once in a query of its own, and again in the query
%   that measures, since the clauses an older query of this thread could
%   still see are not collected). A module handed to a collector that a
%   program's goal stopped is forgotten.
collector_idle :-
    (   collector(T),
        catch(thread_property(T, status(running)), _, fail)
    ->  thread_self(Me),
        thread_send_message(T, idle(Me)),
        thread_get_message(collector_idle)
    ;   retractall(emptying(_))
    ).

%!  empty_module(+M)
%   Takes from M what a program put there: its tables, the wrappers of its
%   own predicates (tabling wraps them; a predicate of system that M sees,
%   such as halt/1, keeps the bridge's), its predicates, its own operators
%   and the modules it imports from but user. The predicates it imports
%   stay: those of Prolog's libraries for good (see library_import/2),
%   those of other modules (the user's module files) until a program of
%   another background takes M (see reused_module/2). Its flags are set anew when it is reused (new_module/1). The
%   predicate '$wrap$Name' that wrapping Name made stays: once Name is
%   unwrapped, abolishing it makes 9.0.4 end the process when Name is
%   wrapped again (tabled by the next program in M).
empty_module(M) :-
    catch(abolish_module_tables(M), _, true),
    findall(Name/Arity, current_predicate(M:Name/Arity), PIs),
    forall(( in(PI0, PIs),
             wrapped(PI0, Name/Arity),
             functor(H, Name, Arity),
             \+ imported_from(M:H, _),
             '$wrapped_predicate'(M:H, Wrappers),
             in(Wrapper-_, Wrappers) ),
           catch(unwrap_predicate(M:Name/Arity, Wrapper), _, true)),
    forall(( in(PI, PIs), \+ wrapper_predicate(PI), \+ imported(M, PI) ),
           abolish_predicate(M:PI)),
    forall('$local_op'(_, Type, M:Name), catch(op(-1, Type, M:Name), _, true)),
    forall(( import_module(M, I), I \== user ), delete_import_module(M, I)),
    (   import_module(M, user)
    ->  true
    ;   add_import_module(M, user, end)
    ).

% M holds nothing of a program: a thread-local predicate stays (9.0.4
% cannot abolish one, nor make it plain again), and a module that has one
% is not reused.
emptied(M) :-
    \+ ( current_predicate(M:PI), \+ wrapper_predicate(PI), \+ imported(M, PI) ),
    \+ '$local_op'(_, _, M:_).

% M imports PI.
imported(M, Name/Arity) :-
    functor(H, Name, Arity),
    imported_from(M:H, _).

%!  program_imports(+M, -PI)
%   M imports PI from a module that is not one of system or of Prolog's
%   libraries (a module file of the user's, another program's module).
program_imports(M, PI) :-
    current_predicate(M:PI),
    imported(M, PI),
    \+ library_import(M, PI).

% M imports PI from a module of system or of Prolog's libraries (clpfd's
% #=/2, tabling's start_tabling/3): the import stays. 9.0.4 makes a new
% definition of the predicate in M when abolish/1 takes an import away,
% and never frees it once the next program imports it again (some 160
% bytes each): every evaluation of a background that loads clpfd left 69
% behind. A library's predicate a later program finds so it would find
% anyway, autoloaded; one it defines itself overrides the import (a weak
% one) as in a fresh module. An import of another module goes only when a
% program of another background takes M, which a program of the same
% background would import again.
library_import(M, Name/Arity) :-
    functor(H, Name, Arity),
    imported_from(M:H, From),
    module_property(From, class(Class)),
    memberchk(Class, [system, library]).

% PI is the predicate that wrapping one (tabling it, say) made.
wrapper_predicate(Name/_) :-
    sub_atom(Name, 0, _, _, '$wrap$').

% The predicate PI, or the one that its wrapper predicate PI wraps, may be
% wrapped: a wrapped predicate whose clauses its source took away when it
% was unloaded is no current predicate, but its wrapper predicate is.
wrapped(Name0/Arity, Name/Arity) :-
    (   atom_concat('$wrap$', Name1, Name0)
    ->  Name = Name1
    ;   Name = Name0
    ).
