"""The futures ``InferenceSession.submit`` returns: ``concurrent.futures.Future`` that refuse a wait in a
callback which could never end.

A session's futures are resolved on its callback thread, the thread that also runs their done callbacks and
the session's ``run_async`` callbacks. Waiting there for one still pending would hold up the very thread that
has to resolve it, and a callback of session A waiting for a future of B while B's callback waits for A would
hold up each other; ``result()`` and ``exception()`` refuse both at once instead of waiting for ever (or for
their whole timeout), as ``run`` refuses them. In a forked child no engine thread exists to resolve a future
inherited pending, so waiting for one is refused there too.
"""

from __future__ import annotations

import concurrent.futures
import functools
import os
from typing import Any

from . import _core

WAIT_AFTER_FORK = (
    "a future of submit cannot be waited for in a forked child: it is resolved in the process that made it"
)

# Forks seen by this process and its ancestors: a future made before a fork holds a smaller count.
_forks = 0


def _count_fork() -> None:
    global _forks
    _forks += 1


os.register_at_fork(after_in_child=_count_fork)


class SessionFuture(concurrent.futures.Future):
    """A future of one request. Made by the session's ``submit``, which knows its engine by ``engine`` (an
    opaque number), and resolved on that engine's callback thread; any thread may wait for it but where the
    wait could never end."""

    def __init__(self, engine: int) -> None:
        super().__init__()
        self._engine = engine
        self._forks = _forks

    def result(self, timeout: float | None = None) -> Any:
        if self.done():
            return super().result()
        return self._wait(functools.partial(super().result, timeout))

    def exception(self, timeout: float | None = None) -> BaseException | None:
        if self.done():
            return super().exception()
        return self._wait(functools.partial(super().exception, timeout))

    def _wait(self, wait: functools.partial) -> Any:
        if self._forks != _forks:
            raise RuntimeError(WAIT_AFTER_FORK)
        return _core._wait_for_future(self._engine, wait)
