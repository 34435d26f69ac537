% Part of module marvok_bridge (see bridge.pl): what a worker does besides
% serving requests: taking over from a worker that was given up, and the
% interrupts and watches the control thread sends it. Calls support.pl,
% threads.pl, modules.pl, world.pl, undo.pl and kept.pl.
%
% Called by the C++ side: take_over/1, signal_worker/1, watch_worker/0.

%!  take_over(+Evaluation)
%   Run by a new worker before it serves: the abandoned worker's modules
%   are left alone until it has ended (see discard/1), and when it was
%   evaluating (Evaluation true), what its evaluation changed outside its
%   module is undone from the snapshot it started from (but its streams,
%   which it may still be using, and its global variables, its own).
take_over(Evaluation) :-
    no_inference_limit,
    new_epoch,
    note_zombies,
    forget_cached,
    forget_last,
    (   Evaluation == true,
        stashed(Snap)
    ->  undo(( restore_parts(Snap, taken_over, _, Problems),
               report_unrestored(Problems) ))
    ;   true
    ).

%!  signal_worker(+Job)
%   Asks the worker to abort request Job once it may (see interrupt/1).
signal_worker(Job) :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:interrupt(Job)), _, true).

%!  watch_worker
%   Has the worker check the goal it asks (see watch/0).
watch_worker :-
    worker(W),
    catch(thread_signal(W, marvok_bridge:watch), _, true).

% Runs in the worker, between two of its inferences: a program that
% catches every exception (catch(G, _, true) inside repeat, say) also
% catches the exception of a goal's inference bound and runs on without
% one; such a goal is aborted, which no program can stop, and answered as
% stopped by its bound.
watch :-
    statistics(inferences, Count),
    (   '$marvok_watch'(Count)
    ->  touch(inference_bound),
        abort
    ;   true
    ).

% Runs in the worker, between two of its inferences.
interrupt(Job) :-
    (   '$marvok_abort_wanted'(Job)
    ->  touch(interrupted),
        abort
    ;   true
    ).
