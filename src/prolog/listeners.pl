% Part of module marvok_bridge (see bridge.pl): the listeners registered
% with prolog_listen/2,3. SWI-Prolog 9.0.4 has no way to list them, and one
% whose closure is gone with its program makes every later event of its
% channel raise (an erase, a load), in every thread. prolog_listen/2,3 are
% wrapped: each listener registered is numbered and noted; an evaluation's
% are unregistered when it ends (see parts.pl), and one that reaches into
% a program's module, registered by a janus goal, goes with that program.
% Calls support.pl; the wrappers it installs run in every thread.
%
% Called by later files:
%   listeners/1, listener/3   the listeners registered, numbered
%   unlisten/1                a listener registered with this number goes
%   drop_listeners_into/1     the listeners that reach into a module go

:- dynamic listeners/1, listener/3.

% The number of listeners registered with prolog_listen/2,3.
listeners(0).

:- '$wrap_predicate'(system:prolog_listen(Channel, Closure), marvok_listen, _, Wrapped,
                     ( context_module(Context),
                       marvok_bridge:listen(Wrapped, Context, Channel, Closure, []) )).
:- '$wrap_predicate'(system:prolog_listen(Channel, Closure, Options), marvok_listen, _, Wrapped,
                     ( context_module(Context),
                       marvok_bridge:listen(Wrapped, Context, Channel, Closure, [Options]) )).

% Registers the listener Closure on Channel, called in module Context,
% through Wrapped (the call of prolog_listen/2,3 itself), and notes it. A
% predicate named as the channel, and the closure, are taken in Context,
% as prolog_listen/2,3 takes them.
listen(call(Wrapped), Context, Channel0, Closure0, Options) :-
    Wrapped =.. [Listen|_],
    (   Channel0 = _/_
    ->  Channel = Context:Channel0
    ;   Channel = Channel0
    ),
    strip_module(Context:Closure0, M, Closure1),
    Call =.. [Listen, Channel, M:Closure1|Options],
    sig_atomic(( call(Call),
                 listeners(N0),
                 N is N0 + 1,
                 replace(listeners(_), listeners(N)),
                 assertz(listener(N, Channel, M:Closure1)) )).

%!  unlisten(+K)
%   Unregisters the listener numbered K.
unlisten(K) :-
    forall(listener(K, Channel, Closure),
           ( prolog_unlisten(Channel, Closure),
             retractall(listener(K, _, _)) )).

%!  drop_listeners_into(+M)
%   Unregisters the listeners whose closure, or whose channel (a predicate
%   of M), lies in module M.
drop_listeners_into(M) :-
    forall(( listener(K, Channel, Closure),
             (   Closure = M0:_
             ;   Channel = M0:_
             ),
             M0 == M ),
           unlisten(K)).
