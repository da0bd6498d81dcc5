"""The futures ``InferenceSession.submit`` returns: ``concurrent.futures.Future`` that refuse a wait in a
callback which could never end.

A session's futures are resolved on its callback thread, the thread that also runs their done callbacks and
the session's ``run_async`` callbacks. Waiting there for one still pending would hold up the very thread that
has to resolve it, and a callback of session A waiting for a future of B while B's callback waits for A would
hold up each other; ``result()`` and ``exception()`` refuse both at once instead of waiting for ever (or for
their whole timeout), as ``run`` refuses them.
"""

from __future__ import annotations

import concurrent.futures
import functools
from typing import Any

from . import _core


class SessionFuture(concurrent.futures.Future):
    """A future of one request. Made by the session's ``submit``, which knows its engine by ``engine`` (an
    opaque number), and resolved on that engine's callback thread; any thread may wait for it but where the
    wait could never end."""

    def __init__(self, engine: int) -> None:
        super().__init__()
        self._engine = engine

    def result(self, timeout: float | None = None) -> Any:
        if self.done():
            return super().result()
        return _core._wait_for_future(self._engine, functools.partial(super().result, timeout))

    def exception(self, timeout: float | None = None) -> BaseException | None:
        if self.done():
            return super().exception()
        return _core._wait_for_future(self._engine, functools.partial(super().exception, timeout))
