% Part of module marvok_bridge (see bridge.pl): asking the request's goals,
% each a query of its own, under an inference bound. Calls support.pl,
% modules.pl, messages.pl, loading.pl, parts.pl, world.pl and closed.pl.
%
% Called by later files:
%   batch_in/2             asks the request's goals in a module
%   no_inference_limit/0   lifts a bound an aborted request left in force

%!  batch_in(+M, +Limit)
%   Asks the request's goals in module M, built without the reader where M
%   reads as the C++ side does. The goals of a program run in a temporary
%   module, as in_temporary_module/3 tells libraries (CHR finds a program's
%   constraints so). The getters first learn whether they must ask hooks
%   for global variables the undo deleted (ask_dropped/0).
batch_in(M, Limit) :-
    ask_dropped,
    (   reads_flat(M)
    ->  '$marvok_fast'(true)
    ;   '$marvok_fast'(false)
    ),
    (   owned(M)
    ->  setup_call_cleanup(b_setval('$tmp_module', M),
                           batch(M, Limit),
                           bridge_delete('$tmp_module'))
    ;   batch(M, Limit)
    ),
    flush_streams.

% Asks the request's goals in order; '$marvok_next'/2 hands them out, as a
% term built by the C++ side or as text to parse here, and '$marvok_put'/1
% and '$marvok_fail'/1 take the answers (failing when no more goals are to
% be asked). Each goal is a query of its own: what it bound, and its
% backtrackable global variables (b_setval/2, a CHR store, ...), are undone
% before the next goal, by backtracking into repeat/0.
batch(M, Limit) :-
    repeat,
    (   '$marvok_next'(Kind, G)
    ->  outcome(Kind, G, M, Limit, R),
        (   R = error(Text)
        ->  \+ '$marvok_fail'(Text)
        ;   \+ '$marvok_put'(R)
        )
    ;   true
    ),
    !.

% Runs a goal handed out as a term (check: of a predicate not seen before
% in the request) or as text: true, false, limit or error(Text). A goal
% that is not closed code touches the world (see closed.pl).
outcome(term, Goal, M, Limit, Result) :-
    run_goal(M:Goal, Limit, Result).
outcome(check, Goal, M, Limit, Result) :-
    check_goal(M, Goal),
    run_goal(M:Goal, Limit, Result).
outcome(text, Text, M, Limit, Result) :-
    catch(parse_goal(Text, M, Parsed), E, Parsed = exception(E)),
    (   Parsed = goal(Goal)
    ->  check_goal(M, Goal),
        run_goal(M:Goal, Limit, Result)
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

%!  no_inference_limit
%   Lifts whatever inference bound is left on this thread: a request
%   aborted inside call_with_inference_limit/3 leaves its bound in force.
no_inference_limit :-
    \+ system:'$inference_limit_false'(9223372036854775807).

% Runs Goal once, under call_with_inference_limit/3 unless Limit is 0.
limited(0, Goal, true) :-
    !,
    once(Goal).
limited(Limit, Goal, Status) :-
    statistics(inferences, From),
    '$marvok_bounded'(From),
    call_with_inference_limit(Goal, Limit, R),
    !,
    (   R == inference_limit_exceeded
    ->  Status = limit
    ;   Status = true
    ).

% The error answer of an exception (whose message can run hooks: the
% world is touched).
error_result(E, error(Text)) :-
    touch(error),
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
