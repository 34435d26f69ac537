% Part of module marvok_bridge (see bridge.pl): epochs, and what is known
% to hold for one. An epoch moves on whenever something may have changed
% what the bridge knows of the state outside the programs' modules: a
% janus request (consult or goals), a worker taking over from an abandoned
% one, an evaluation that touched that state, a program's import into user
% taken away with it. What is known for an epoch (the hooks are Prolog's
% own, a kept background is intact, its code closed; the world kept, see
% world.pl) is forgotten with it. Calls no other file.
%
% Called by later files:
%   epoch/1, new_epoch/0     the epoch, and a new one
%   known/1, note_known/1    what holds for this epoch

:- dynamic epoch/1, known/1.

epoch(0).

%!  new_epoch
%   The epoch starts anew: what was known of the last one is forgotten.
new_epoch :-
    sig_atomic(( retract(epoch(E0)),
                 E is E0 + 1,
                 assertz(epoch(E)),
                 retractall(known(_)) )).

%!  note_known(+What)
%   What holds for this epoch.
note_known(What) :-
    assertz(known(What)).
