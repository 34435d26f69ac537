:- module(marvok_bridge, []).

% The Prolog half of the bridge (see README.md beside this file). The C++
% half runs every request on a Prolog thread of its own, the worker, and
% meets this module through the foreign predicates '$marvok_*' of
% foreign.cc, through which the Prolog half also reads the request the
% worker serves. Entry points never raise for errors in the user's program
% or goals: those come back as text.
%
% The module is this file followed by the files below, joined in this
% order into one text at build time. Each file is one piece of the module
% with one purpose, and calls only predicates of the files before it; its
% header names what later files (or the C++ side) call in it.
%
%   support.pl     lists and terms; clauses read and predicates abolished
%                  whatever the flags; each/2
%   epochs.pl      epochs, and what is known to hold for one
%   threads.pl     the bridge's own threads, and whether another runs
%   listeners.pl   the listeners programs register, noted
%   modules.pl     program modules: made, emptied and reused, never
%                  destroyed; their source identities and loaded files
%   messages.pl    messages as the user reads them; a load's errors
%                  collected
%   guards.pl      what Prolog would do to the host: halt, thread_exit,
%                  signals to the control thread, predicates it cannot
%                  run
%   loading.pl     loading text and files; backgrounds of facts
%   parts.pl       the parts of the state outside the programs' modules:
%                  how each is read, compared and set back
%   world.pl       the kept world, Prolog's hooks, touch reasons
%   undo.pl        snapshots, the undo lock, setting the state back
%   closed.pl      closed code: what cannot reach outside its module
%   goals.pl       asking goals
%   janus.pl       the janus requests: consult and goals
%   kept.pl        the background kept from one evaluation to the next
%   evaluation.pl  evaluations
%   worker.pl      a worker taking over, interrupts and watches
%
% The entry points the C++ side calls (serve.cc): note_start/0 and
% note_joined/0 (world.pl); start_worker/1 (threads.pl); consult_file/3,
% consult_text/3 and run_goals/1 (janus.pl); evaluate/2, resume/1 and
% preload/1 (evaluation.pl); take_over/1, signal_worker/1 and
% watch_worker/0 (worker.pl).

% The bridge finds the built-ins in system itself, so that a program that
% cuts user off from system (delete_import_module/2) cannot break it.
:- set_module(base(system)).

:- set_prolog_flag(generate_debug_info, false).

% Collect garbage on the thread that needs it: no helper thread of
% Prolog's own (the bridge's collector thread gives back the clauses of
% emptied modules: see modules.pl).
:- set_prolog_flag(gc_thread, false).
