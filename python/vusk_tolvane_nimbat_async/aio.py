"""asyncio front of ``InferenceSession``: ``await aio.run_async(session, None, feed)``.

A request is submitted straight from the event loop's thread while the engine has room, as a direct
``session.run_async`` call would be, but without ever waiting there. When the engine has no room, the request
joins the session's requests waiting on that loop, and the loop watches an eventfd of its own that the engine
raises once room frees (``loop.add_reader``): no thread waits for it and the loop goes on running. A paced
session's next slot comes at a known time, for which the engine sets a timerfd beside the eventfd: a loop
timer would wait at least a millisecond, the selector's unit. Results are handed to the loop's thread with
``loop.call_soon_threadsafe``, so the awaiting coroutine resumes on the loop, never on the engine's callback
thread.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import math
import os
import threading
import weakref
from typing import Any

import numpy as np

from . import _core
from ._core import InferenceSession, QueueFull

__all__ = ["run_async"]

# How long a request waits for room by default before it fails, and its refusal: InferenceSession.run_async's.
SUBMIT_LIMIT_S: float = _core._RUN_ASYNC_TIMEOUT
SUBMIT_TIMED_OUT: str = _core._RUN_ASYNC_TIMED_OUT


def _settle(future: asyncio.Future, results: list[np.ndarray] | None, err: str) -> None:
    # The awaiting task may have been cancelled while the request ran; its result is then dropped.
    if future.done():
        return
    if err:
        future.set_exception(RuntimeError(err))
    else:
        future.set_result(results)


def _fail(future: asyncio.Future, error: BaseException) -> None:
    if not future.done():
        future.set_exception(error)


class _Waiting:
    """The requests of one session that wait for room on one loop, oldest first, and the loop's watch on the
    session's room eventfd while there are any. Made, used and dropped on the loop's thread only; it holds the
    session (and with it the eventfd) for as long as requests wait. Only the loop holds it (through its reader
    and its timer), so a loop closed while requests wait, which could never submit them, lets it go, and with
    it the eventfd and the session."""

    def __init__(self, session: InferenceSession, loop: asyncio.AbstractEventLoop, key: tuple) -> None:
        self.session = session
        self.loop = loop
        self.key = key
        # Each request with the loop time past which it fails for want of room.
        self.requests: collections.deque[tuple[asyncio.Future, tuple, float]] = collections.deque()
        self.fd = session._room_fd()
        self.timer_fd = session._room_timer_fd(self.fd)
        # Gives the eventfd back once, from stop() or when the closed loop has let this go.
        self.release_fd = weakref.finalize(self, session._release_room_fd, self.fd)
        self.release_fd.atexit = False
        self.timer: asyncio.TimerHandle | None = None  # the earliest time limit, or a retry at once
        self.earliest = math.inf  # no request's time limit comes before it
        loop.add_reader(self.fd, self.on_room)
        loop.add_reader(self.timer_fd, self.on_room)

    def add(self, future: asyncio.Future, args: tuple, deadline: float) -> None:
        self.requests.append((future, args, deadline))
        self.earliest = min(self.earliest, deadline)
        self.arm()  # again: get_stats() counts the requests waiting

    def arm(self) -> None:
        """Has the eventfd raised when room frees (a paced session: the timerfd at its next slot); the
        earliest time limit is kept by a loop timer, which a millisecond more does not harm."""
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        try:
            retry_after = self.session._arm_room_fd(self.fd, len(self.requests))
        except Exception as error:  # closed meanwhile: the requests fail with the session's own error
            self.fail_all(error)
            return
        delay = self.earliest - self.loop.time() if retry_after is None else retry_after
        if delay != math.inf:
            self.timer = self.loop.call_later(max(delay, 0.0), self.on_room)

    def on_room(self) -> None:
        for fd in (self.fd, self.timer_fd):
            try:
                os.eventfd_read(fd)
            except BlockingIOError:
                pass  # woken by the other one or the timer, or the event was read already
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        while self.requests:
            future, args, _ = self.requests[0]
            try:
                accepted = self.session._try_submit_for_loop(self.loop, _settle, future, *args)
            except Exception as error:
                self.requests.popleft()
                _fail(future, error)
                continue
            if not accepted:
                break
            self.requests.popleft()
        if self.loop.time() >= self.earliest:
            self.fail_expired()
        if self.requests:
            self.arm()
        else:
            self.stop()

    def fail_expired(self) -> None:
        """Fails the requests whose time limit has passed, wherever they wait, and finds the next limit."""
        now = self.loop.time()
        kept: collections.deque[tuple[asyncio.Future, tuple, float]] = collections.deque()
        for request in self.requests:
            future, _, deadline = request
            if now < deadline:
                kept.append(request)
                continue
            self.session._note_not_admitted(False)
            _fail(future, QueueFull(SUBMIT_TIMED_OUT))
        self.requests = kept
        self.earliest = min((deadline for _, _, deadline in kept), default=math.inf)

    def fail_all(self, error: BaseException) -> None:
        while self.requests:
            _fail(self.requests.popleft()[0], error)
        self.stop()

    def stop(self) -> None:
        self.loop.remove_reader(self.fd)
        self.loop.remove_reader(self.timer_fd)
        self.release_fd()
        _waiting_here().pop(self.key, None)


_threads = threading.local()


def _waiting_here() -> weakref.WeakValueDictionary[tuple, _Waiting]:
    """The sessions with requests waiting for room on the loops of this thread, by loop and session; held
    weakly, since what holds them is the loop (see _Waiting)."""
    try:
        return _threads.waiting
    except AttributeError:
        _threads.waiting = weakref.WeakValueDictionary()
        return _threads.waiting


async def run_async(
    session: InferenceSession,
    output_names: Any,
    input_feed: Any,
    run_options: Any = None,
    *,
    timeout: float | None = SUBMIT_LIMIT_S,
    executor: concurrent.futures.Executor | None = None,
) -> list[np.ndarray]:
    """Runs one request and returns its outputs (as ``session.run`` would) without blocking the loop.

    Raises RuntimeError with the engine's error text ("Inference failed", ...) when the request fails, and
    "session is closed" when the session is closed before it ran; the errors of the submission (bad inputs)
    are raised as ``session.run_async`` raises them, and a request that finds no room for ``timeout``
    seconds (10 by default, None: no limit, 0: none at all) fails with ``QueueFull`` as ``session.run_async``
    does, counted in ``get_stats()`` the same way. Cancelling the await does not cancel the request: it still
    runs, and its result is discarded. ``executor`` is no longer used (submissions are made on the loop's own
    thread); it is accepted for the programs that pass one.
    """
    del executor
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))):
        raise TypeError("timeout must be a number of seconds or None")
    if timeout is not None and not timeout >= 0:
        raise ValueError("timeout must be a non-negative number or None")
    loop = asyncio.get_running_loop()
    future: asyncio.Future = loop.create_future()
    args = (output_names, input_feed, run_options)
    key = (loop, id(session))
    waiting = _waiting_here().get(key)
    # Behind requests already waiting, so that they are submitted in the order they came.
    if waiting is None and session._try_submit_for_loop(loop, _settle, future, *args):
        return await future
    if timeout == 0:
        session._note_not_admitted(True)
        raise QueueFull(_core._NO_ROOM_NOW)
    if waiting is None:
        waiting = _waiting_here()[key] = _Waiting(session, loop, key)
    waiting.add(future, args, math.inf if timeout is None else loop.time() + timeout)
    del waiting  # the loop holds it, not this await (see _Waiting)
    return await future
