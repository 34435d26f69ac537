% Part of module marvok_bridge (see bridge.pl): loading files and text
% for the janus interface.

%   Loading

consult_file(File, Tag, Message) :-
    new_epoch,
    retractall(last_program(_)),
    load(user:load_files(File, []), Tag, Message).

% Loads the request's text into user under the source identity Id.
consult_text(Id, Tag, Message) :-
    new_epoch,
    '$marvok_text'(text, Text),
    retractall(last_program(_)),
    load(load_string(user, Id, Text), Tag, Message).

% Loads Text into Module under the source identity Id.
load_string(Module, Id, Text) :-
    setup_call_cleanup(open_string(Text, S),
                       load_files(Module:Id, [stream(S)]),
                       close(S)).

% Runs a load of the janus interface: Tag ok, missing or error, and the
% messages (a predicate Prolog cannot run is refused by the load itself:
% see checked_load/2).
load(Goal, Tag, Message) :-
    collect(Goal, Caught, Texts),
    flush_streams,
    load_result(Caught, Texts, Tag, Message).

% Runs a load, gathering its error messages (and a refused halt/1 or
% thread_exit/1) as texts.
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
    (   '$marvok_refused'(Refused)
    ->  concat(Texts0, [Refused], Texts)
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

%   Backgrounds of facts, loaded without the consult machinery

% Loads the request's background, facts only, into the new module B as a
% consult would: each fact added in order, then every predicate made
% static. The facts are built by the C++ side when each is flat and B
% reads them as it builds them (reads_flat/1), else read with Prolog's
% reader. Fails when a
% fact cannot be read or added (a syntax error, a built-in's name: a
% consult then reports it), leaving B for the caller to discard; the
% caller checks that the text is facts only and that no expansion hook
% could make a consult read a fact otherwise (see own_expansion_only/0).
load_facts(B) :-
    catch(add_facts(B), error(_, _), fail),
    make_static(B).

add_facts(B) :-
    (   reads_flat(B),
        '$marvok_flat_facts'
    ->  '$marvok_assert_facts'(B)
    ;   '$marvok_text'(background, Text),
        setup_call_cleanup(open_string(Text, S), read_facts(S, B), close(S))
    ).

% Asserts into B each term read from S, in B's syntax, up to the end of
% the text or an end_of_file term, as a load would read them.
read_facts(S, B) :-
    read_term(S, T, [module(B)]),
    (   T == end_of_file
    ->  true
    ;   assertz(B:T),
        read_facts(S, B)
    ).

% Makes the predicates asserted into B static, as loaded predicates are.
make_static(B) :-
    findall(B:PI, ( own_predicate(B, PI, H), predicate_property(B:H, dynamic) ), PIs),
    compile_predicates(PIs).

% The hooks a load calls on each term it reads hold SWI-Prolog's own
% clauses only (from its boot files), which change directives and dicts
% but leave a fact as it is: a load makes of a fact the fact itself.
own_expansion_only :-
    predicate_property(system:'$load_file'(_, _, _, _), file(Init)),
    file_directory_name(Init, Boot),
    forall(( fact_hook(H), nth_clause(H, _, R) ),
           ( clause_property(R, file(File)),
             file_directory_name(File, Boot) )).

% The hooks a load calls on a fact: term expansion (of the program's own
% module too, but a new module has none) and predicate renaming.
fact_hook(user:term_expansion(_, _)).
fact_hook(user:term_expansion(_, _, _, _)).
fact_hook(system:term_expansion(_, _)).
fact_hook(system:term_expansion(_, _, _, _)).
fact_hook(prolog:rename_predicate(_, _)).
