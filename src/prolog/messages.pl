% Part of module marvok_bridge (see bridge.pl): the messages of loads
% and goals as the user reads them.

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
        Term \= error(marvok_unrunnable(_), _),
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
    source_part(Id, Kind, _),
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
% ...), while it loads or from a goal, and that only programs since
% discarded had loaded is read afresh into the new program, as a new
% process would read it: SWI-Prolog would otherwise take it for loaded and
% give the new program none of its clauses, or the module it defined as it
% was then.
:- multifile user:prolog_load_file/2.
:- dynamic user:prolog_load_file/2.

user:prolog_load_file(M:Spec, Options) :-
    marvok_bridge:owned(M),
    marvok_bridge:load_afresh(M, Spec, Options).

load_afresh(M, Spec, Options) :-
    \+ memberchk(stream(_), Options),
    catch(absolute_file_name(Spec, File, [file_type(prolog), access(read),
                                          file_errors(fail)]),
          _, fail),
    \+ reading_afresh(File),
    current_prolog_flag(home, Home),
    \+ sub_atom(File, 0, _, _, Home),
    source_file(File),
    \+ system:'$load_context_module'(File, _, _),
    setup_call_cleanup(asserta(reading_afresh(File)),
                       load_files(M:File, [if(true)|Options]),
                       retractall(reading_afresh(File))).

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

message_text(error(marvok_unrunnable(Texts), _), _, Text) :-
    !,
    join_lines(Texts, Text).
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
