% Compiles the bridge's joined Prolog text (the first argument) into a
% quick-load file (the second), loading it from a stream under the same
% source identity as the library's own load (marvok_bridge), so that the
% compiled program is the text's in every property Prolog records.
%
%     swipl -q cmake/compile_bridge.pl -- TEXT QLF

:- initialization(main, main).

main :-
    current_prolog_flag(argv, [Text, Qlf]),
    read_file_to_string(Text, String, [encoding(utf8)]),
    setup_call_cleanup(open_string(String, S),
                       load_files(marvok_bridge, [stream(S), '$qlf'(Qlf), silent(true)]),
                       close(S)),
    % The bridge refuses halt/0,1 (a host process must not end): let this
    % process end.
    marvok_bridge:allow_halt.
