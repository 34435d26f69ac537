% Part of module marvok_bridge (see bridge.pl): the bridge's own threads,
% which no evaluation stops, and whether another Prolog thread runs.
%
% Called by later files and the C++ side:
%   start_worker/1        (C++) starts a worker
%   worker/1, abandoned_worker/1, control_thread/1
%                         the worker serving the queue, those given up, and
%                         the control thread (Prolog's main thread)
%   note_control_thread/0, forget_control_thread/0
%                         the calling thread is the control thread of a
%                         Prolog the bridge started, or there is none
%   collector_thread/2    the collector thread, started when none runs
%   own_thread/1          a thread no evaluation stops
%   abandoned_running/0   a given-up worker still runs its request
%   quiet/0               no Prolog thread runs but the bridge's own
%   stopping/2, note_stopping/2, forget_stopping/1
%                         threads of an evaluation being stopped

:- dynamic worker/1, abandoned_worker/1, control_thread/1, collector/1, stopping/2.

%!  start_worker(+CStack)
%   Starts a worker: a Prolog thread with a C stack of CStack bytes. The
%   worker before, if any, was abandoned (see take_over/1).
start_worker(CStack) :-
    sig_atomic(( forall(retract(worker(W)), assertz(abandoned_worker(W))),
                 thread_create(marvok_bridge:serve, Id, [c_stack(CStack), detached(true)]),
                 assertz(worker(Id)) )).

% The worker's body: the C++ loop that serves the requests.
serve :-
    '$marvok_serve'.

%!  note_control_thread
%   The calling thread is the control thread, which starts Prolog and the
%   workers and relays interruptions.
note_control_thread :-
    thread_self(Control),
    replace(control_thread(_), control_thread(Control)).

%!  forget_control_thread
%   The bridge runs in a Prolog it did not start (a host's, or a forked
%   child's): no thread of it is known to be the only one, and a collector
%   the parent of a forked child ran is not the child's (Prolog still lists
%   the parent's threads as running, though the child has none of them).
forget_control_thread :-
    retractall(control_thread(_)),
    retractall(collector(_)).

%!  collector_thread(:Loop, -T)
%   T is the bridge's collector thread, which runs Loop; started (detached)
%   when none runs, as when a program's goal stopped it.
collector_thread(Loop, T) :-
    (   collector(T),
        catch(thread_property(T, status(running)), _, fail)
    ->  true
    ;   sig_atomic(( thread_create(Loop, T, [detached(true)]),
                     replace(collector(_), collector(T)) ))
    ).

%!  own_thread(+T)
%   T is a thread of the bridge's (a worker, serving or abandoned, or the
%   collector) or of Prolog's own (its garbage collector): never stopped
%   as a thread of an evaluation.
own_thread(T) :-
    (   worker(T)
    ;   abandoned_worker(T)
    ;   collector(T)
    ;   T == gc
    ),
    !.

%!  abandoned_running
%   An abandoned worker is still running its request.
abandoned_running :-
    abandoned_worker(W),
    (   catch(thread_property(W, status(running)), _, fail)
    ->  true
    ;   retract(abandoned_worker(W)),
        fail
    ),
    !.

%!  quiet
%   No Prolog thread runs but the control thread, this one, the collector
%   and Prolog's garbage collector: nothing else can change the world
%   meanwhile (the collector only empties modules no program holds).
quiet :-
    control_thread(Control),
    thread_self(Me),
    \+ ( thread_property(T, status(running)),
         T \== Me,
         T \== Control,
         T \== gc,
         \+ collector(T) ).

%!  note_stopping(+T, +Detached)
%   The undo is stopping thread T, an evaluation's (aborted; its warning
%   kept quiet: see messages.pl), detached or not.
note_stopping(T, Detached) :-
    assertz(stopping(T, Detached)).

%!  forget_stopping(+T)
%   Thread T has ended (or been joined).
forget_stopping(T) :-
    retractall(stopping(T, _)).
