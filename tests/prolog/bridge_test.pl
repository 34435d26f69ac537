% The bridge's Prolog (module marvok_bridge) on its own, with its foreign
% predicates stubbed: an evaluation runs as the worker would run it.
%
%     swipl -q tests/prolog/bridge_test.pl -- build/<dir>/generated/prolog/marvok_bridge.pl
%
% (ctest runs it as prolog_bridge_plunit.)

:- use_module(library(plunit)).
:- use_module(library(lists)).

:- initialization(main, main).

main :-
    current_prolog_flag(argv, [File]),
    load_files(File, [silent(true)]),
    % The bridge refuses halt/0,1 (the host's process must not end): let
    % this test process end, with its status.
    marvok_bridge:allow_halt,
    stub_foreign,
    % This process runs no other Prolog code meanwhile: the bridge may keep
    % what it knows of Prolog's state, as in a Prolog it started itself.
    marvok_bridge:note_start,
    (   run_tests
    ->  halt(0)
    ;   halt(1)
    ).

% The request the stubs serve: its texts, goals and answers (kept out of
% user, whose dynamic predicates an evaluation sets back).
:- dynamic test_state:request/2, test_state:answer/1, test_state:facts_only/0,
           test_state:touched/1, test_state:churned/0, test_state:regressed/0,
           test_state:many/1, test_state:read_clauses/1, test_state:stopped/1.

stub_foreign :-
    forall(stub(Clause), assertz(Clause)).

stub((marvok_bridge:'$marvok_text'(W, T) :- test_state:request_text(W, T))).
stub((marvok_bridge:'$marvok_open'(W, S) :- test_state:request_text(W, T), open_string(T, S))).
stub((marvok_bridge:'$marvok_next'(text, G) :-
          retract(test_state:request(goals, [G|Gs])), assertz(test_state:request(goals, Gs)))).
stub((marvok_bridge:'$marvok_put'(R) :- assertz(test_state:answer(R)))).
stub((marvok_bridge:'$marvok_fail'(R) :- assertz(test_state:answer(error(R))))).
stub((marvok_bridge:'$marvok_loaded'(T, X) :- assertz(test_state:answer(loaded(T, X))))).
stub((marvok_bridge:'$marvok_cwd'(D) :- working_directory(D, D))).
stub(marvok_bridge:'$marvok_phase'(_)).
stub(marvok_bridge:'$marvok_fast'(_)).
stub(marvok_bridge:'$marvok_refuse'(_)).
stub((marvok_bridge:'$marvok_refused'(_) :- fail)).
stub((marvok_bridge:'$marvok_bridge_thread' :- fail)).
stub(marvok_bridge:'$marvok_undo_lock').
stub(marvok_bridge:'$marvok_undo_unlock').
stub((marvok_bridge:'$marvok_facts_only' :- test_state:facts_only)).
% Facts are read with Prolog's reader here (the C++ side builds flat ones).
stub((marvok_bridge:'$marvok_flat_facts' :- fail)).
stub((marvok_bridge:'$marvok_assert_facts'(_) :- fail)).
stub((marvok_bridge:'$marvok_cancelled' :- fail)).
stub((marvok_bridge:'$marvok_abandoned' :- fail)).
stub(marvok_bridge:'$marvok_undo_due'(_)).
stub(marvok_bridge:'$marvok_undo_done').
stub(marvok_bridge:'$marvok_worker_idle').
stub(marvok_bridge:'$marvok_trim').
stub(marvok_bridge:'$marvok_collecting'(_)).
stub((marvok_bridge:'$marvok_abort_wanted'(_) :- fail)).
stub((marvok_bridge:'$marvok_watch'(_) :- fail)).
stub(marvok_bridge:'$marvok_bounded'(_)).
stub((marvok_bridge:'$marvok_touch'(R) :-
          ( test_state:touched(_) -> true ; assertz(test_state:touched(R)) ))).
stub((marvok_bridge:'$marvok_touched' :- test_state:touched(_))).
stub((marvok_bridge:'$marvok_touched_by'(R) :- test_state:touched(R))).
stub((marvok_bridge:'$marvok_request'(W, V) :- test_state:request(W, V))).
stub((marvok_bridge:'$marvok_recheck' :- true)).
stub((marvok_bridge:'$marvok_unrestored'(T) :- assertz(test_state:answer(unrestored(T))))).
stub((marvok_bridge:'$marvok_environment'(What) :- What == restore)).

test_state:request_text(program, T) :-
    !,
    test_state:request(theory, A),
    test_state:request(background, B),
    string_concat(A, B, T).
test_state:request_text(W, T) :-
    test_state:request(W, T).

% Evaluates theory text Theory (its clauses, one per line) against
% Background, asking Goals: the answers in order.
evaluate(Theory, Background, Goals, Answers) :-
    retractall(test_state:request(_, _)),
    retractall(test_state:answer(_)),
    retractall(test_state:touched(_)),
    string_concat("\n:- style_check(-singleton).\n:- style_check(-(discontiguous)).\n",
                  Theory, T),
    assertz(test_state:request(theory, T)),
    assertz(test_state:request(background, Background)),
    assertz(test_state:request(goals, Goals)),
    variant_sha1(Background, Key),
    split_string(T, "\n", "", Lines),
    length(Lines, N0),
    N is N0 - 1,
    assertz(test_state:request(background_name, 'BK.pl')),
    assertz(test_state:request(theory_lines, N)),
    marvok_bridge:evaluate(Key, 1000000),
    findall(A, test_state:answer(A), Answers).

kept :-
    marvok_bridge:cached(_, _, _).

:- begin_tests(places).

% Runs Goal with the request's background named Name, its theory of
% Lines lines.
with_program(Name, Lines, Goal) :-
    setup_call_cleanup(
        ( retractall(test_state:request(_, _)),
          assertz(test_state:request(background_name, Name)),
          assertz(test_state:request(theory_lines, Lines)) ),
        Goal,
        retractall(test_state:request(_, _))).

test(source_ids_map_to_the_users_lines, Places == [theory-2, 'BK.pl'-7, theory-1, 'BK.pl'-2]) :-
    with_program('BK.pl', 5,
                 findall(Name-Line1,
                         ( member(Kind-Line, [theory-5, background-7, program-4, program-7]),
                           marvok_bridge:source_id(Kind, marvok_program_9, Id),
                           marvok_bridge:place(Id, Line, Name, Line1) ),
                         Places)).

% Load directives of the program look for relative files where its
% background file lies, as a consult of that file would.
test(a_program_lies_beside_its_background, Dir-Place == Expected-('data/BK.pl'-2)) :-
    with_program('data/BK.pl', 5,
                 ( marvok_bridge:source_id(program, marvok_program_9, Id),
                   marvok_bridge:place(Id, 7, Name, Line) )),
    file_directory_name(Id, Dir),
    Place = Name-Line,
    working_directory(Cwd, Cwd),
    atom_concat(Cwd, data, Expected).

test(other_files_are_no_program_places, fail) :-
    marvok_bridge:place('/tmp/x.pl', 3, _, _).

:- end_tests(places).

:- begin_tests(theory_reading).

test(terms_of_a_clean_text, Terms == [t(a), (u :- v)]) :-
    setup_call_cleanup(assertz(test_state:request(theory, "t(a).\nu :- v. % done\n")),
                       marvok_bridge:theory_terms(Terms),
                       retractall(test_state:request(theory, _))).

test(an_early_end_of_file_hides_the_background, Terms == invalid) :-
    setup_call_cleanup(assertz(test_state:request(theory, "t(a).\nend_of_file.\nu.\n")),
                       marvok_bridge:theory_terms(Terms),
                       retractall(test_state:request(theory, _))).

test(a_syntax_error, Terms == invalid) :-
    setup_call_cleanup(assertz(test_state:request(theory, "t(a.\n")),
                       marvok_bridge:theory_terms(Terms),
                       retractall(test_state:request(theory, _))).

:- end_tests(theory_reading).

:- begin_tests(reuse_conditions).

% A theory joins a kept background with predicates Preds only when it is
% clauses (and style_check/1 directives) for other predicates.
test(fits, Fits == [true, true, false, false, false, false, false, false]) :-
    Preds = [p/1-2],
    findall(F,
            ( member(Terms, [ [t(a), (t(X) :- p(X))],
                              [(:- style_check(-singleton)), t(a)],
                              [p(c)],
                              [(:- dynamic(q/1))],
                              [(t --> [a])],
                              [m:t(a)],
                              [term_expansion(a, b)],
                              invalid ]),
              ( marvok_bridge:fits(Terms, print(Preds, _)) -> F = true ; F = false ) ),
            Fits).

test(screen_stops_what_is_not_plain_clauses, Stopped == [d, q, h, m, e, g]) :-
    findall(Name,
            ( member(Name-T, [ d-(:- dynamic(x/1)), q-(?- true), h-(m:p(a) :- true),
                               m-(m:p(a)), e-term_expansion(a, b),
                               g-(goal_expansion(a, b) :- true), p-p(a), r-(p(X) :- q(X)) ]),
              catch(( marvok_bridge:screen(T) -> true ; true ), not_plain, true),
              \+ catch(( marvok_bridge:screen(T) -> true ; true ), not_plain, fail) ),
            Stopped).

test(a_plain_background_is_kept, [true(Answers-Kept == [loaded(ok, ""), true, false]-true)]) :-
    evaluate("t(A):-p(A).\n", "p(a).\np(b).\n", ["t(a).", "t(c)."], Answers),
    ( kept -> Kept = true ; Kept = false ).

test(a_background_with_a_directive_is_not_kept, [true(Answers-Kept == [loaded(ok, ""), true]-false)]) :-
    evaluate("t(A):-p(A).\n", ":- true.\np(a).\n", ["t(a)."], Answers),
    ( kept -> Kept = true ; Kept = false ).

test(a_background_changed_by_a_goal_is_not_reused, Second == [loaded(ok, ""), false]) :-
    evaluate("t(A):-p(A).\n", "p(a).\n", ["retract(p(a))."], _),
    evaluate("u(A):-p(A).\n", "p(a).\n", ["catch(extra, _, fail)."], Second).

:- end_tests(reuse_conditions).

:- begin_tests(facts).

% Runs Goal with the request's background Text taken for facts only.
with_facts(Text, Goal) :-
    setup_call_cleanup(
        ( retractall(test_state:request(background, _)),
          assertz(test_state:request(background, Text)),
          assertz(test_state:facts_only) ),
        Goal,
        ( retractall(test_state:facts_only),
          retractall(test_state:request(background, _)) )).

% The clauses and properties (but the source's) of the predicates of M.
loaded(M, Loaded) :-
    findall(PI-Props-Clauses,
            ( current_predicate(M:Name/Arity),
              PI = Name/Arity,
              functor(H, Name, Arity),
              findall(P, ( predicate_property(M:H, P), \+ varying_property(P) ), Props0),
              msort(Props0, Props),
              findall(H-B, clause(M:H, B), Clauses) ),
            Loaded0),
    msort(Loaded0, Loaded).

varying_property(file(_)).
varying_property(line_count(_)).
varying_property(last_modified_generation(_)).
varying_property(size(_)).

test(facts_load_as_a_consult_loads_them, Native =@= Consulted) :-
    Text = "p(a).\nq(b, -1).\n% a comment\np(c).\nq(X, X).\nr(1 - 2).\nend_of_file.\np(d).\n",
    with_facts(Text, ( marvok_bridge:new_module(N), marvok_bridge:load_facts(N) )),
    loaded(N, Native),
    marvok_bridge:new_module(C),
    setup_call_cleanup(style_check(-discontiguous),
                       marvok_bridge:load_string(C, marvok_test_consulted, Text),
                       style_check(+discontiguous)),
    loaded(C, Consulted),
    marvok_bridge:discard(N),
    marvok_bridge:discard(C).

test(a_fact_that_cannot_be_added_fails_the_load, fail) :-
    with_facts("p(a).\natom(x).\n",
               ( marvok_bridge:new_module(M),
                 call_cleanup(marvok_bridge:load_facts(M), marvok_bridge:discard(M)) )).

% Runs Goal with the expansion hooks that SWI-Prolog's boot files did not
% define (library(plunit)'s, here) set aside, as in the bridge's own Prolog.
system_expansion_only(Goal) :-
    predicate_property(system:'$load_file'(_, _, _, _), file(Init)),
    file_directory_name(Init, Boot),
    findall(c(M, H, Body, R),
            ( marvok_bridge:fact_hook(M:H),
              clause(M:H, Body, R),
              \+ ( clause_property(R, file(F)), file_directory_name(F, Boot) ) ),
            Others),
    setup_call_cleanup(forall(member(c(_, _, _, R), Others), erase(R)),
                       Goal,
                       forall(member(c(M, H, Body, _), Others), assertz(M:(H :- Body)))).

test(an_expansion_hook_of_the_user_is_not_own, fail) :-
    system_expansion_only(
        setup_call_cleanup(assertz(user:term_expansion(q(X), r(X))),
                           marvok_bridge:own_expansion_only,
                           retractall(user:term_expansion(_, _)))).

test(the_systems_own_expansion) :-
    system_expansion_only(marvok_bridge:own_expansion_only).

% A background loaded ahead is kept, and the next evaluation of it uses it;
% the module of the last evaluated program stays for janus goals until
% then.
test(loading_ahead_keeps_the_last_program,
     [true(Before-After == [last, kept_b1]-[last_b1, b1_not_kept, kept_b2, b1_gone])]) :-
    with_facts("p(a).\n", evaluate("t(A):-p(A).\n", "p(a).\n", ["t(a)."], _)),
    marvok_bridge:last_program(B1),
    findall(F, ( marvok_bridge:last_program(B1), F = last
               ; marvok_bridge:cached(_, B1, _), F = kept_b1 ), Before),
    variant_sha1("q(b).\n", Key2),
    system_expansion_only(with_facts("q(b).\n", marvok_bridge:preload(Key2))),
    marvok_bridge:cached(Key2, B2, _),
    findall(F, ( marvok_bridge:last_program(B1), F = last_b1
               ; \+ marvok_bridge:cached(_, B1, _), marvok_bridge:owned(B1), F = b1_not_kept
               ; B2 \== B1, F = kept_b2 ), After0),
    system_expansion_only(
        with_facts("q(b).\n", evaluate("u(A):-q(A).\n", "q(b).\n", ["u(b)."],
                                        [loaded(ok, ""), true]))),
    (   marvok_bridge:last_program(B2), \+ marvok_bridge:owned(B1)
    ->  append(After0, [b1_gone], After)
    ;   After = After0
    ).

:- end_tests(facts).

:- begin_tests(undoing).

test(operators_flags_and_imports_are_set_back, After == [false, true, true]) :-
    evaluate("t(A):-p(A).\n",
             ":- op(700, xfx, ===>).\n:- set_prolog_flag(user:unknown, fail).\np(a).\n",
             ["t(a)."], [loaded(ok, ""), true]),
    evaluate("t(A):-p(A).\n", ":- delete_import_module(user, system).\np(a).\n", ["t(a)."],
             [loaded(ok, ""), true]),
    findall(T,
            ( member(G, [ current_op(_, _, ===>),
                          current_prolog_flag(user:unknown, error),
                          import_module(user, system) ]),
              ( call(G) -> T = true ; T = false ) ),
            After).

test(tables_are_abolished, fail) :-
    evaluate("t(A):-path(a,A).\n",
             ":- table path/2.\npath(X,Y) :- e(X,Y).\npath(X,Y) :- path(X,Z), e(Z,Y).\ne(a,b).\ne(b,c).\n",
             ["t(c)."], [loaded(ok, ""), true]),
    current_table(_:_, _).

% Clauses of a dynamic predicate of user and records that the caller made
% (a new epoch: as after a janus request) come back in their order after
% an evaluation retracted, erased and added some.
test(clauses_and_records_are_set_back_in_order,
     After == [1, 2, 3, 4, 5]-[a, b, c]) :-
    setup_call_cleanup(
        ( forall(between(1, 5, I), assertz(user:probe(I))),
          forall(member(X, [a, b, c]), recordz(probe, X)),
          marvok_bridge:new_epoch ),
        ( evaluate("t(A):-p(A).\n", "p(a).\n",
                   ["retract(user:probe(2)), asserta(user:probe(0)), assertz(user:probe(6)), \c
                     recorded(probe, b, R), erase(R), recorda(probe, z), recordz(probe, y)."],
                   [loaded(ok, ""), true]),
          findall(I, user:probe(I), Clauses),
          findall(X, recorded(probe, X), Records),
          After = Clauses-Records ),
        ( abolish(user:probe/1),
          forall(recorded(probe, _, R), erase(R)),
          marvok_bridge:new_epoch )).

% The stash is copied only when the state changed: the same kept world and
% cheap parts (global variables compared as variants) keep the copy there.
test(stash_is_copied_only_when_the_state_changed, Copied == [false, true, true]) :-
    nb_setval(probe, f(_)),
    findall(C,
            ( member(Change, [true, nb_setval(probe, g(_)), marvok_bridge:new_epoch]),
              marvok_bridge:snapshot(S0),
              marvok_bridge:stash(S0),
              clause(marvok_bridge:stashed(_), true, R0),
              call(Change),
              marvok_bridge:snapshot(S),
              marvok_bridge:stash(S),
              clause(marvok_bridge:stashed(_), true, R),
              ( R == R0 -> C = false ; C = true ) ),
            Copied),
    nb_delete(probe).

% An undo that the worker runs again (its cleanup could not run to its
% end) sets back what the evaluation changed, this thread's global
% variables too: they are in the snapshot the worker keeps for itself, not
% in the copy kept for a worker that takes over.
test(an_undo_run_again_sets_back_the_globals_too, Value == 1) :-
    nb_setval(probe, 1),
    marvok_bridge:snapshot(S),
    marvok_bridge:stash(S),
    nb_setval(probe, 2),
    current_prolog_flag(stack_limit, Limit),
    marvok_bridge:finish_undo(Limit),
    nb_getval(probe, Value),
    nb_delete(probe).

% A global variable the evaluation made, which the undo takes away, is no
% delete of a program's: noted as one, it had the next evaluation read and
% set back every global variable, though none changed.
test(a_global_the_undo_takes_away_is_no_programs_delete, fail) :-
    evaluate("t(A):-p(A).\n", "p(a).\n", ["nb_setval(probe_made, 1)."],
             [loaded(ok, ""), true]),
    marvok_bridge:deleted_global(_).

% The world is read again in a new epoch, not before.
test(the_world_is_read_again_in_a_new_epoch, Seen == [false, true]) :-
    setup_call_cleanup(
        ( marvok_bridge:snapshot(_),
          set_prolog_flag(occurs_check, true) ),
        findall(S,
                ( member(Change, [true, marvok_bridge:new_epoch]),
                  call(Change),
                  marvok_bridge:snapshot(Snap),
                  marvok_bridge:snap_value(Snap, flags, Flags),
                  ( memberchk(occurs_check-true, Flags) -> S = true ; S = false ) ),
                Seen),
        ( set_prolog_flag(occurs_check, false),
          marvok_bridge:new_epoch )).

% Each part of the state, read twice with nothing in between, is
% unchanged, and counts as set back to itself: an evaluation that changes
% nothing sets nothing back.
test(a_part_read_again_is_unchanged, Changed == []) :-
    findall(Name,
            ( marvok_bridge:part(Name, _, Own),
              marvok_bridge:part_read(Name, Value),
              \+ ( marvok_bridge:restore_part(Name, Value, _, none),
                   marvok_bridge:restored(Name, Own, Value, Value) ) ),
            Changed).

:- end_tests(undoing).

:- begin_tests(flags).

% Runs Goal in a thread of its own under the flags iso and
% protect_static_code (which a thread can never turn off): true when Goal
% succeeded there.
protected(Goal) :-
    thread_create(( set_prolog_flag(iso, true),
                    set_prolog_flag(protect_static_code, true),
                    Goal ),
                  T, []),
    thread_join(T, Status),
    Status == true.

% A static predicate's clauses read under those flags are those clause/3
% reads without them.
test(static_clauses_read_whatever_the_flags, Flagged =@= Plain) :-
    marvok_bridge:new_module(M),
    marvok_bridge:load_string(M, marvok_test_static,
                              "p(a).\np(X) :- q(X), lists:append([], [], _), \\+ r.\nq(1).\n"),
    findall(R-(p(X) :- B), clause(M:p(X), B, R), Plain),
    protected(( marvok_bridge:clauses_of(M:p(_), Clauses),
                assertz(test_state:read_clauses(Clauses)) )),
    retract(test_state:read_clauses(Flagged)),
    marvok_bridge:discard(M).

% A load under those flags that defines a predicate Prolog cannot run
% raises, and the predicate is gone.
test(a_trap_is_refused_whatever_the_flags, Defined == false) :-
    marvok_bridge:new_module(M),
    protected(catch(marvok_bridge:load_string(M, marvok_test_trap, "q(1r3).\nq(b).\n"),
                    error(marvok_unrunnable([_]), _),
                    true)),
    (   current_predicate(M:q/1)
    ->  Defined = true
    ;   Defined = false
    ),
    marvok_bridge:discard(M).

% The two-clause static predicates refused when loaded are those 9.0.4
% fails an assertion on, ending the process, when they are called (each
% shape was called in a process of its own): a rational unified first in
% the first clause, or in the second after a first argument Prolog
% indexes on.
test(rational_traps_refused, Refused == [true, true, true, true, true, false, false, false,
                                          false, false]) :-
    findall(R,
            ( member(Text, [ "p(1r3, x).\np(a, x).\n", "p(a, x).\np(1r3, x).\n",
                             "p(X, x) :- X = 1r3.\np(a, x).\n", "p(f(y), x).\np(1r3, x).\n",
                             "p([], x).\np(X, x) :- X = 1r3.\n", "p(_, x).\np(1r3, x).\n",
                             "p(3.5, x).\np(1r3, x).\n", "p(\"s\", x).\np(1r3, x).\n",
                             "p(100000000000000000000, x).\np(1r3, x).\n",
                             "p(a, 1r3).\np(b, 1r3).\n" ]),
              marvok_bridge:new_module(M),
              catch(( marvok_bridge:load_string(M, marvok_test_shape, Text), R = false ),
                    error(marvok_unrunnable(_), _),
                    R = true),
              marvok_bridge:discard(M) ),
            Refused).

:- end_tests(flags).

:- begin_tests(signals).

% Makes programs' modules and new epochs until test_state:churned is
% asserted; a stop signal (stop_signal/0) throws out of the body wherever
% it lands, as an abort does (where the bridge's own code catches every
% exception, it is caught there).
churn :-
    repeat,
    catch(churn_body, stop, true),
    test_state:churned,
    !.

churn_body :-
    nb_setval(in_body, true),
    marvok_bridge:made_module(M),
    nb_setval(in_body, false),
    counted(M),
    nb_setval(in_body, true),
    marvok_bridge:new_epoch,
    marvok_bridge:discard(M),
    nb_setval(in_body, false).

% Notes when the number of module M is not above those made before it.
counted(M) :-
    atom_concat(marvok_program_, A, M),
    atom_number(A, N),
    (   nb_current(last_made, Last),
        N =< Last
    ->  assertz(test_state:regressed)
    ;   true
    ),
    nb_setval(last_made, N).

stop_signal :-
    (   nb_current(in_body, true)
    ->  nb_setval(in_body, false),
        throw(stop)
    ;   true
    ).

% Thread T ends within Seconds; else it is aborted, and this fails.
ended_within(T, Seconds) :-
    (   Seconds > 0,
        thread_property(T, status(running))
    ->  sleep(0.01),
        Left is Seconds - 0.01,
        ended_within(T, Left)
    ;   thread_property(T, status(running))
    ->  thread_signal(T, abort),
        fail
    ;   true
    ).

% Signals that stop the bridge's code at any instruction never lose the
% numbers it counts with (a lost counter/1 used to make every later
% program wait for it for ever, or made it count again from 1) nor a
% module it made (every one is owned, or emptied and free once the
% collector is done).
test(signals_never_lose_a_count, Counts-Regressed-Lost == [1, 1]-false-[]) :-
    marvok_bridge:counter(Made0),
    thread_create(churn, T, []),
    forall(between(1, 20000, I),
           ( catch(thread_signal(T, stop_signal), _, true),
             ( I mod 50 =:= 0 -> sleep(0.001) ; true ) )),
    assertz(test_state:churned),
    ended_within(T, 10),
    thread_join(T, _),
    aggregate_all(count, marvok_bridge:counter(_), C1),
    aggregate_all(count, marvok_bridge:epoch(_), C2),
    Counts = [C1, C2],
    ( test_state:regressed -> Regressed = true ; Regressed = false ),
    marvok_bridge:collector_idle,
    marvok_bridge:counter(Made),
    findall(M, ( between(Made0, Made, K),
                 atom_concat(marvok_program_, K, M),
                 current_module(M),
                 \+ marvok_bridge:owned(M),
                 \+ marvok_bridge:free_module(M, _) ),
            Lost).

% Registers Closure on Channel while Goal runs, in a thread of its own (a
% thread of this process may signal itself: the bridge refuses signals to
% the thread that loaded it, its control thread here).
listening(Channel, Closure, Goal) :-
    setup_call_cleanup(prolog_listen(Channel, Closure),
                       ( thread_create(Goal, T, []), thread_join(T, true) ),
                       prolog_unlisten(Channel, Closure)).

% A listener that has its own thread throw stop at the first retraction
% it hears of: the signal lands in the middle of the update that retracts.
stop_at_retract(retract, _) :-
    !,
    (   nb_current(stop_sent, true)
    ->  true
    ;   nb_setval(stop_sent, true),
        thread_self(T),
        thread_signal(T, throw(stop))
    ).
stop_at_retract(_, _).

% A fact the bridge replaces is replaced in one step: a signal that lands
% between the retraction of the old facts and the addition of the new one
% leaves the new one alone (it used to leave none).
test(a_replaced_fact_is_never_lost, Left-Stopped == [new]-[true]) :-
    forall(between(1, 3, I), assertz(test_state:many(I))),
    listening(test_state:many/1, stop_at_retract,
              catch(( marvok_bridge:replace(test_state:many(_), test_state:many(new)),
                      assertz(test_state:stopped(false)) ),
                    stop, assertz(test_state:stopped(true)))),
    findall(X, test_state:many(X), Left),
    findall(S, retract(test_state:stopped(S)), Stopped),
    retractall(test_state:many(_)).

% The counter of program modules moves on in one step: a signal that lands
% between the retraction of the old count and the addition of the new one
% leaves one count (it used to leave none, and every later program waited
% for one for ever).
test(the_counter_moves_in_one_step, Counts-Stopped == 1-[true]) :-
    listening(marvok_bridge:counter/1, stop_at_retract,
              catch(( marvok_bridge:made_module(M),
                      marvok_bridge:discard(M),
                      assertz(test_state:stopped(false)) ),
                    stop, assertz(test_state:stopped(true)))),
    aggregate_all(count, marvok_bridge:counter(_), Counts),
    findall(S, retract(test_state:stopped(S)), Stopped).

:- end_tests(signals).
