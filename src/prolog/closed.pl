% Part of module marvok_bridge (see bridge.pl): closed code, which runs
% only its module's own clauses and built-ins that change nothing outside
% the terms they are given: an evaluation that runs nothing else cannot
% change the world. Calls support.pl and world.pl.
%
% Called by later files:
%   check_goal/2           a goal that is not closed touches the world
%   closed_predicates/2    the clauses of predicates are closed
%   closed_background/2    the kept background is closed (known for the
%                          epoch once found so)

%!  check_goal(+M, +Goal)
%   Touches the world unless Goal, run in M, is closed. Whether a control
%   construct or a qualified goal is closed depends on its arguments, not
%   only on its predicate: the next goal of the same predicate is checked
%   too.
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

%!  closed_predicates(+M, +PIs)
%   The clauses of the predicates PIs of module M are closed.
closed_predicates(M, PIs) :-
    forall(in(Name/Arity, PIs),
           ( functor(H, Name, Arity),
             clauses_of(M:H, Clauses),
             forall(in(_-(_ :- Body), Clauses), closed_body(M, Body)) )).

%!  closed_background(+B, +Preds)
%   The background kept in B (its predicates Preds) is closed: known for
%   the epoch once found so. Only the predicates that have rules need a
%   look.
closed_background(B, _) :-
    known(closed(B)),
    !.
closed_background(B, Preds) :-
    findall(Name/Arity,
            ( in(Name/Arity-_, Preds),
              functor(H, Name, Arity),
              predicate_property(B:H, number_of_rules(R)),
              R > 0 ),
            Ruled),
    closed_predicates(B, Ruled),
    note_known(closed(B)).
