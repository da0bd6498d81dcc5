"""The futures ``InferenceSession.submit`` returns: ``concurrent.futures.Future`` that refuse a wait which
could never end.

A session's futures are resolved on its callback thread, the thread that also runs their done callbacks and
the session's ``run_async`` callbacks. Waiting there for one still pending would hold up the very thread
that has to resolve it, so ``result()`` and ``exception()`` refuse at once instead of waiting for ever (or
for their whole timeout).
"""

from __future__ import annotations

import concurrent.futures
from typing import Any

from . import _core

WAIT_ON_OWN_CALLBACK_THREAD = (
    "a future of submit cannot be waited for on its session's own callback thread, which is the thread that "
    "resolves it; use add_done_callback"
)


class SessionFuture(concurrent.futures.Future):
    """A future of one request. Made by the session's ``submit`` (which knows its engine by ``engine``, an
    opaque number) and resolved on that engine's callback thread; any thread may wait for it but that one."""

    def __init__(self, engine: int) -> None:
        super().__init__()
        self._engine = engine

    def _refuse_a_wait_for_itself(self) -> None:
        # Once resolved, the engine may be gone and its number reused: only a pending future is checked.
        if not self.done() and _core._running_callback_engine() == self._engine:
            raise RuntimeError(WAIT_ON_OWN_CALLBACK_THREAD)

    def result(self, timeout: float | None = None) -> Any:
        self._refuse_a_wait_for_itself()
        return super().result(timeout)

    def exception(self, timeout: float | None = None) -> BaseException | None:
        self._refuse_a_wait_for_itself()
        return super().exception(timeout)
