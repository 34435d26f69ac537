% Part of module marvok_bridge (see bridge.pl): the state outside the
% programs' modules noted before a request and set back after it, alone,
% under the undo lock. Calls support.pl, messages.pl, parts.pl and
% world.pl.
%
% Called by later files:
%   snapshot/1, snap_value/3   the state before a request, and one part of it
%   stash/1, stashed/1,        the snapshot kept for a worker that takes
%   stashed_here/1             over from this one, and for this one
%   undo/1                     a goal run alone, under the undo lock
%   restore_stack_limit/1      this thread's stack limit set back first
%   restore_state/1            the state set back after an evaluation
%   restore_parts/4            parts of it set back
%   report_unrestored/1        what was not set back, for the request

:- dynamic stashed/1.

%   Snapshots

%!  snapshot(-Snap)
%   A snapshot of the state: snap(Key, Cheap, World, Limit), Key naming the
%   world it holds (the epoch it was kept for, or none), Cheap and World
%   the values of the cheap parts and of those of the world, each in the
%   order of part/3, and Limit this thread's stack limit (which the flags
%   part holds too: see restore_stack_limit/1).
snapshot(snap(Key, Cheap, World, Limit)) :-
    current_prolog_flag(stack_limit, Limit),
    kept_world(World, Key),
    part_names(cheap, Names),
    read_parts(Names, Cheap).

%!  snap_value(+Snap, +Name, -Value)
%   The value of part Name in the snapshot Snap.
snap_value(snap(_, Cheap, World, _), Name, Value) :-
    (   part_names(cheap, Names),
        value_of(Names, Cheap, Name, Value)
    ->  true
    ;   part_names(world, Names),
        value_of(Names, World, Name, Value)
    ).

% Value is the value of Name in Values, the values of the parts Names.
value_of([Name0|Names], [Value0|Values], Name, Value) :-
    (   Name0 == Name
    ->  Value = Value0
    ;   value_of(Names, Values, Name, Value)
    ).

%!  stash(+Snap)
%   Keeps the snapshot for an undo that this worker runs again (see
%   finish_undo/1), in a global variable of its own (stashed_here/1), and
%   a copy in a clause for a worker that takes over from this one (see
%   take_over/1), but for this thread's global variables: they are its
%   own, and a background that loads chr brings some 9,000 cells of them
%   (a copy into a clause costs three times a copy onto the global stack).
%   Both are copied only when the snapshot changed, which is seldom: the
%   same kept world and the same cheap parts (the same but for the
%   variables of the copies of global variables).
stash(Snap) :-
    Snap = snap(Key, Cheap, World, Limit),
    (   Key \== none,
        stashed_here(snap(Key0, Cheap0, _, _)),
        Key0 == Key,
        Cheap0 =@= Cheap
    ->  true
    ;   nb_setval('$marvok_stash', Snap),
        part_names(cheap, Names),
        thread_parts_left(Names, Cheap, Shared),
        replace(stashed(_), stashed(snap(Key, Shared, World, Limit)))
    ).

%!  stashed_here(-Snap)
%   The snapshot this worker stashed last.
stashed_here(Snap) :-
    nb_current('$marvok_stash', Snap),
    Snap = snap(_, _, _, _).

% Values is Values0, the values of the cheap parts Names, with those of
% the parts that are a thread's own left out (thread_own).
thread_parts_left([], [], []).
thread_parts_left([Name|Names], [V0|Values0], [V|Values]) :-
    (   thread_part(Name)
    ->  V = thread_own
    ;   V = V0
    ),
    thread_parts_left(Names, Values0, Values).

% The part Name is the state of the thread that reads it.
thread_part(globals).

%   The undo lock

%!  undo(:Goal)
%   Runs Goal, an undo of the state outside the programs, alone: a worker
%   given up while it undoes (Ctrl-C does not stop an undo) ends its undo
%   before the worker that takes over starts its own. The lock is the C++
%   side's (Bridge::undo, under which the process environment is set back
%   too), out of every program's reach: '$marvok_undo_lock' is refused
%   but on a worker taking over or serving a request that has turned
%   critical (end_evaluation/1), so that no program's thread, and no
%   program's goal, holds it; a worker taking over still answers Prolog
%   signals while it waits for it. It is given back however Goal ends, and
%   only by the thread that took it.
undo(Goal) :-
    setup_call_cleanup(true,
                       ( '$marvok_undo_lock', once(Goal) ),
                       '$marvok_undo_unlock').

%   Setting the state back

%!  restore_stack_limit(+Snap)
%   Sets this thread's stack limit back first, before anything that needs
%   room on the stacks (even a term as small as a list of names): under a
%   limit a program lowered, the rest of the undo ran out of stack before
%   it reached the flags, and the limit stayed for every later evaluation
%   (the flags part sets it back again, and reports it if it cannot).
restore_stack_limit(snap(_, _, _, Limit)) :-
    (   current_prolog_flag(stack_limit, Limit)
    ->  true
    ;   catch(set_prolog_flag(stack_limit, Limit), _, true)
    ).

%!  restore_state(+Snap)
%   Sets back what the request changed outside its program, from the
%   snapshot Snap taken before it: every part when the request touched the
%   world (which is then read again and kept for a new epoch), else the
%   cheap parts. A part not set back is reported (see
%   report_unrestored/1).
restore_state(Snap) :-
    (   '$marvok_touched'
    ->  restore_parts(Snap, all, World, Problems),
        new_epoch,
        (   ground(World)
        ->  keep_world(World, _)
        ;   forget_world
        )
    ;   restore_parts(Snap, cheap, _, Problems)
    ),
    retractall(load_error(_)),
    report_unrestored(Problems).

%!  restore_parts(+Snap, +Which, -World, -Problems)
%   Sets back the parts of Snap that Which names (all, cheap, or
%   taken_over: all but the open streams, which an abandoned worker may
%   still be using, and a thread's own parts); World is what the world is then
%   (the values of its parts, one unbound where it could not be read),
%   Problems the parts not set back (Name-Why).
restore_parts(Snap, cheap, World, Problems) :-
    !,
    Snap = snap(_, Cheap, World, _),
    part_names(cheap, Names),
    restore_cheap(Names, Cheap, Problems).
restore_parts(Snap, Which, World, Problems) :-
    Snap = snap(_, Cheap, World0, _),
    findall(Name-When, part(Name, When, _), Parts),
    restore_each(Parts, Cheap, World0, Which, World, Problems).

restore_cheap([], [], []).
restore_cheap([Name|Names], [Before|Values], Problems) :-
    restore_part(Name, Before, _, Problem),
    noted_problem(Name, Problem, Problems, Problems1),
    restore_cheap(Names, Values, Problems1).

restore_each([], [], [], _, [], []).
restore_each([Name-When|Parts], Cheap0, World0, Which, World, Problems) :-
    (   When == cheap
    ->  Cheap0 = [Before|Cheap],
        World1 = World0
    ;   World0 = [Before|World1],
        Cheap = Cheap0
    ),
    (   Which == taken_over,
        (   Name == streams
        ;   thread_part(Name)
        )
    ->  After = Before,
        Problems = Problems1
    ;   restore_part(Name, Before, After, Problem),
        noted_problem(Name, Problem, Problems, Problems1)
    ),
    (   When == world
    ->  World = [After|World2]
    ;   World = World2
    ),
    restore_each(Parts, Cheap, World1, Which, World2, Problems1).

noted_problem(_, none, Problems, Problems) :- !.
noted_problem(Name, Problem, [Name-Problem|Problems], Problems).

%!  report_unrestored(+Problems)
%   Reports the parts not set back, Problems (Name-Why), to the request:
%   an evaluation raises them.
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
