% Reads every term of the Prolog file given as the argument and fails
% (exit status 1) on a syntax error or a variable that occurs once in a
% clause without a name that starts with an underscore.
%
%     swipl -q cmake/check_prolog_syntax.pl -- FILE

:- initialization(main, main).

main :-
    current_prolog_flag(argv, [File]),
    setup_call_cleanup(open(File, read, S), check_terms(File, S, 0, Errors), close(S)),
    (   Errors =:= 0
    ->  true
    ;   format(user_error, "~w: ~d problem(s)~n", [File, Errors]),
        halt(1)
    ).

check_terms(File, S, Errors0, Errors) :-
    catch(read_term(S, T, [singletons(Singletons), term_position(Pos)]), E, true),
    (   nonvar(E)
    ->  print_message(error, E),
        Errors1 is Errors0 + 1,
        check_terms(File, S, Errors1, Errors)
    ;   T == end_of_file
    ->  Errors = Errors0
    ;   named_singletons(Singletons, Named),
        (   Named == []
        ->  Errors1 = Errors0
        ;   stream_position_data(line_count, Pos, Line),
            format(user_error, "~w:~d: singleton variables ~w~n", [File, Line, Named]),
            Errors1 is Errors0 + 1
        ),
        check_terms(File, S, Errors1, Errors)
    ).

named_singletons([], []).
named_singletons([Name=_|Vs], Named) :-
    (   sub_atom(Name, 0, _, _, '_')
    ->  named_singletons(Vs, Named)
    ;   Named = [Name|Named1],
        named_singletons(Vs, Named1)
    ).
