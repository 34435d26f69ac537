% Part of module marvok_bridge (see bridge.pl): loading files and text
% for the janus interface.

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
