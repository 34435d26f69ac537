% Part of module marvok_bridge (see bridge.pl): evaluations. Each loads its
% program into a module of its own (the kept background with the theory,
% or theory and background together afresh), asks its goals there, and
% undoes what it changed elsewhere. Calls every file before it but
% janus.pl.
%
% Called by the C++ side: evaluate/2, resume/1, finish_undo/1, preload/1.

%!  evaluate(+Key, +Limit)
%   Evaluates the request's program (its background's bytes known by Key)
%   and asks its goals under Limit inferences each (0: none).
evaluate(Key, Limit) :-
    no_inference_limit,
    undoing(evaluate_(Key, Limit)).

%!  resume(+Limit)
%   Asks the rest of the goals of the last evaluation, after one of them
%   was aborted at its inference bound.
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
% The request notes that an undo is due, with this thread's stack limit,
% until it is done: when the undo could not run to its end here (the
% program lowered the stack limit so far that not even the cleanup could
% be called, an abort landed in it), the worker runs it again
% (finish_undo/1) before it answers.
undoing(Goal) :-
    snapshot(Snap),
    stash(Snap),
    Snap = snap(_, _, _, Limit),
    '$marvok_undo_due'(Limit),
    start_untouched,
    setup_call_cleanup(true,
                       call(Goal, Snap),
                       end_evaluation(Snap)).

% Undoes what the evaluation changed outside its module, from the
% snapshot Snap taken before it, and drops the module of a program whose
% load was aborted, unless this worker was abandoned: the state is then
% the next worker's (see undo/1). It runs as a cleanup handler, which no
% signal interrupts, but a goal that an abort stopped inside
% call_with_inference_limit/3 leaves its bound in force (see
% no_inference_limit/0): lifted first, or it stopped the undo, with
% '$aborted', once the undo had run the inferences the goal had left (the
% caller's clauses of user were then left half added again, and the world
% read before kept for the next evaluation). The request is critical from
% here on: only then is the undo lock taken (see undo/1).
end_evaluation(Snap) :-
    '$marvok_phase'(critical),
    no_inference_limit,
    restore_stack_limit(Snap),
    undo(( '$marvok_abandoned'
         ->  true
         ;   note_last_touch,
             drop_strays,
             restore_state(Snap)
         )),
    '$marvok_undo_done'.

%!  finish_undo(+Limit)
%   Runs the undo of the evaluation that could not run it to its end, from
%   the snapshot it stashed, once its stack limit (Limit) is back.
finish_undo(Limit) :-
    catch(set_prolog_flag(stack_limit, Limit), _, true),
    stashed_here(Snap),
    end_evaluation(Snap).

% Loads the program (kept background or whole) and asks the goals. The
% program before goes first (drop_strays/0), unless it is the kept
% background: what it loaded outside its module (clauses of system's
% hooks, say) goes with it, before the new program loads.
evaluate_(Key, Limit, Snap) :-
    forget_last,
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
        whole_program(Key, M, Texts)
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

% Loads theory and background together into a new module M, from their
% bytes as from a source file (an encoding/1 directive is obeyed); Key is
% the key of the background's bytes.
whole_program(Key, M, Texts) :-
    forall(source_in(Old, program), drop_program(Old)),
    new_module(Key, M),
    note_source(M, program),
    source_id(program, M, Id),
    collect(setup_call_cleanup('$marvok_open'(program, S),
                               load_files(M:Id, [stream(S)]),
                               close(S)),
            Caught, Texts0),
    load_texts(Caught, Texts0, Texts).

% M holds the last evaluated program (for the janus interface); the program
% before goes unless it is the kept background.
set_last(M) :-
    make_last(M, Olds),
    forall(( in(Old, Olds), Old \== M, \+ cached(_, Old, _) ), drop_program(Old)).

%!  preload(+Key)
%   Loads the request's background (Kind kPreload) ahead of the evaluation
%   that will need it, when it can be loaded without the consult machinery
%   (see native_background/4), and keeps it as an evaluation would, with
%   the state it was loaded in; any error is left to the evaluation. The
%   background kept before goes, but the module of the last evaluated
%   program stays (janus goals run in it) until the next evaluation. May be
%   aborted while it loads; what it had loaded then goes.
preload(Key) :-
    no_inference_limit,
    (   cached(Key, _, _)
    ->  true
    ;   snapshot(Snap),
        forall(retract(cached(_, Old, _)),
               (   last_program(Old)
               ->  true
               ;   drop_program(Old)
               )),
        (   '$marvok_cancelled'
        ->  true
        ;   '$marvok_phase'(cancellable),
            catch(ignore(native_background(Key, Snap, _, _)), E,
                  ( '$marvok_phase'(critical), drop_strays, throw(E) )),
            '$marvok_phase'(critical)
        )
    ).

