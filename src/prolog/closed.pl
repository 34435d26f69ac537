% Part of module marvok_bridge (see bridge.pl): whether an evaluation can
% leave the state outside its module alone: epochs, Prolog's hooks and
% closed code.

%   Epochs, and whether the world can be left alone

% The request may have changed the world outside its program: Reason, the
% first one of the request, tells why ('$marvok_touch' marks the request).
touch(Reason) :-
    (   '$marvok_touched'
    ->  true
    ;   sig_atomic(( '$marvok_touch',
                     nb_setval('$marvok_touched_by', Reason) ))
    ).

% Why the last evaluation touched the world (none: it did not).
last_touch(Reason) :-
    nb_current('$marvok_last_touch', Reason).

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
    findall(PI, own_predicate(user, PI, _), UserHooks),
    replace(user_hooks(_), user_hooks(UserHooks)),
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
% touches the world, and the reason is noted ('$marvok_touch'/1).
start_untouched :-
    (   \+ control_thread(_)
    ->  touch(prolog_of_the_host)
    ;   \+ quiet
    ->  touch(other_prolog_threads)
    ;   \+ own_hooks_only
    ->  touch(hooks)
    ;   true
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

% A hook Prolog may call in user (a predicate of user there at start, or
% one declared multifile) or in prolog (every predicate of prolog).
user_or_prolog_hook(user:H) :-
    user_hooks(Start),
    own_predicate(user, PI, H),
    (   memberchk(PI, Start)
    ->  true
    ;   predicate_property(user:H, multifile)
    ).
user_or_prolog_hook(prolog:H) :-
    own_predicate(prolog, _, H).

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
    ;   name_arity(Goal, Name, Arity)
    ->  touch(goal(Name/Arity))
    ;   touch(goal(Goal))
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
             clauses_of(M:H, Clauses),
             forall(in(_-(_ :- Body), Clauses), closed_body(M, Body)) )).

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
