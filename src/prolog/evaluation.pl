% Part of module marvok_bridge (see bridge.pl): evaluations, and the
% background kept from one to the next.

%   Evaluation
%
%   Each evaluation loads its program into a module of its own, asks its
%   goals there, and undoes what it changed elsewhere. A background made
%   of plain clauses is kept loaded in its module, keyed on its bytes, and
%   the theory alone is reloaded into it while reuse cannot change a
%   result; otherwise theory and background are loaded together afresh.

:- dynamic unnative/1, born/2.

evaluate(Key, Limit, Background, TheoryLines) :-
    no_inference_limit,
    replace(job(_, _), job(Background, TheoryLines)),
    undoing(evaluate_(Key, Limit)).

% Asks the rest of the goals of the last evaluation, after one of them was
% aborted at its inference bound.
resume(Limit) :-
    no_inference_limit,
    last_program(M),
    undoing(resume_(M, Limit)).

resume_(M, Limit, _Snap) :-
    '$marvok_phase'(cancellable),
    batch_in(M, Limit),
    flush_streams.

% Runs call(Goal, Snap), Snap being the state outside the program's
% module before it, and then undoes what it changed there (see undo.pl).
undoing(Goal) :-
    snapshot(Snap),
    stash(Snap),
    (   '$marvok_touched'
    ->  true
    ;   nb_setval('$marvok_touched_by', none)
    ),
    start_untouched,
    setup_call_cleanup(true,
                       call(Goal, Snap),
                       restore(Snap)).

% Keeps a copy of the snapshot, for a worker that takes over from this one
% (see take_over/1); copied only when it changed, which is seldom: the
% same kept world and the same cheap parts (the same but for the
% variables of the copies of global variables).
stash(Snap) :-
    Snap = snap(Key, Cheap, _),
    (   Key \== none,
        nb_current('$marvok_stash', s(Key0, Cheap0)),
        Key0 == Key,
        Cheap0 =@= Cheap
    ->  true
    ;   nb_setval('$marvok_stash', s(Key, Cheap)),
        replace(stashed(_), stashed(Snap))
    ).

% Loads the program (kept background or whole) and asks the goals. The
% program before goes first (drop_strays/0), unless it is the kept
% background: what it loaded outside its module (clauses of system's
% hooks, say) goes with it, before the new program loads.
evaluate_(Key, Limit, Snap) :-
    retractall(last_program(_)),
    drop_strays,
    '$marvok_phase'(cancellable),
    theory_terms(Terms),
    program(Key, Snap, Terms, M, Texts),
    flush_streams,
    (   Texts == []
    ->  '$marvok_loaded'(ok, ""),
        batch_in(M, Limit)
    ;   join_lines(Texts, Text),
        '$marvok_loaded'(error, Text)
    ).

% M is the module holding theory and background; Texts the load's messages.
% A theory loaded into a kept background leaves the world alone when it
% loads cleanly and it and the background are closed code (see closed.pl);
% loading a program in any other way touches it.
program(Key, Snap, Terms, M, Texts) :-
    (   is_list(Terms)
    ->  theory_predicates(Terms, PIs)
    ;   PIs = unread
    ),
    (   once(background(Key, Snap, PIs, B, Print)),
        fits(Terms, Print)
    ->  M = B,
        theory_into(B, PIs, Texts),
        check_kept(B, Print, Texts)
    ;   touch(whole_program),
        whole_program(M, Texts)
    ),
    \+ '$marvok_abandoned',
    set_last(M).

% Touches the world unless the theory just loaded into the kept background
% B (with the messages Texts) and B's own predicates Preds are closed code.
check_kept(B, print(Preds, _), Texts) :-
    (   '$marvok_touched'
    ->  true
    ;   Texts \== []
    ->  touch(theory_messages)
    ;   \+ ( theory_pis(B, PIs), closed_predicates(B, PIs) )
    ->  touch(theory_code)
    ;   \+ closed_background(B, Preds)
    ->  touch(background_code)
    ;   true
    ).

% The kept background of these bytes, intact and ready for a theory that
% defines the predicates PIs (unread: a theory that did not read), or a
% new one when its text is plain; fails otherwise. A kept
% background found intact stays so for the epoch (nothing that could change
% it runs in the same epoch).
background(Key, Snap, PIs, B, Print) :-
    cached(Key, B, Print),
    keeps_theory_predicates(B, PIs),
    (   epoch(E),
        intact_in(B, E)
    ->  true
    ;   intact(B, Snap, Print),
        epoch(E),
        assertz(intact_in(B, E))
    ),
    !.
background(Key, Snap, _, B, Print) :-
    touch(new_background),
    drop_cached,
    \+ unplain(Key),
    plain_background(Key, Snap, B, Print).

% Loads the background alone into a new module B and keeps it, when it is plain
% clauses that load without error; fails otherwise. A background of facts
% is loaded without the consult machinery where that makes what a consult
% makes (see load_facts/1), else consulted.
plain_background(Key, Snap, B, Print) :-
    (   native_background(Key, Snap, B, Print)
    ->  true
    ;   consulted_background(Key, Snap, B, Print)
    ).

% Loads a background of facts into a new module B and keeps it, when it can
% be loaded without the consult machinery (load_facts/1); fails otherwise,
% and from then on for these bytes when a fact could not be loaded.
native_background(Key, Snap, B, Print) :-
    \+ unnative(Key),
    '$marvok_facts_only',
    own_expansion_only,
    new_module(B),
    (   load_facts(B),
        disarm([B], [])
    ->  (   \+ '$marvok_abandoned'
        ->  fingerprint(B, Snap, Print),
            assertz(cached(Key, B, Print))
        ;   discard(B),
            fail
        )
    ;   discard(B),
        replace(unnative(_), unnative(Key)),
        fail
    ).

% Consults the background alone into a new module B and keeps it, when it
% is plain clauses that load without error; fails otherwise.
consulted_background(Key, Snap, B, Print) :-
    new_module(B),
    assertz(source_in(B, background)),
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
        discard(B),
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
    findall(R, ( hook(H), nth_clause(H, _, R) ), Hooks),
    findall(F-V, ( module_flag(F), current_prolog_flag(B:F, V) ), MFlags),
    findall(I, import_module(B, I), Imports),
    % No operator of its own: it sees those of user.
    findall(op(user, P, T, N), current_op(P, T, B:N), Seen0),
    sort(Seen0, Seen),
    findall(op(user, P, T, N), in(op(user, P, T, N), Ops), Seen).

% Flags that each module has of its own.
module_flag(unknown).
module_flag(double_quotes).
module_flag(back_quotes).
module_flag(character_escapes).
module_flag(var_prefix).
module_flag(rational_syntax).

% The expansion hooks of every load.
hook(user:term_expansion(_, _)).
hook(user:term_expansion(_, _, _, _)).
hook(user:goal_expansion(_, _)).
hook(user:goal_expansion(_, _, _, _)).
hook(system:term_expansion(_, _)).
hook(system:term_expansion(_, _, _, _)).
hook(system:goal_expansion(_, _)).
hook(system:goal_expansion(_, _, _, _)).
hook(prolog:rename_predicate(_, _)).

% A theory can join a kept background when it only holds clauses (and
% style_check/1 directives) for predicates the background does not define.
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

% The theory's terms, or invalid when the text does not read cleanly or
% ends early with end_of_file (which would hide the background).
theory_terms(Terms) :-
    '$marvok_text'(theory, Text),
    (   catch(read_all(Text, Terms0), _, fail)
    ->  Terms = Terms0
    ;   Terms = invalid
    ).

% The terms of Text; fails on a syntax error or an early end_of_file.
read_all(Text, Terms) :-
    setup_call_cleanup(open_string(Text, S),
                       read_all(S, Text, Terms),
                       close(S)).

read_all(S, Text, Terms) :-
    character_count(S, Start),
    read_term(S, T, [module(user)]),
    (   T == end_of_file
    ->  sub_string(Text, Start, _, 0, Rest),
        string_codes(Rest, Codes),
        layout_only(Codes),
        Terms = []
    ;   Terms = [T|More],
        read_all(S, Text, More)
    ).

% The codes hold nothing but layout and comments.
layout_only([]).
layout_only([C|Cs]) :-
    code_type(C, space),
    !,
    layout_only(Cs).
layout_only([0'%|Cs]) :-
    !,
    (   concat(_, [0'\n|Rest], Cs)
    ->  layout_only(Rest)
    ;   true
    ).
layout_only([0'/, 0'*|Cs]) :-
    concat(_, [0'*, 0'/|Rest], Cs),
    !,
    layout_only(Rest).

% Loads the theory into the kept background B (replacing the one before) and
% notes its predicates PIs.
theory_into(B, PIs, Texts) :-
    '$marvok_text'(theory, Text),
    (   source_in(B, theory)
    ->  true
    ;   assertz(source_in(B, theory))
    ),
    source_id(theory, B, Id),
    collect(load_string(B, Id, Text), Caught, Texts0),
    load_texts(Caught, Texts0, Texts),
    replace(theory_pis(B, _), theory_pis(B, PIs)).

% The predicates the clauses Terms define, sorted.
theory_predicates(Terms, PIs) :-
    findall(Name/Arity, ( in(T, Terms), clause_head(T, H), name_arity(H, Name, Arity) ), PIs0),
    sort(PIs0, PIs).

% A theory that defines the predicates PIs defines every predicate that the
% theory last loaded into the kept background B defined (or it did not
% read, and will not be loaded into B). Loading a theory into B replaces the one
% before, but leaves a predicate it no longer defines as one of B's own,
% without clauses, for good: it would hide a library predicate of that name
% (last/2, say) from the program, which a fresh load lets it find.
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

% The source identity of the part Kind (program, background or theory)
% of the program in module M: each module has its own, so that a module
% that cannot be unloaded yet (see held/1) never stands in another's way.
% The whole program's lies in the folder of its background file, under a
% name no file has, so that the files its load directives name by a
% relative path are looked up there first, as a consult of that file
% looks them up (other relative paths stay relative to the working
% directory).
source_id(program, M, Id) :-
    job(Background, _),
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

% Id is the source identity of the part Kind of the program in module M.
source_part(Id, Kind, M) :-
    atom(Id),
    file_base_name(Id, Name),
    atomic_list_concat([marvok, Kind, M], ':', Name).

% Loads theory and background together into a new module M, from their
% bytes as from a source file (an encoding/1 directive is obeyed).
whole_program(M, Texts) :-
    forall(source_in(Old, program), discard(Old)),
    new_module(M),
    assertz(source_in(M, program)),
    source_id(program, M, Id),
    collect(setup_call_cleanup('$marvok_open'(program, S),
                               load_files(M:Id, [stream(S)]),
                               close(S)),
            Caught, Texts0),
    load_texts(Caught, Texts0, Texts).

% M holds the last evaluated program (for the janus interface); the program
% before goes unless it is the kept background.
set_last(M) :-
    sig_atomic(( findall(Old, retract(last_program(Old)), Olds),
                 assertz(last_program(M)) )),
    forall(( in(Old, Olds), Old \== M, \+ cached(_, Old, _) ), discard(Old)).

% Loads the request's background (Kind kPreload) ahead of the evaluation
% that will need it, when it can be loaded without the consult machinery
% (see native_background/4), and keeps it as an evaluation would, with the
% state it was loaded in; any error is left to the evaluation. The
% background kept before goes, but the module of the last evaluated
% program stays (janus goals run in it) until the next evaluation. May be
% aborted while it loads; what it had loaded then goes.
preload(Key) :-
    no_inference_limit,
    (   cached(Key, _, _)
    ->  true
    ;   snapshot(Snap),
        forall(retract(cached(_, Old, _)),
               (   last_program(Old)
               ->  true
               ;   discard(Old)
               )),
        (   '$marvok_cancelled'
        ->  true
        ;   '$marvok_phase'(cancellable),
            catch(ignore(native_background(Key, Snap, _, _)), E,
                  ( '$marvok_phase'(critical), drop_strays, throw(E) )),
            '$marvok_phase'(critical)
        )
    ).

% Forgets the kept background.
drop_cached :-
    forall(retract(cached(_, B, _)), discard(B)).

% Modules of evaluations that ended early.
drop_strays :-
    forall(( owned(M), \+ cached(_, M, _), \+ last_program(M) ), discard(M)).

% A new module M for a program, reading as user does. The counter moves
% on, and the module is made and owned, each in one step that no signal can
% split (an abort in between used to lose the counter, and every later
% program then waited for it for ever). The generation it was made in is
% noted (born/2; see linked_module/1).
new_module(M) :-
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
                 assertz(owned(M)),
                 predicate_property(owned(_), last_modified_generation(G)),
                 assertz(born(M, G)) )),
    !,
    % The program reads and runs as it would in user.
    forall(( module_flag(F), current_prolog_flag(user:F, V) ),
           catch(set_prolog_flag(M:F, V), _, true)).

% Unloads what was loaded into M, and the files its program loaded, and
% destroys it. A module some of whose predicates were tabled or wrapped
% is emptied but kept: libswipl frees the wrappers twice when it
% destroys such a module; so is one that another module links to (see
% linked_module/1). A module an abandoned worker may still be using is
% left as it is until that worker has ended. The module goes with what
% the bridge knows of it in one step: a signal in between would leave a
% module no one owns, never freed; one that lands earlier leaves it
% owned, and discarded again with the strays.
discard(M) :-
    held(M),
    !.
discard(M) :-
    (   wrapped_module(M)
    ->  catch(abolish_module_tables(M), _, true),
        Destroy = false
    ;   linked_module(M)
    ->  Destroy = false
    ;   Destroy = true
    ),
    forall(loaded_file(M, File), unload_loaded(File)),
    forall(( source_in(M, Kind),
             system:'$load_context_module'(Id, M, _),
             source_part(Id, Kind, M) ),
           catch('$unload_file'(Id), _, true)),
    retractall(system:'$load_context_module'(_, M, _)),
    sig_atomic(( (   Destroy == true
                 ->  '$destroy_module'(M)
                 ;   true
                 ),
                 retractall(source_in(M, _)),
                 retractall(owned(M)),
                 retractall(cached(_, M, _)),
                 retractall(last_program(M)),
                 retractall(theory_pis(M, _)),
                 retractall(load_state_of(M, _)),
                 retractall(zombie(M)),
                 retractall(born(M, _)) )),
    % Prolog frees a destroyed module's clauses at a clause garbage
    % collection once the generation has moved on since (the retracts
    % above move it): now, rather than at some later load.
    (   Destroy == true
    ->  garbage_collect_clauses
    ;   true
    ).

% M may be in use by an abandoned worker that still runs.
held(M) :-
    zombie(M),
    abandoned_running.

% Some predicate of M itself is tabled, or wrapped (tabling wraps too); the
% wrappers and '$tabled'/2 M sees in system (halt/1's, and the tables of
% Prolog's own undefined/0 and the like) are not its own.
wrapped_module(M) :-
    current_predicate(M:Name/Arity),
    sub_atom(Name, 0, _, _, '$wrap$'),
    functor(H, Name, Arity),
    predicate_property(M:H, implementation_module(M)),
    !.
wrapped_module(M) :-
    current_predicate(M:'$tabled'/2),
    predicate_property(M:'$tabled'(_, _), implementation_module(M)).

% Another module links to M: inherits from it, imports one of its
% predicates, or has a clause that calls into it (a clause asserted into
% user by a janus goal run in M, say). libswipl leaves such a link
% dangling when it destroys M, and a call through it ends the process.
% The modules of the user class but the bridge are looked at (user, module
% files, modules a program made), and of their clauses only those of
% predicates changed since M was made (born/2); system and library
% modules only for what they inherit (9.0.4's import_module/2 fails when
% both its arguments are given: the second is compared).
linked_module(M) :-
    (   born(M, Born)
    ->  true
    ;   Born = 0
    ),
    current_module(O),
    O \== M,
    (   import_module(O, I),
        I == M
    ->  true
    ;   O \== marvok_bridge,
        module_property(O, class(user)),
        links_to(O, M, Born)
    ),
    !.

% A predicate of O is imported from M, or a clause of O changed since the
% generation Born calls into M.
links_to(O, M, _) :-
    current_predicate(O:Name/Arity),
    functor(H, Name, Arity),
    predicate_property(O:H, imported_from(M)),
    !.
links_to(O, M, Born) :-
    module_property(O, last_modified_generation(G)),
    G > Born,
    own_predicate(O, _, H),
    predicate_property(O:H, last_modified_generation(GH)),
    GH > Born,
    predicate_property(O:H, number_of_rules(Rules)),
    Rules > 0,
    clauses_of(O:H, Clauses),
    in(_-(_ :- Body), Clauses),
    qualified_in(M, Body),
    !.

% The term T holds a term M:_ (a goal run in M, in a decompiled body).
qualified_in(M, T) :-
    compound(T),
    (   T = M0:_,
        M0 == M
    ->  true
    ;   compound_name_arity(T, _, Arity),
        between(1, Arity, I),
        arg(I, T, A),
        qualified_in(M, A)
    ->  true
    ).

% A file that the program of M loaded (with consult/1, ensure_loaded/1,
% use_module/1,2, ...), but for SWI-Prolog's own libraries: the next
% program that loads it reads it afresh, as a new process would. Found
% from M's load contexts, not by a walk over every source file Prolog
% knows (which programs left behind can make thousands).
loaded_file(M, File) :-
    current_prolog_flag(home, Home),
    system:'$load_context_module'(File, M, _),
    source_file_property(File, load_context(M, _, _)),
    \+ source_part(File, _, M),
    \+ sub_atom(File, 0, _, _, Home).

% Unloads a file a program loaded, as unload_file/1 does.
unload_loaded(File) :-
    catch('$unload_file'(File), _, true),
    retractall(system:'$resolved_source_path'(_, File)),
    retractall(system:'$load_context_module'(File, _, _)).
