% Part of module marvok_bridge (see bridge.pl): loading programs' text and
% files, and backgrounds of facts loaded without the consult machinery.
% Calls support.pl, modules.pl and messages.pl.
%
% Called by later files:
%   load_string/3       text loaded into a module under a source identity
%   load_texts/3        the messages of a load, with the one of what ended it
%   reads_flat/1        Prolog's reader reads flat terms in a module as the
%                       C++ side builds them
%   load_facts/1, own_expansion_only/0
%                       a background of facts loaded as a consult would

:- thread_local reading_afresh/1.

%   Loading

%!  load_string(+Module, +Id, +Text)
%   Loads Text into Module under the source identity Id.
load_string(Module, Id, Text) :-
    setup_call_cleanup(open_string(Text, S),
                       load_files(Module:Id, [stream(S)]),
                       close(S)).

%!  load_texts(+Caught, +Texts0, -Texts)
%   The messages Texts0 of a load that ended with Caught (see collect/3),
%   with the one of what ended it.
load_texts(none, Texts, Texts) :- !.
load_texts(failed, Texts0, Texts) :-
    !,
    concat(Texts0, ["loading failed"], Texts).
load_texts(E, Texts0, Texts) :-
    message_text(E, Last),
    concat(Texts0, [Last], Texts).

% A file that a program loads (consult/1, ensure_loaded/1, use_module/1,2,
% ...), while it loads or from a goal, and that only programs since
% discarded had loaded is read afresh into the new program, as a new
% process would read it: SWI-Prolog would otherwise take it for loaded and
% give the new program none of its clauses, or the module it defined as it
% was then. So is a file the bridge unloaded with a discarded program
% (afresh/1), whichever module loads it next: the module of another file
% the program loaded (ma.pl's use_module(mb) loads mb.pl into ma), or
% user (a janus consult). Prolog's own libraries are never unloaded (see
% loaded_files/2), and stay loaded as in any process: reading one again
% (clpfd's 1,100 clauses, each goal-expanded) cost every evaluation of a
% background that loads it some 100 ms.
:- multifile user:prolog_load_file/2.
:- dynamic user:prolog_load_file/2.

user:prolog_load_file(M:Spec, Options) :-
    (   marvok_bridge:owned(M)
    ->  true
    ;   marvok_bridge:afresh(_)
    ),
    marvok_bridge:load_afresh(M, Spec, Options).

load_afresh(M, Spec, Options) :-
    \+ memberchk(stream(_), Options),
    catch(absolute_file_name(Spec, File, [file_type(prolog), access(read),
                                          file_errors(fail)]),
          _, fail),
    \+ reading_afresh(File),
    (   afresh(File)
    ->  true
    ;   owned(M),
        current_prolog_flag(home, Home),
        \+ sub_atom(File, 0, _, _, Home),
        source_file(File)
    ),
    \+ system:'$load_context_module'(File, _, _),
    setup_call_cleanup(asserta(reading_afresh(File)),
                       load_files(M:File, [if(true)|Options]),
                       ( retractall(reading_afresh(File)),
                         read_afresh(File) )).

%!  reads_flat(+M)
%   Prolog's reader reads a flat goal or fact in module M as the C++ side
%   builds it: variables are capitalised names, and no character is
%   converted (char_conversion/2).
reads_flat(M) :-
    catch(current_prolog_flag(M:var_prefix, false), _, fail),
    \+ converting.

converting :-
    current_prolog_flag(char_conversion, true),
    current_char_conversion(X, Y),
    X \== Y,
    !.

%   Backgrounds of facts, loaded without the consult machinery

%!  load_facts(+B)
%   Loads the request's background, facts only, into the new module B as a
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
