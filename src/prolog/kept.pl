% Part of module marvok_bridge (see bridge.pl): the background kept from
% one evaluation to the next. A background made of plain clauses is kept
% loaded in its module, keyed on its bytes, and the theory alone is loaded
% into it while that cannot change a result: a fresh load would read it
% alike, nothing changed it since, and the theory defines none of its
% predicates. Calls support.pl, modules.pl, messages.pl, guards.pl,
% loading.pl, parts.pl, world.pl and undo.pl.
%
% Called by later files:
%   cached/3                 the kept background: its key, module and print
%   background/5             the kept background of these bytes, or a new one
%   native_background/4      a background of facts loaded and kept
%   fits/2                   a theory can join the kept background
%   theory_into/3            a theory loaded into the kept background
%   drop_cached/0, drop_strays/0, drop_program/1, forget_cached/0
%                            programs that go

:- dynamic cached/3, theory_pis/2, unplain/1, unnative/1, load_state_of/2.

%!  background(+Key, +Snap, +PIs, -B, -Print)
%   The kept background of these bytes, intact and ready for a theory that
%   defines the predicates PIs (unread: a theory that did not read), or a
%   new one when its text is plain; fails otherwise. A kept background
%   found intact stays so for the epoch (nothing that could change it runs
%   in the same epoch).
background(Key, Snap, PIs, B, Print) :-
    cached(Key, B, Print),
    keeps_theory_predicates(B, PIs),
    (   known(intact(B))
    ->  true
    ;   intact(B, Snap, Print),
        note_known(intact(B))
    ),
    !.
background(Key, Snap, _, B, Print) :-
    touch(new_background),
    drop_cached,
    \+ unplain(Key),
    plain_background(Key, Snap, B, Print).

% Loads the background alone into a new module B and keeps it, when it is
% plain clauses that load without error; fails otherwise. A background of facts
% is loaded without the consult machinery where that makes what a consult
% makes (see load_facts/1), else consulted.
plain_background(Key, Snap, B, Print) :-
    (   native_background(Key, Snap, B, Print)
    ->  true
    ;   consulted_background(Key, Snap, B, Print)
    ).

%!  native_background(+Key, +Snap, -B, -Print)
%   Loads a background of facts into a new module B and keeps it, when it
%   can be loaded without the consult machinery (load_facts/1); fails
%   otherwise, and from then on for these bytes when a fact could not be
%   loaded.
native_background(Key, Snap, B, Print) :-
    \+ unnative(Key),
    '$marvok_facts_only',
    own_expansion_only,
    new_module(Key, B),
    (   load_facts(B),
        disarm([B], [])
    ->  (   \+ '$marvok_abandoned'
        ->  fingerprint(B, Snap, Print),
            assertz(cached(Key, B, Print))
        ;   drop_program(B),
            fail
        )
    ;   drop_program(B),
        replace(unnative(_), unnative(Key)),
        fail
    ).

% Consults the background alone into a new module B and keeps it, when it
% is plain clauses that load without error; fails otherwise.
consulted_background(Key, Snap, B, Print) :-
    new_module(Key, B),
    note_source(B, background),
    % Text that is only flat facts, line by line, needs no screening.
    (   '$marvok_facts_only'
    ->  true
    ;   assertz((B:term_expansion(T, _) :- marvok_bridge:screen(T)))
    ),
    '$marvok_text'(background, Text),
    % As in the whole program, where the theory's header has turned these
    % off for the background too (they only warn, but a warning on every
    % clause of an interleaved background doubles the load).
    setup_call_cleanup(
        ( '$style_check'(Old, Old), style_check(-singleton), style_check(-discontiguous) ),
        ( source_id(background, B, Id),
          collect(load_string(B, Id, Text), Caught, Texts) ),
        '$style_check'(_, Old)),
    catch(abolish(B:term_expansion/2), _, true),
    (   Caught == none,
        Texts == [],
        \+ '$marvok_abandoned'
    ->  fingerprint(B, Snap, Print),
        assertz(cached(Key, B, Print))
    ;   (   ( Caught == not_plain ; Caught = error(marvok_unrunnable(_), _) )
        ->  replace(unplain(_), unplain(Key))
        ;   true
        ),
        drop_program(B),
        fail
    ).

% Stops the load of a background that is not plain clauses: a directive,
% a clause for another module or a clause that expands later text.
screen(T) :-
    nonvar(T),
    (   T = (:- _)
    ->  throw(not_plain)
    ;   T = (?- _)
    ->  throw(not_plain)
    ;   T = (H :- _)
    ->  screen_head(H)
    ;   T = (H --> _)
    ->  screen_head(H)
    ;   screen_head(T)
    ),
    fail.

% Stops the load when a clause head belongs to another module or is an
% expansion hook.
screen_head(H) :-
    var(H),
    !.
screen_head((H, _)) :-
    !,
    screen_head(H).
screen_head(_:_) :-
    !,
    throw(not_plain).
screen_head(H) :-
    name_arity(H, Name, _),
    expansion_hook(Name),
    !,
    throw(not_plain).
screen_head(_).

% Predicates that change how later text is read.
expansion_hook(term_expansion).
expansion_hook(goal_expansion).

% What the kept background is, with everything that could make a fresh
% load read or compile it otherwise: the global flags and operators (as
% the evaluation's snapshot holds them), the expansion hooks, and the
% module's own flags, imports and operators. The print holds its
% predicates; the rest, which is large and needed only to check it,
% is noted apart (load_state_of/2).
fingerprint(B, Snap, print(Preds, B)) :-
    own_predicates(B, [], Preds),
    load_state(B, Snap, State),
    replace(load_state_of(B, _), load_state_of(B, State)).

% The kept background is as it was loaded, and a fresh load would read it
% alike. Its own predicates, each with its generation and the properties
% that change how it runs, tell every change a program can make to it:
% predicates added (assert, dynamic, tabling, wrapping) or abolished, and
% any clause added or erased, even where the count stays (abolished and
% asserted again, made dynamic and retracted).
intact(B, Snap, print(Preds, B)) :-
    current_module(B),
    (   theory_pis(B, Skip)
    ->  true
    ;   Skip = []
    ),
    own_predicates(B, Skip, Preds),
    load_state(B, Snap, State),
    load_state_of(B, State).

% The predicates defined in B (but those of Skip), each with its clause
% count, its generation (which every clause added or erased moves) and the
% properties that change how it runs.
own_predicates(B, Skip, Preds) :-
    findall(PI-Info, counted_predicate(B, Skip, PI, Info), Preds0),
    sort(Preds0, Preds).

counted_predicate(B, Skip, PI, p(N, G, Props)) :-
    own_predicate(B, PI, H),
    \+ memberchk(PI, Skip),
    (   predicate_property(B:H, number_of_clauses(N0))
    ->  N = N0
    ;   N = 0
    ),
    (   predicate_property(B:H, last_modified_generation(G0))
    ->  G = G0
    ;   G = 0
    ),
    findall(P, ( running_property(P), predicate_property(B:H, P) ), Props).

% The properties of a predicate, besides its clauses, that change how it runs.
running_property(dynamic).
running_property(thread_local).
running_property(multifile).
running_property(transparent).
running_property(meta_predicate(_)).
running_property(tabled).

% Everything besides B's clauses that a load of the background depends on.
load_state(B, Snap, state(Flags, UFlags, Ops, Hooks, MFlags, Imports)) :-
    snap_value(Snap, flags, Flags),
    snap_value(Snap, user_flags, UFlags),
    snap_value(Snap, operators, ops(Ops, _)),
    findall(R, ( load_hook(H), nth_clause(H, _, R) ), Hooks),
    findall(F-V, ( module_flag(F), current_prolog_flag(B:F, V) ), MFlags),
    findall(I, import_module(B, I), Imports),
    % No operator of its own: it sees those of user.
    findall(op(user, P, T, N), current_op(P, T, B:N), Seen0),
    sort(Seen0, Seen),
    findall(op(user, P, T, N), in(op(user, P, T, N), Ops), Seen).

%!  fits(+Terms, +Print)
%   A theory can join a kept background when it only holds clauses (and
%   style_check/1 directives) for predicates the background does not
%   define.
fits(Terms, print(Preds, _)) :-
    is_list(Terms),
    forall(in(T, Terms), fits_term(T, Preds)).

% A term that can join a kept background whose predicates are Preds.
fits_term(T, _) :-
    var(T),
    !,
    fail.
fits_term((:- style_check(_)), _) :- !.
fits_term((:- _), _) :- !, fail.
fits_term((?- _), _) :- !, fail.
fits_term((_ --> _), _) :- !, fail.
fits_term((H :- _), Preds) :- !, fits_head(H, Preds).
fits_term(H, Preds) :- fits_head(H, Preds).

fits_head(H, Preds) :-
    H \= _:_,
    name_arity(H, Name, Arity),
    \+ expansion_hook(Name),
    \+ memberchk(Name/Arity-_, Preds).

%!  theory_into(+B, +PIs, -Texts)
%   Loads the theory into the kept background B (replacing the one before)
%   and notes its predicates PIs; Texts are the load's messages.
theory_into(B, PIs, Texts) :-
    '$marvok_text'(theory, Text),
    note_source(B, theory),
    source_id(theory, B, Id),
    collect(load_string(B, Id, Text), Caught, Texts0),
    load_texts(Caught, Texts0, Texts),
    replace(theory_pis(B, _), theory_pis(B, PIs)).

%!  theory_predicates(+Terms, -PIs)
%   The predicates the clauses Terms define, sorted.
theory_predicates(Terms, PIs) :-
    findall(Name/Arity, ( in(T, Terms), clause_head(T, H), name_arity(H, Name, Arity) ), PIs0),
    sort(PIs0, PIs).

% A theory that defines the predicates PIs defines every predicate that the
% theory last loaded into the kept background B defined (or it did not
% read, and will not be loaded into B). Loading a theory into B replaces
% the one before, but leaves a predicate it no longer defines as one of
% B's own, without clauses, for good: it would hide a library predicate of
% that name (last/2, say) from the program, which a fresh load lets it
% find.
keeps_theory_predicates(B, PIs) :-
    (   PIs \== unread,
        theory_pis(B, Before)
    ->  sorted_minus(Before, PIs, [])
    ;   true
    ).

% The head of a clause term.
clause_head((:- _), _) :- !, fail.
clause_head((H :- _), H) :- !.
clause_head(H, H).

%!  drop_cached
%   Forgets the kept background.
drop_cached :-
    forall(cached(_, B, _), drop_program(B)).

%!  forget_cached
%   The kept background is no longer known as such: its module stays the
%   bridge's until a given-up worker that may use it has ended (see
%   note_zombies/0).
forget_cached :-
    retractall(cached(_, _, _)).

%!  drop_strays
%   Drops the programs of evaluations that ended early: those of the
%   modules the bridge holds but for the kept background and the last
%   evaluated program.
drop_strays :-
    forall(( owned(M), \+ cached(_, M, _), \+ last_program(M) ), drop_program(M)).

%!  drop_program(+M)
%   The program in M goes, with what is known of it as a kept background.
drop_program(M) :-
    retractall(cached(_, M, _)),
    retractall(theory_pis(M, _)),
    retractall(load_state_of(M, _)),
    discard(M).

