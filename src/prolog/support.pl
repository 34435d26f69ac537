% Part of module marvok_bridge (see bridge.pl): lists and terms, clauses
% read and predicates abolished whatever the flags, and running a goal for
% every solution of another. Calls no other file.
%
% Called by later files:
%   in/2, concat/3, concat_all/2, sorted_minus/3, first_of/3, drop/3,
%   variants_once/2                 lists, without library(lists)
%   name_arity/3, general_head/2    callable terms
%   own_predicate/3                 a module's own predicates
%   imported_from/2                 where a module's predicate comes from
%   replace/2                       a fact replaced in one step
%   clauses_of/2, abolish_predicate/1
%                                   whatever the flags iso and
%                                   protect_static_code
%   each/2, attempt/2               every solution run, the first problem
%                                   raised
%   erase_all/1                     clauses or records erased once

%   Lists

%!  in(?X, +List)
%   X is an element of List (member/2).
in(X, [Y|Ys]) :-
    (   X = Y
    ;   in(X, Ys)
    ).

concat([], L, L).
concat([X|Xs], L, [X|R]) :-
    concat(Xs, L, R).

concat_all([], []).
concat_all([L|Ls], R) :-
    concat(L, R0, R),
    concat_all(Ls, R0).

%!  sorted_minus(+Xs, +Ys, -R)
%   R holds the elements of the sorted list Xs that are not in the sorted
%   list Ys.
sorted_minus([], _, []) :- !.
sorted_minus(Xs, [], Xs) :- !.
sorted_minus([X|Xs], [Y|Ys], R) :-
    compare(Order, X, Y),
    sorted_minus(Order, X, Xs, Y, Ys, R).

sorted_minus(<, X, Xs, Y, Ys, [X|R]) :-
    sorted_minus(Xs, [Y|Ys], R).
sorted_minus(=, _, Xs, _, Ys, R) :-
    sorted_minus(Xs, Ys, R).
sorted_minus(>, X, Xs, _, Ys, R) :-
    sorted_minus([X|Xs], Ys, R).

%!  first_of(+Xs, +Ys, -I)
%   I is the position (from 0) in Xs, whose elements differ, of the first
%   one that is in the sorted list Ys (one is).
first_of(Xs, Ys, I) :-
    numbered(Xs, 0, Pairs),
    keysort(Pairs, ByX),
    values_of(ByX, Ys, Is),
    msort(Is, [I|_]).

numbered([], _, []).
numbered([X|Xs], I, [X-I|Ps]) :-
    I1 is I + 1,
    numbered(Xs, I1, Ps).

%!  values_of(+Pairs, +Keys, -Values)
%   The values of the pairs of Pairs (sorted by key, keys that differ)
%   whose key is in the sorted list Keys.
values_of([], _, []) :- !.
values_of(_, [], []) :- !.
values_of([K-V|Ps], [K1|Ks], Vs) :-
    compare(Order, K, K1),
    (   Order == (<)
    ->  values_of(Ps, [K1|Ks], Vs)
    ;   Order == (=)
    ->  Vs = [V|Vs1],
        values_of(Ps, Ks, Vs1)
    ;   values_of([K-V|Ps], Ks, Vs)
    ).

%!  drop(+I, +Xs, -Tail)
%   Tail is Xs without its first I elements.
drop(I, Xs, Tail) :-
    length(Prefix, I),
    concat(Prefix, Tail, Xs).

%!  variants_once(+Xs, -Ys)
%   The terms of Xs, each once up to variants, in order.
variants_once([], []).
variants_once([X|Xs], [X|Ys]) :-
    findall(Y, ( in(Y, Xs), Y \=@= X ), Rest),
    variants_once(Rest, Ys).

%   Callable terms and predicates

%!  name_arity(+T, -Name, -Arity)
%   The name and arity of a callable term: functor/3 raises for a compound
%   of no arguments (s()), which is callable and names s/0.
name_arity(T, Name, Arity) :-
    (   compound(T)
    ->  compound_name_arity(T, Name, Arity)
    ;   atom(T),
        Name = T,
        Arity = 0
    ).

%!  general_head(+H, -H1)
%   H1 is the most general head of the predicate of H.
general_head(H, H1) :-
    (   compound(H)
    ->  compound_name_arity(H, Name, Arity),
        compound_name_arity(H1, Name, Arity)
    ;   H1 = H
    ).

%!  own_predicate(+M, ?PI, -H)
%   A predicate PI (Name/Arity) defined in M itself (not imported), and its
%   most general head H.
own_predicate(M, Name/Arity, H) :-
    current_predicate(M:Name/Arity),
    functor(H, Name, Arity),
    \+ imported_from(M:H, _).

%!  imported_from(+MH, -From)
%   The predicate of the head M:H, as M sees it, is From's (M imports it,
%   or finds it in user or system). Read as it stands: predicate_property/2
%   defines a predicate M does not define first, reading Prolog's library
%   index (and loading a library) for it; a thread beside an evaluation
%   must read no file, whose stream the evaluation's undo closes.
imported_from(MH, From) :-
    '$get_predicate_attribute'(MH, imported, From).

%!  replace(+Old, +New)
%   Replaces the facts that unify with Old by New, in one step that no
%   signal (an abort, say) can split: the bridge's own facts are never lost
%   half way.
replace(Old, New) :-
    sig_atomic(( retractall(Old), assertz(New) )).

%   Reading and abolishing predicates whatever the flags
%
%   A program can set the flags iso and protect_static_code (the second
%   can never be set back): clause/2,3 and '$clause'/4 then refuse a
%   static predicate, and under iso abolish/1 refuses one. The bridge reads
%   and abolishes predicates only through clauses_of/2 and
%   abolish_predicate/1, which do not depend on them; nth_clause/3 and
%   clause_property/2 never do.

%!  clauses_of(+MH, -Clauses)
%   Clauses are the clauses of the predicate M:H, in order, each
%   Ref-Clause: Ref the clause's reference, Clause a copy of it as clause/2
%   gives it in M (Head :- Body, Head unqualified); [] when M:H has none of
%   Prolog's clauses (undefined, foreign). Read with clause/3 where it may
%   read them, else (a static predicate under iso or protect_static_code)
%   copied with copy_predicate_clauses/2, which looks at neither flag, into
%   a dynamic predicate of this thread's own ('$marvok_copy' of the same
%   arity, in this module), read there and emptied; the references are
%   taken once the copies are gone (held while they were erased, they kept
%   the erased copies from being freed, and every later assert and retract
%   was slower).
clauses_of(M:H, Clauses) :-
    (   \+ current_predicate(_, M:H)
    ->  Clauses = []
    ;   predicate_property(M:H, foreign)
    ->  Clauses = []
    ;   general_head(H, H1),
        catch(findall(R-(H1 :- B), clause(M:H1, B, R), Clauses0),
              error(permission_error(access, private_procedure, _), _),
              fail)
    ->  Clauses = Clauses0
    ;   name_arity(H, Name, Arity),
        copy_head(Arity, Copy),
        setup_call_cleanup(
            copy_predicate_clauses(M:Name/Arity, marvok_bridge:'$marvok_copy'/Arity),
            findall(Copy-B, clause(marvok_bridge:Copy, B), Copies),
            retractall(marvok_bridge:Copy)),
        findall(R, nth_clause(M:H, _, R), Refs),
        renamed_copies(Refs, Copies, Name, Clauses)
    ).

% Copy is the most general head of the scratch predicate '$marvok_copy'
% of arity Arity, a thread-local one of this module (declared on first
% use).
copy_head(Arity, Copy) :-
    functor(Copy, '$marvok_copy', Arity),
    (   predicate_property(marvok_bridge:Copy, thread_local)
    ->  true
    ;   thread_local(marvok_bridge:'$marvok_copy'/Arity)
    ).

% Pairs the references Refs with the copies of their clauses (Copy-Body),
% each head renamed to Name.
renamed_copies([], [], _, []).
renamed_copies([R|Rs], [Copy-B|Cs], Name, [R-(H :- B)|Clauses]) :-
    (   compound(Copy)
    ->  compound_name_arguments(Copy, _, Args),
        compound_name_arguments(H, Name, Args)
    ;   H = Name
    ),
    renamed_copies(Rs, Cs, Name, Clauses).

%!  abolish_predicate(+P)
%   Abolishes the predicate P (M:Name/Arity), static too: under the flag
%   iso abolish/1 refuses a static predicate, and the flag, which is this
%   thread's own, is off while it runs. Raises nothing (a thread-local
%   predicate cannot be abolished: see modules.pl).
abolish_predicate(P) :-
    current_prolog_flag(iso, Iso),
    setup_call_cleanup(set_prolog_flag(iso, false),
                       catch(abolish(P), _, true),
                       set_prolog_flag(iso, Iso)).

%   Every solution, every problem

%!  each(:Generator, :Goal)
%   Runs Goal for each solution of Generator, all of them even when one
%   raises or fails; then raises the first exception, or failed(Goal) for
%   the first that failed.
each(Generator, Goal) :-
    findall(E, ( call(Generator), attempt(Goal, E), E \== none ), Problems),
    (   Problems = [Problem|_]
    ->  throw(Problem)
    ;   true
    ).

%!  attempt(:Goal, -E)
%   Runs Goal once: E is none when it succeeded, failed(Goal) when it
%   failed, else the exception it raised (but an abort, which goes on).
attempt(Goal, E) :-
    catch(( call(Goal) -> E = none ; E = failed(Goal) ), E0, true),
    (   var(E0)
    ->  true
    ;   E0 == '$aborted'
    ->  throw(E0)
    ;   E = E0
    ).

%!  erase_all(+Refs)
%   Erases the clauses or records Refs that are not erased yet.
erase_all(Refs) :-
    each(( in(R, Refs), \+ erased(R) ), erase(R)).

erased(Ref) :-
    \+ catch(instance(Ref, _), _, fail).
