% Part of module marvok_bridge (see bridge.pl): the janus requests, a
% consult of a file or of text into user and goals asked in the last
% evaluated program. None is undone; each starts a new epoch, since it may
% change what the bridge knows of the world. Calls support.pl, modules.pl,
% messages.pl, loading.pl, world.pl and goals.pl.
%
% Called by the C++ side: consult_file/3, consult_text/3, run_goals/1.

%!  consult_file(+File, -Tag, -Message)
%   Loads File into user; Tag ok, missing or error, and the messages.
%   Goals then run in user.
consult_file(File, Tag, Message) :-
    new_epoch,
    forget_last,
    load(user:load_files(File, []), Tag, Message).

%!  consult_text(+Id, -Tag, -Message)
%   Loads the request's text into user under the source identity Id.
consult_text(Id, Tag, Message) :-
    new_epoch,
    '$marvok_text'(text, Text),
    forget_last,
    load(load_string(user, Id, Text), Tag, Message).

% Runs a load of the janus interface: Tag ok, missing or error, and the
% messages (a predicate Prolog cannot run is refused by the load itself:
% see checked_load/2).
load(Goal, Tag, Message) :-
    collect(Goal, Caught, Texts),
    flush_streams,
    load_result(Caught, Texts, Tag, Message).

% The tag and message of a load that ended with Caught and the messages Texts.
load_result(error(existence_error(source_sink, Spec), _), _, missing, Text) :-
    !,
    format(string(Text), "Prolog source file not found: ~w", [Spec]).
load_result(none, [], ok, "") :-
    !.
load_result(Caught, Texts0, error, Text) :-
    load_texts(Caught, Texts0, Texts),
    join_lines(Texts, Text).

%!  run_goals(+Limit)
%   Asks the request's goals, under Limit inferences each (0: none), in the
%   last evaluated program (noted: see note_janus_goals/1), else in user.
run_goals(Limit) :-
    no_inference_limit,
    new_epoch,
    (   last_program(M)
    ->  note_janus_goals(M)
    ;   M = user
    ),
    '$marvok_phase'(cancellable),
    batch_in(M, Limit).
