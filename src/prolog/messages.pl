% Part of module marvok_bridge (see bridge.pl): messages as the user
% reads them, and a load's errors collected rather than printed. Calls
% support.pl, threads.pl and modules.pl.
%
% Called by later files:
%   collect/3           runs a load, gathering its error messages
%   message_text/2      Prolog's message for an exception, for the user
%   place/4             where a line of a program comes from
%   public_term/2       a term as the user's own program shows it
%   join_lines/2, flush_streams/0

:- thread_local loading/0, load_error/1.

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

%!  place(+Id, +Line, -Name, -Line1)
%   Where a line of the program comes from, as the user knows it: the
%   background file by its name, the theory as "theory" from its first
%   clause on (the program starts with three header lines).
place(Id, Line, Name, Line1) :-
    source_part(Id, Kind, _),
    place_(Kind, Line, Name, Line1).

place_(theory, Line, theory, Line1) :-
    Line1 is Line - 3.
place_(background, Line, Name, Line) :-
    '$marvok_request'(background_name, Name).
place_(program, Line, Name, Line1) :-
    '$marvok_request'(background_name, Background),
    '$marvok_request'(theory_lines, TheoryLines),
    (   Line > TheoryLines
    ->  Name = Background, Line1 is Line - TheoryLines
    ;   Name = theory, Line1 is Line - 3
    ).

%!  public_term(+Term0, -Term)
%   The term as the user would see it in their own program: the modules
%   that hold evaluated programs do not show, program lines read as above.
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

%!  message_text(+E, -Text)
%   Prolog's message for an exception, as it reads for the user's own
%   program.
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

%!  join_lines(+Texts, -Text)
%   The texts joined by line ends.
join_lines(Texts, Text) :-
    atomic_list_concat(Texts, '\n', Atom),
    atom_string(Atom, Text).

%!  flush_streams
%   Flushes what Prolog wrote, so that it comes before the host's next
%   output.
flush_streams :-
    catch(flush_output(user_output), _, true),
    catch(flush_output(user_error), _, true).

%   A load's errors

%!  collect(:Goal, -Caught, -Texts)
%   Runs Goal, a load, gathering its error messages (and a refused halt/1
%   or thread_exit/1) as texts: Caught is none, failed or what it raised.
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
