// The Prolog half of the bridge (see prolog.cc): the module marvok_bridge,
// loaded from this text when Prolog starts. Its entry points are called by
// the C++ half, and it calls back through the foreign predicates
// '$marvok_*'/N that prolog.cc defines.
#pragma once

namespace marvok::prolog {

// Loads run under collect/3, whose thread-local loading flag lets user:message_hook/3 turn error
// messages into texts and drop warnings. An evaluation goes through undoing/1: it snapshots flags,
// operators, global variables, dynamic clauses of user, records, counters, threads, streams,
// imports and the working directory. It then loads and asks the goals in a fresh marvok_program_N
// module, and restores the snapshot afterwards unless the worker was abandoned. A background that
// screen/1 accepts as plain clauses is kept in its module under its key and reused while intact/3
// and fits/2 hold; otherwise theory and background load together as one program.
inline constexpr const char* kBridge = R"PL(
:- module(marvok_bridge, []).

% The Prolog half of the bridge. The C++ half runs every request on one
% Prolog thread (serve/0) and meets this module through the foreign
% predicates '$marvok_*'. Entry points never raise for errors in the
% user's program or goals: those come back as text.

% The bridge finds the built-ins in system itself, so that a program that
% cuts user off from system (delete_import_module/2) cannot break it.
:- set_module(base(system)).

:- set_prolog_flag(generate_debug_info, false).

% Collect garbage on the thread that needs it: no helper thread.
:- set_prolog_flag(gc_thread, false).

:- dynamic worker/1, abandoned_worker/1, zombie/1, stashed/2, stopping/2, user_clauses/4, counter/1, owned/1,
           source_in/2, cached/3, generation/2, theory_pis/2, unplain/1,
           last_program/1, job/2.
:- thread_local loading/0, load_error/1, reading_afresh/1.

% The number of the last module made for a program.
counter(0).

% Lists, without loading library(lists) at start.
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

% The elements of the sorted list Xs that are not in the sorted list Ys.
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

%   The worker thread and its interruption

% Starts a worker: a Prolog thread with a C stack of CStack bytes. The
% worker before, if any, was abandoned (see take_over/1).
start_worker(CStack) :-
    forall(retract(worker(W)), assertz(abandoned_worker(W))),
    thread_create(marvok_bridge:serve, Id, [c_stack(CStack), detached(true)]),
    assertz(worker(Id)).

% A worker of the bridge, serving or abandoned: never stopped as a
% thread of an evaluation.
bridge_thread(T) :-
    (   worker(T)
    ;   abandoned_worker(T)
    ),
    !.

% An abandoned worker is still running its request.
abandoned_running :-
    abandoned_worker(W),
    (   catch(thread_property(W, status(running)), _, fail)
    ->  true
    ;   retract(abandoned_worker(W)),
        fail
    ),
    !.

% Run by a new worker before it serves: the abandoned worker's modules
% are left alone until it has ended (see held/1), and when it was
% evaluating, what its evaluation changed outside its module is undone
% from the snapshot it started from (but its streams, which it may still
% be using).
take_over(Evaluation) :-
    no_inference_limit,
    forall(( owned(M), \+ zombie(M) ), assertz(zombie(M))),
    retractall(cached(_, _, _)),
    retractall(last_program(_)),
    (   Evaluation == true,
        stashed(Snap, Dir)
    ->  restore_parts(Snap, Dir, [streams])
    ;   true
    ).

% The worker's body: the C++ loop that serves the requests.
serve :-
    '$marvok_serve'.

% Asks the worker to abort request Job once it may (see interrupt/1).
signal_worker(Job) :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:interrupt(Job)), _, true).

% Has the worker check the goal it asks (see watch/0).
watch_worker :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:watch), _, true).

% Runs in the worker, between two of its inferences: a program that
% catches every exception (catch(G, _, true) inside repeat, say) also
% catches the exception of a goal's inference bound and runs on without
% one; such a goal is aborted, which no program can stop, and answered as
% stopped by its bound.
watch :-
    statistics(inferences, Count),
    (   '$marvok_watch'(Count)
    ->  abort
    ;   true
    ).

% Runs in the worker, between two of its inferences.
interrupt(Job) :-
    (   '$marvok_abort_wanted'(Job)
    ->  abort
    ;   true
    ).

%   Messages

% While a load runs on this thread, error messages are collected rather
% than printed and warnings are dropped.
:- multifile user:message_hook/3.
:- dynamic user:message_hook/3.

user:message_hook(Term, Kind, Lines) :-
    marvok_bridge:loading,
    marvok_bridge:load_message(Kind, Term, Lines).
user:message_hook(abnormal_thread_completion(_, exception('$aborted')), warning, _) :-
    thread_self(T),
    marvok_bridge:stopping(T, _).

load_message(error, Term0, Lines) :-
    !,
    public_term(Term0, Term),
    (   message_text(Term0, Text0)
    ->  true
    ;   lines_text(Lines, Text0)
    ),
    (   Term \= error(_, file(_, _, _, _)),
        source_location(File, Line)
    ->  (   place(File, Line, Name, Line1)
        ->  true
        ;   Name = File, Line1 = Line
        ),
        format(string(Text), "~w:~w: ~w", [Name, Line1, Text0])
    ;   Text = Text0
    ),
    assertz(load_error(Text)).
load_message(warning, _, _).

% Where a line of the program comes from, as the user knows it: the
% background file by its name, the theory as "theory" from its first
% clause on (the program starts with three header lines).
place(Id, Line, Name, Line1) :-
    atom(Id),
    atomic_list_concat([marvok, Kind, _], ':', Id),
    place_(Kind, Line, Name, Line1).

place_(theory, Line, theory, Line1) :-
    Line1 is Line - 3.
place_(background, Line, Name, Line) :-
    job(Name, _).
place_(program, Line, Name, Line1) :-
    job(Background, TheoryLines),
    (   Line > TheoryLines
    ->  Name = Background, Line1 is Line - TheoryLines
    ;   Name = theory, Line1 is Line - 3
    ).

% The term as the user would see it in their own program: the modules
% that hold evaluated programs do not show, program lines read as above.
public_term(Term0, Term) :-
    (   acyclic_term(Term0),
        catch(public_(Term0, Term1, 12), _, fail)
    ->  Term = Term1
    ;   Term = Term0
    ).

public_(T, T, 0) :- !.
public_(T, T, _) :- var(T), !.
public_(A, user, _) :- atom(A), owned(A), !.
public_(M:T0, T, D) :- atom(M), owned(M), !, public_(T0, T, D).
public_(file(Id, L, P, C), file(Name, L1, P, C), _) :-
    atom(Id), integer(L),
    place(Id, L, Name, L1),
    !.
public_(T0, T, D) :-
    compound(T0),
    compound_name_arity(T0, Name, Arity),
    Arity > 0, Arity =< 16,
    !,
    D1 is D - 1,
    T0 =.. [Name|Args0],
    public_args(Args0, Args, D1),
    T =.. [Name|Args].
public_(T, T, _).

public_args([], [], _).
public_args([A0|As0], [A|As], D) :-
    public_(A0, A, D),
    public_args(As0, As, D).

% A file that a program loads (consult/1, ensure_loaded/1, use_module/1,2,
% ...) and that only programs since discarded had loaded is read afresh
% into the new program, as a new process would read it: SWI-Prolog would
% otherwise take it for loaded and give the new program none of its
% clauses, or the module it defined as it was then.
:- multifile user:prolog_load_file/2.
:- dynamic user:prolog_load_file/2.

user:prolog_load_file(M:Spec, Options) :-
    marvok_bridge:loading,
    marvok_bridge:owned(M),
    marvok_bridge:load_afresh(M, Spec, Options).

load_afresh(M, Spec, Options) :-
    \+ memberchk(stream(_), Options),
    catch(absolute_file_name(Spec, File, [file_type(prolog), access(read),
                                          file_errors(fail)]),
          _, fail),
    \+ reading_afresh(File),
    source_file(File),
    \+ system:'$load_context_module'(File, _, _),
    setup_call_cleanup(asserta(reading_afresh(File)),
                       load_files(M:File, [if(true)|Options]),
                       retractall(reading_afresh(File))).

% halt/0,1 would end the host process: refuse it in every thread.
:- at_halt(marvok_bridge:refuse_halt).

refuse_halt :-
    '$marvok_halt',
    cancel_halt('Prolog cannot stop the host process').

% What a refused halt/1 reports.
halt_text("halt/1 was called; Prolog cannot stop the host process").

% The text of message lines, without the final line end.
lines_text(Lines, Text) :-
    with_output_to(string(S), print_message_lines(current_output, '', Lines)),
    split_string(S, "", "\n", [Text]).

% The predicates in this context are the bridge's own wrappers: naming
% them would only confuse.
wrapper(once/1).
wrapper(call/_).
wrapper(catch/3).
wrapper(call_with_inference_limit/3).
wrapper('<meta-call>'/1).

% Prolog's message for an exception, as it reads for the user's own
% program.
message_text(Term0, Text) :-
    (   Term0 = error(existence_error(procedure, M:_), _),
        atom(M),
        owned(M)
    ->  true
    ;   M = none
    ),
    public_term(Term0, Term),
    message_text(Term, M, Text).

message_text(error(Formal, context(Where, Msg)), M, Text) :-
    nonvar(Where),
    Where = system:Pred,
    ground(Pred),
    wrapper(Pred),
    !,
    message_text(error(Formal, context(_, Msg)), M, Text).
message_text(error(Formal, Context), M, Text) :-
    !,
    catch(( '$messages':translate_message(error(Formal, Context), Lines0, []),
            alternatives(Formal, M, Lines0, Lines),
            lines_text(Lines, Text) ),
          _, fail),
    !.
message_text(Term, _, Text) :-
    catch(format(string(Text), "Unhandled exception: ~q", [Term]), _, fail),
    !.
message_text(_, _, "Prolog raised an exception that cannot be printed").

% An unknown procedure of an evaluated program: the predicates of similar
% name are those of its module, named as if it were user.
alternatives(existence_error(procedure, Name/Arity), M, Lines0, Lines) :-
    M \== none,
    !,
    (   concat(Lines1, [nl, '  However, there are definitions for:'|_], Lines0)
    ->  true
    ;   Lines1 = Lines0
    ),
    '$messages':dwim_predicates(M:Name/Arity, Dwims),
    (   Dwims == []
    ->  Lines = Lines1
    ;   findall(['        ~q'-[PI], nl], ( in(D, Dwims), dwim_name(D, M, PI) ), Named),
        concat_all(Named, Tail),
        concat(Lines1, [nl, '  However, there are definitions for:', nl|Tail], Lines)
    ).
alternatives(_, _, Lines, Lines).

% How a predicate of similar name is named in the message.
dwim_name(Module:Head, M, PI) :-
    functor(Head, Name, Arity),
    (   ( Module == M ; '$messages':hidden_module(Module) )
    ->  PI = Name/Arity
    ;   PI = Module:Name/Arity
    ).

% The texts joined by line ends.
join_lines(Texts, Text) :-
    atomic_list_concat(Texts, '\n', Atom),
    atom_string(Atom, Text).

% Flushes what Prolog wrote, so that it comes before the host's next output.
flush_streams :-
    catch(flush_output(user_output), _, true),
    catch(flush_output(user_error), _, true).

%   Loading

consult_file(File, Tag, Message) :-
    retractall(last_program(_)),
    load(user:load_files(File, []), Tag, Message).

% Loads the request's text into user under the source identity Id.
consult_text(Id, Tag, Message) :-
    '$marvok_text'(text, Text),
    retractall(last_program(_)),
    load(load_string(user, Id, Text), Tag, Message).

% Loads Text into Module under the source identity Id.
load_string(Module, Id, Text) :-
    setup_call_cleanup(open_string(Text, S),
                       load_files(Module:Id, [stream(S)]),
                       close(S)).

% Runs a load of the janus interface: Tag ok, missing or error, and the messages.
load(Goal, Tag, Message) :-
    collect(Goal, Caught, Texts),
    flush_streams,
    load_result(Caught, Texts, Tag, Message).

% Runs a load, gathering its error messages (and a refused halt) as texts.
collect(Goal, Caught, Texts) :-
    retractall(load_error(_)),
    setup_call_cleanup(
        asserta(loading),
        (   catch(( call(Goal), Caught = none ), E, Caught = E)
        ->  true
        ;   Caught = failed
        ),
        retractall(loading)),
    findall(T, retract(load_error(T)), Texts0),
    (   '$marvok_halted'
    ->  halt_text(H), concat(Texts0, [H], Texts)
    ;   Texts = Texts0
    ).

% The tag and message of a load that ended with Caught and the messages Texts.
load_result(error(existence_error(source_sink, Spec), _), _, missing, Text) :-
    !,
    format(string(Text), "Prolog source file not found: ~w", [Spec]).
load_result(none, [], ok, "") :-
    !.
load_result(Caught, Texts0, error, Text) :-
    load_texts(Caught, Texts0, Texts),
    join_lines(Texts, Text).

% The messages of a load, with the one of what ended it.
load_texts(none, Texts, Texts) :- !.
load_texts(failed, Texts0, Texts) :-
    !,
    concat(Texts0, ["loading failed"], Texts).
load_texts(E, Texts0, Texts) :-
    message_text(E, Last),
    concat(Texts0, [Last], Texts).

%   Goals

% Goals of the janus interface: in the last evaluated program, else user.
run_goals(Limit) :-
    no_inference_limit,
    (   last_program(M)
    ->  true
    ;   M = user
    ),
    '$marvok_phase'(cancellable),
    batch_in(M, Limit).

% Asks the request's goals in module M, built without the reader where M reads as
% the C++ side does.
batch_in(M, Limit) :-
    (   catch(current_prolog_flag(M:var_prefix, false), _, fail)
    ->  '$marvok_fast'(true)
    ;   '$marvok_fast'(false)
    ),
    batch(M, Limit),
    flush_streams.

% Asks the request's goals in order; '$marvok_next'/2 hands them out, as a
% term built by the C++ side or as text to parse here, and '$marvok_put'/1
% and '$marvok_fail'/1 take the answers (failing when no more goals are to
% be asked).
batch(M, Limit) :-
    (   '$marvok_next'(Kind, G)
    ->  outcome(Kind, G, M, Limit, R),
        (   R = error(Text)
        ->  (   '$marvok_fail'(Text)
            ->  batch(M, Limit)
            ;   true
            )
        ;   '$marvok_put'(R)
        ->  batch(M, Limit)
        ;   true
        )
    ;   true
    ).

% Runs a goal handed out as a term or as text: true, false, limit or error(Text).
outcome(term, Goal, M, Limit, Result) :-
    run_goal(M:Goal, Limit, Result).
outcome(text, Text, M, Limit, Result) :-
    catch(parse_goal(Text, M, Parsed), E, Parsed = exception(E)),
    (   Parsed = goal(Goal)
    ->  run_goal(M:Goal, Limit, Result)
    ;   Parsed = exception(E2)
    ->  error_result(E2, Result)
    ;   Result = Parsed
    ).

% Runs Goal once under the inference bound: true, false, limit or error(Text).
run_goal(Goal, Limit, Result) :-
    (   catch(limited(Limit, Goal, Status), E, true)
    ->  (   var(E)
        ->  Result = Status
        ;   error_result(E, Result)
        )
    ;   Result = false
    ).

% Lifts whatever inference bound is left on this thread: a request
% aborted inside call_with_inference_limit/3 leaves its bound in force.
no_inference_limit :-
    \+ system:'$inference_limit_false'(9223372036854775807).

% Runs Goal once, under call_with_inference_limit/3 unless Limit is 0.
limited(0, Goal, true) :-
    !,
    once(Goal).
limited(Limit, Goal, Status) :-
    call_with_inference_limit(Goal, Limit, R),
    !,
    (   R == inference_limit_exceeded
    ->  Status = limit
    ;   Status = true
    ).

% The error answer of an exception.
error_result(E, error(Text)) :-
    message_text(E, Text).

% The text may omit the final full stop; it must hold exactly one term.
parse_goal(Text, M, Parsed) :-
    catch(read_terms_from(Text, M, Terms), error(syntax_error(_), _), fail),
    !,
    one_goal(Terms, Parsed).
parse_goal(Text, M, Parsed) :-
    string_concat(Text, "\n.", Full),
    catch(read_terms_from(Full, M, Terms),
          error(syntax_error(Why), stream(_, _, _, CharNo)),
          ( string_length(Text, Length),
            At is min(CharNo, Length),
            throw(error(syntax_error(Why), string(Text, At))) )),
    one_goal(Terms, Parsed).

% The terms of Text, read in module M.
read_terms_from(Text, M, Terms) :-
    setup_call_cleanup(open_string(Text, S),
                       read_terms(S, M, Terms),
                       close(S)).

% The terms of stream S up to its end.
read_terms(S, M, Terms) :-
    read_term(S, T, [module(M)]),
    (   T == end_of_file
    ->  Terms = []
    ;   Terms = [T|Rest],
        read_terms(S, M, Rest)
    ).

% The goal of a text's terms, or the error when there is not exactly one.
one_goal([Goal], goal(Goal)) :- !.
one_goal([], error("empty query")) :- !.
one_goal(Terms, error(Text)) :-
    length(Terms, N),
    format(string(Text), "a query is one term; found ~d terms", [N]).

%   Evaluation
%
%   Each evaluation loads its program into a module of its own, asks its
%   goals there, and undoes what it changed elsewhere. A background made
%   of plain clauses is kept loaded in its module, keyed on its bytes, and
%   the theory alone is reloaded into it while reuse cannot change a
%   result; otherwise theory and background are loaded together afresh.

evaluate(Key, Limit, Background, TheoryLines) :-
    no_inference_limit,
    retractall(job(_, _)),
    assertz(job(Background, TheoryLines)),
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
% module before it, and then undoes what it changed there.
undoing(Goal) :-
    (   '$marvok_cwd'(Dir)
    ->  true
    ;   Dir = none
    ),
    snapshot(Snap),
    stash(Snap, Dir),
    setup_call_cleanup(true,
                       call(Goal, Snap),
                       restore(Snap, Dir)).

% Keeps a copy of the snapshot, for a worker that takes over from this one
% (see take_over/1); copied only when it changed, which is seldom.
stash(Snap, Dir) :-
    (   nb_current('$marvok_stash', s(Snap0, Dir0)),
        Dir0 == Dir,
        same_snapshot(Snap0, Snap)
    ->  true
    ;   nb_setval('$marvok_stash', s(Snap, Dir)),
        retractall(stashed(_, _)),
        assertz(stashed(Snap, Dir))
    ).

% Two snapshots of the same state: the same but for the variables of
% the copies of global variables and clauses they hold (the clauses of a
% predicate are known by their references and generation).
same_snapshot(snap(F0, U0, O0, G0, P0, R0, C0, T0, S0, I0),
              snap(F, U, O, G, P, R, C, T, S, I)) :-
    f(F0, U0, O0, R0, C0, T0, S0, I0) == f(F, U, O, R, C, T, S, I),
    G0 =@= G,
    same_predicates(P0, P).

same_predicates([], []).
same_predicates([PI-Info0|P0], [PI-Info|P]) :-
    (   Info0 = dynamic(G, Refs, _)
    ->  Info = dynamic(G, Refs, _)
    ;   Info0 == Info
    ),
    same_predicates(P0, P).

% Loads the program (kept background or whole) and asks the goals.
evaluate_(Key, Limit, Snap) :-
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
program(Key, Snap, Terms, M, Texts) :-
    (   once(background(Key, Snap, B, Print)),
        fits(Terms, Print)
    ->  M = B,
        theory_into(B, Terms, Texts)
    ;   whole_program(M, Texts)
    ),
    \+ '$marvok_abandoned',
    set_last(M).

% The kept background of these bytes, intact, or a new one when its text
% is plain; fails otherwise.
background(Key, Snap, B, Print) :-
    cached(Key, B, Print),
    intact(B, Snap, Print),
    !.
background(Key, Snap, B, Print) :-
    drop_cached,
    \+ unplain(Key),
    plain_background(Key, Snap, B, Print).

% Loads the background alone into a new module B and keeps it, when it is plain
% clauses that load without error; fails otherwise.
plain_background(Key, Snap, B, Print) :-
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
    ;   (   Caught == not_plain
        ->  retractall(unplain(_)),
            assertz(unplain(Key))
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
    callable(H),
    functor(H, Name, _),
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
% module's own flags, imports and operators.
fingerprint(B, Snap, print(Preds, State)) :-
    own_predicates(B, [], Preds),
    load_state(B, Snap, State),
    record_generation(B).

% The kept background is as it was loaded, and a fresh load would read it alike.
intact(B, Snap, print(Preds, State)) :-
    current_module(B),
    generation(B, G),
    module_property(B, last_modified_generation(G)),
    (   theory_pis(B, Skip)
    ->  true
    ;   Skip = []
    ),
    own_predicates(B, Skip, Preds),
    load_state(B, Snap, State).

% The predicates defined in B (but those of Skip), with their clause counts.
own_predicates(B, Skip, Preds) :-
    findall(PI-N, own_predicate(B, Skip, PI, N), Preds0),
    sort(Preds0, Preds).

own_predicate(B, Skip, Name/Arity, N) :-
    current_predicate(B:Name/Arity),
    \+ memberchk(Name/Arity, Skip),
    functor(H, Name, Arity),
    \+ predicate_property(B:H, imported_from(_)),
    (   predicate_property(B:H, number_of_clauses(N0))
    ->  N = N0
    ;   N = 0
    ).

% Everything besides B's clauses that a load of the background depends on.
load_state(B, snap(Flags, UFlags, Ops, _, _, _, _, _, _, _),
           state(Flags, UFlags, Ops, Hooks, MFlags, Imports)) :-
    findall(R, ( hook(H), catch(clause(H, _, R), _, fail) ), Hooks),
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

% Notes B's generation, which any change of its clauses advances.
record_generation(B) :-
    module_property(B, last_modified_generation(G)),
    retractall(generation(B, _)),
    assertz(generation(B, G)).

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
    callable(H),
    H \= _:_,
    functor(H, Name, Arity),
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
% notes its predicates.
theory_into(B, Terms, Texts) :-
    '$marvok_text'(theory, Text),
    (   source_in(B, theory)
    ->  true
    ;   assertz(source_in(B, theory))
    ),
    source_id(theory, B, Id),
    collect(load_string(B, Id, Text), Caught, Texts0),
    load_texts(Caught, Texts0, Texts),
    findall(Name/Arity, ( in(T, Terms), clause_head(T, H), functor(H, Name, Arity) ), PIs0),
    sort(PIs0, PIs),
    retractall(theory_pis(B, _)),
    assertz(theory_pis(B, PIs)),
    record_generation(B).

% The head of a clause term.
clause_head((:- _), _) :- !, fail.
clause_head((H :- _), H) :- !.
clause_head(H, H).

% The source identity of the part Kind (program, background or theory)
% of the program in module M: each module has its own, so that a module
% that cannot be unloaded yet (see held/1) never stands in another's way.
source_id(Kind, M, Id) :-
    atomic_list_concat([marvok, Kind, M], ':', Id).

% Loads theory and background together into a new module M.
whole_program(M, Texts) :-
    forall(source_in(Old, program), discard(Old)),
    new_module(M),
    assertz(source_in(M, program)),
    '$marvok_text'(program, Text),
    source_id(program, M, Id),
    collect(load_string(M, Id, Text), Caught, Texts0),
    load_texts(Caught, Texts0, Texts).

% M holds the last evaluated program (for the janus interface); the program
% before goes unless it is the kept background.
set_last(M) :-
    forall(( retract(last_program(Old)), Old \== M, \+ cached(_, Old, _) ),
           discard(Old)),
    assertz(last_program(M)).

% Forgets the kept background.
drop_cached :-
    forall(retract(cached(_, B, _)), discard(B)).

% Modules of evaluations that ended early.
drop_strays :-
    forall(( owned(M), \+ cached(_, M, _), \+ last_program(M) ), discard(M)).

% A new module M for a program, reading as user does.
new_module(M) :-
    repeat,
    retract(counter(N0)),
    N is N0 + 1,
    assertz(counter(N)),
    atom_concat(marvok_program_, N, M),
    \+ current_module(M),
    catch(set_module(M:class(temporary)), _, fail),
    !,
    assertz(owned(M)),
    % The program reads and runs as it would in user.
    forall(( module_flag(F), current_prolog_flag(user:F, V) ),
           catch(set_prolog_flag(M:F, V), _, true)).

% Unloads what was loaded into M, and the files its program loaded, and
% destroys it. A module some of whose predicates were tabled or wrapped
% is emptied but kept: libswipl frees the wrappers twice when it
% destroys such a module. A module an abandoned worker may still be
% using is left as it is until that worker has ended.
discard(M) :-
    held(M),
    !.
discard(M) :-
    (   wrapped_module(M)
    ->  catch(abolish_module_tables(M), _, true),
        Destroy = false
    ;   Destroy = true
    ),
    forall(loaded_file(M, File), unload_loaded(File)),
    forall(retract(source_in(M, Kind)),
           ( source_id(Kind, M, Id),
             catch('$unload_file'(Id), _, true) )),
    retractall(system:'$load_context_module'(_, M, _)),
    (   Destroy == true
    ->  catch('$destroy_module'(M), _, true)
    ;   true
    ),
    retractall(owned(M)),
    retractall(cached(_, M, _)),
    retractall(last_program(M)),
    retractall(theory_pis(M, _)),
    retractall(generation(M, _)),
    retractall(zombie(M)).

% M may be in use by an abandoned worker that still runs.
held(M) :-
    zombie(M),
    abandoned_running.

% Some predicate of M is tabled, or wrapped (tabling wraps too).
wrapped_module(M) :-
    current_predicate(M:Name/_),
    sub_atom(Name, 0, _, _, '$wrap$'),
    !.
wrapped_module(M) :-
    current_predicate(M:'$tabled'/2).

% A file that the program of M loaded (with consult/1, ensure_loaded/1,
% use_module/1,2, ...), but for SWI-Prolog's own libraries: the next
% program that loads it reads it afresh, as a new process would.
loaded_file(M, File) :-
    current_prolog_flag(home, Home),
    source_file_property(File, load_context(M, _, _)),
    \+ sub_atom(File, 0, _, _, 'marvok:'),
    \+ sub_atom(File, 0, _, _, Home).

% Unloads a file a program loaded, as unload_file/1 does.
unload_loaded(File) :-
    catch('$unload_file'(File), _, true),
    retractall(system:'$resolved_source_path'(_, File)),
    retractall(system:'$load_context_module'(File, _, _)).

%   What an evaluation may change outside its own module, and its undoing

snapshot(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
               Imports)) :-
    findall(I, import_module(user, I), Imports),
    findall(F-V, current_prolog_flag(F, V), Flags0),
    msort(Flags0, Flags),
    findall(F-V, ( module_flag(F), current_prolog_flag(user:F, V) ), UFlags),
    all_ops(Ops),
    findall(K-V, ( nb_current(K, V0), \+ sub_atom(K, 0, _, _, '$'),
                   duplicate_term(V0, V) ), Globals),
    findall(PI-Info, user_predicate(PI, Info), Preds),
    findall(R, recorded(_, _, R), Records0),
    sort(Records0, Records),
    findall(K-V, ( current_flag(K), flag(K, V, V) ), Counters),
    findall(T, thread_property(T, status(_)), Threads0),
    sort(Threads0, Threads),
    findall(S, stream_property(S, mode(_)), Streams0),
    sort(Streams0, Streams).

% The operators of user and system.
all_ops(Ops) :-
    findall(op(M, P, T, N), ( in(M, [user, system]), current_op(P, T, M:N) ), Ops0),
    sort(Ops0, Ops).

% A predicate of user: static, or dynamic with its clauses (copies of up to 64).
user_predicate(Name/Arity, Info) :-
    current_predicate(user:Name/Arity),
    functor(H, Name, Arity),
    \+ predicate_property(user:H, imported_from(_)),
    (   predicate_property(user:H, dynamic)
    ->  predicate_property(user:H, last_modified_generation(G)),
        (   user_clauses(Name/Arity, G, Refs, Copies)
        ->  true
        ;   findall(R, nth_clause(user:H, _, R), Refs0),
            sort(Refs0, Refs),
            length(Refs, N),
            (   N =< 64
            ->  findall(R-(H :- B), clause(user:H, B, R), Copies)
            ;   Copies = none
            ),
            retractall(user_clauses(Name/Arity, _, _, _)),
            assertz(user_clauses(Name/Arity, G, Refs, Copies))
        ),
        Info = dynamic(G, Refs, Copies)
    ;   Info = static
    ).

% Undoes what the evaluation changed outside its module, unless this
% worker was abandoned: the state is then the next worker's.
restore(_, _) :-
    '$marvok_abandoned',
    !.
restore(Snap, Dir) :-
    '$marvok_phase'(critical),
    restore_parts(Snap, Dir, []),
    retractall(load_error(_)).

% Sets back the state of Snap and Dir, but the parts named in Skip.
restore_parts(snap(Flags, UFlags, Ops, Globals, Preds, Records, Counters, Threads, Streams,
                   Imports), Dir, Skip) :-
    forall(in(Part-G, [ imports-restore_imports(Imports),
                        threads-restore_threads(Threads),
                        streams-restore_streams(Streams),
                        flags-restore_flags(Flags, UFlags),
                        ops-restore_ops(Ops),
                        globals-restore_globals(Globals),
                        predicates-restore_predicates(Preds),
                        records-restore_records(Records),
                        counters-restore_counters(Counters),
                        directory-restore_directory(Dir),
                        tables-abolish_tables
                      ]),
           (   memberchk(Part, Skip)
           ->  true
           ;   catch(G, _, true)
           ->  true
           ;   true
           )).

% Abolishes the tables the evaluation made; the memory of abolished
% tables is only given back by the next atom garbage collection.
abolish_tables :-
    (   current_table(_:_, _)
    ->  abolish_all_tables,
        garbage_collect_atoms
    ;   true
    ).

% Sets back the modules user imports from (system, unless a program
% deleted it).
restore_imports(Before) :-
    findall(I, import_module(user, I), Now),
    (   Now == Before
    ->  true
    ;   forall(in(I, Now), delete_import_module(user, I)),
        forall(in(I, Before), add_import_module(user, I, end))
    ).

% Threads the evaluation started are aborted. Those that can be joined
% are joined once they have ended, here or at a later evaluation; a
% detached thread is only forgotten once it is gone (thread_join/2 on a
% detached thread that is ending deadlocks libswipl).
restore_threads(Before) :-
    findall(T, thread_property(T, status(_)), Now),
    forall(( in(T, Now), \+ memberchk(T, Before), \+ stopping(T, _), \+ bridge_thread(T) ),
           ( (   catch(thread_property(T, detached(Detached)), _, fail)
             ->  true
             ;   Detached = true
             ),
             assertz(stopping(T, Detached)),
             stop_thread(T) )),
    forall(( stopping(T, Detached),
             \+ catch(thread_property(T, status(running)), _, fail) ),
           forget_thread(T, Detached)).

% Joins or forgets a stopped thread that is no longer running.
forget_thread(T, false) :-
    (   catch(thread_property(T, detached(false)), _, fail)
    ->  catch(thread_join(T, _), _, true)
    ;   true
    ),
    retractall(stopping(T, _)).
forget_thread(T, true) :-
    (   catch(thread_property(T, status(_)), _, fail)
    ->  true
    ;   retractall(stopping(T, _))
    ).

stop_thread(T) :-
    catch(thread_signal(T, abort), _, true).

% Closes the streams the evaluation opened.
restore_streams(Before) :-
    findall(S, stream_property(S, mode(_)), Now0),
    sort(Now0, Now),
    sorted_minus(Now, Before, New),
    forall(in(S, New), catch(close(S, [force(true)]), _, true)).

% Sets back the flags the evaluation changed.
restore_flags(Flags, UFlags) :-
    forall(in(F-V, Flags), reset_flag(F, V)),
    forall(in(F-V, UFlags), reset_flag(user:F, V)).

reset_flag(F, V) :-
    (   current_prolog_flag(F, V0),
        V0 == V
    ->  true
    ;   catch(set_prolog_flag(F, V), _, true)
    ).

% Sets back the operators of user and system.
restore_ops(Before) :-
    all_ops(Now),
    sorted_minus(Now, Before, Added),
    sorted_minus(Before, Now, Removed),
    forall(in(op(M, _, T, N), Added), catch(op(0, T, M:N), _, true)),
    forall(in(op(M, P, T, N), Removed), catch(op(P, T, M:N), _, true)).

% Deletes the global variables the evaluation made; sets back the others.
restore_globals(Before) :-
    findall(K, ( nb_current(K, _), \+ sub_atom(K, 0, _, _, '$') ), Now),
    forall(( in(K, Now), \+ memberchk(K-_, Before) ), catch(nb_delete(K), _, true)),
    forall(( in(K-V, Before), \+ ( nb_current(K, V1), V1 =@= V ) ),
           catch(nb_setval(K, V), _, true)).

% Removes the predicates the evaluation added to user; sets back the clauses
% of its dynamic ones.
restore_predicates(Before) :-
    findall(PI, ( current_predicate(user:PI), PI = Name/Arity, functor(H, Name, Arity),
                  \+ predicate_property(user:H, imported_from(_)) ), Now),
    forall(( in(PI, Now), \+ memberchk(PI-_, Before) ), forget(PI)),
    forall(in(PI-dynamic(G, Refs, Copies), Before), restore_clauses(PI, G, Refs, Copies)).

% A predicate the evaluation added to user: clauses loaded from its
% program go when that program is unloaded.
forget(Name/Arity) :-
    functor(H, Name, Arity),
    (   predicate_property(user:H, file(_))
    ->  (   predicate_property(user:H, dynamic)
        ->  catch(retractall(user:H), _, true)
        ;   true
        )
    ;   catch(abolish(user:Name/Arity), _, true)
    ).

restore_clauses(Name/Arity, G, Refs, Copies) :-
    functor(H, Name, Arity),
    (   predicate_property(user:H, last_modified_generation(G))
    ->  true
    ;   (   predicate_property(user:H, dynamic)
        ->  true
        ;   catch(dynamic(user:Name/Arity), _, true)
        ),
        findall(R, nth_clause(user:H, _, R), Now0),
        sort(Now0, Now),
        sorted_minus(Now, Refs, New),
        forall(in(R, New), catch(erase(R), _, true)),
        (   Copies == none
        ->  true
        ;   forall(( in(R-Clause, Copies), \+ memberchk(R, Now) ),
                   catch(assertz(user:Clause), _, true))
        )
    ).

% Erases the records the evaluation made.
restore_records(Before) :-
    findall(R, recorded(_, _, R), Now0),
    sort(Now0, Now),
    sorted_minus(Now, Before, New),
    forall(in(R, New), catch(erase(R), _, true)).

% Sets back the flag/3 counters.
restore_counters(Before) :-
    forall(current_flag(K),
           (   memberchk(K-V, Before)
           ->  flag(K, _, V)
           ;   flag(K, _, 0)
           )).

% Goes back to the working directory Dir.
restore_directory(none) :- !.
restore_directory(Dir) :-
    (   '$marvok_cwd'(Dir)
    ->  true
    ;   working_directory(_, Dir)
    ).
)PL";

}  // namespace marvok::prolog
