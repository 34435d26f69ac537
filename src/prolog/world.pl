% Part of module marvok_bridge (see bridge.pl): the world, that is the
% parts of the state outside the programs' modules that cost some 0.2-0.3
% ms to read, read once an epoch and kept; what else is known to hold for
% an epoch; whether Prolog's hooks are its own; and why a request touched
% the world. Calls support.pl, epochs.pl, threads.pl and parts.pl.
%
% Called by later files and the C++ side:
%   note_start/0, note_joined/0  (C++) the bridge's Prolog is its own, or
%                                a host's
%   touch/1, last_touch/1, note_last_touch/0
%                                why the request, and the last evaluation,
%                                touched the world
%   start_untouched/0            whether an evaluation may leave it alone
%   kept_world/2, keep_world/2, forget_world/0
%                                the world kept for this epoch
%   read_world/1                 the world read afresh

:- dynamic last_touch/1, own_hooks/2, user_hooks/1.

% No evaluation has run.
last_touch(none).

%!  touch(+Reason)
%   The request may have changed the world outside its program: Reason,
%   the first one of the request, tells why (the request notes it).
touch(Reason) :-
    '$marvok_touch'(Reason).

%!  note_last_touch
%   The evaluation ending now touched the world for the reason it noted,
%   or did not (none): see last_touch/1.
note_last_touch :-
    (   '$marvok_touched_by'(Reason)
    ->  true
    ;   Reason = none
    ),
    replace(last_touch(_), last_touch(Reason)).

%!  note_start
%   Noted by the control thread once it has loaded the bridge into a
%   Prolog it started itself: the hooks Prolog has then are its own and
%   the bridge's; the world can be kept from one evaluation to the next.
note_start :-
    note_control_thread,
    % The autoloader makes its mutex the first time it looks for a
    % predicate: made now, it never appears as one an evaluation made
    % (a program's first autoload, or a thread's beside it).
    with_mutex('$autoload', true),
    findall(PI, own_predicate(user, PI, _), UserHooks),
    replace(user_hooks(_), user_hooks(UserHooks)),
    hook_state(Gens, Hooks),
    replace(own_hooks(_, _), own_hooks(Gens, Hooks)).

%!  note_joined
%   Noted by the control thread in a Prolog it joined (a host's, or a
%   forked child's): nothing is kept.
note_joined :-
    forget_control_thread,
    forget_emptying,
    new_epoch.

%!  start_untouched
%   An evaluation may leave the world alone if what it runs proves it may:
%   Prolog is the bridge's own, no other thread runs and no hook has code
%   but Prolog's, its libraries' and the bridge's; otherwise the
%   evaluation touches the world, and the reason is noted.
start_untouched :-
    (   \+ control_thread(_)
    ->  touch(prolog_of_the_host)
    ;   \+ quiet
    ->  touch(other_prolog_threads)
    ;   \+ own_hooks_only
    ->  touch(hooks)
    ;   true
    ).

%   Prolog's hooks

% The hooks of user and prolog, and the expansion hooks of system, have no
% clauses but those they had at start and those of Prolog's libraries:
% checked once an epoch, in full only when user or prolog changed since
% they were last found so.
own_hooks_only :-
    known(hooks_free),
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
    note_known(hooks_free).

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

%!  user_or_prolog_hook(?H)
%   A hook Prolog may call in user (a predicate of user there at start, or
%   one declared multifile) or in prolog (every predicate of prolog).
user_or_prolog_hook(user:H) :-
    user_hooks(Start),
    own_predicate(user, PI, H),
    (   memberchk(PI, Start)
    ->  true
    ;   predicate_property(user:H, multifile)
    ).
user_or_prolog_hook(prolog:H) :-
    own_predicate(prolog, _, H).

%   The kept world

%!  kept_world(-W, -Key)
%   The world as it is now: the one kept for this epoch (Key), else read
%   afresh (and kept while no other thread could change it; Key none
%   otherwise). The worker keeps it in a global variable, which it reads
%   without a copy.
kept_world(W, E) :-
    epoch(E),
    world(E, W0),
    quiet,
    !,
    W = W0.
kept_world(W, Key) :-
    read_world(W),
    keep_world(W, Key).

%!  keep_world(+W, -Key)
%   W, the world as it is now, is kept for this epoch (Key), while no
%   other thread could change it (Key none otherwise).
keep_world(W, Key) :-
    (   quiet
    ->  epoch(Key),
        nb_setval('$marvok_world', w(Key, W))
    ;   Key = none,
        nb_setval('$marvok_world', none)
    ).

%!  forget_world
%   Nothing of the world is kept.
forget_world :-
    nb_setval('$marvok_world', none).

%!  world(?E, -W)
%   The world kept for epoch E.
world(E, W) :-
    nb_current('$marvok_world', w(E, W)).

%!  read_world(-World)
%   The values of the parts of the world as they are now, in the order of
%   part/3.
read_world(World) :-
    part_names(world, Names),
    read_parts(Names, World).
