"""asyncio front of ``InferenceSession.run_async``: ``await aio.run_async(session, None, feed)``.

The result is handed to the event loop's own thread with ``loop.call_soon_threadsafe``, so the
awaiting coroutine resumes on the loop, never on the engine's callback thread. The submission itself
runs in an executor thread: when the engine is saturated ``run_async`` waits for room (up to 10
seconds), and that wait must not stall the loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
from typing import Any

import numpy as np

from ._core import InferenceSession

__all__ = ["run_async"]


def _settle(future: asyncio.Future, results: list[np.ndarray] | None, err: str) -> None:
    # The awaiting task may have been cancelled while the request ran; its result is then dropped.
    if future.done():
        return
    if err:
        future.set_exception(RuntimeError(err))
    else:
        future.set_result(results)


async def run_async(
    session: InferenceSession,
    output_names: Any,
    input_feed: Any,
    run_options: Any = None,
    *,
    executor: concurrent.futures.Executor | None = None,
) -> list[np.ndarray]:
    """Runs one request and returns its outputs (as ``session.run`` would) without blocking the loop.

    Raises RuntimeError with the engine's error text ("Inference failed", ...) when the request fails,
    and the errors of ``session.run_async`` itself (bad inputs, a submission refused for more than 10
    seconds) unchanged. ``executor`` is where the submission runs; the loop's default one when None.
    Cancelling the await does not cancel the request: it still runs, and its result is discarded.
    """
    loop = asyncio.get_running_loop()
    future: asyncio.Future = loop.create_future()

    def done(results: list[np.ndarray] | None, _user_data: object, err: str) -> None:
        try:
            loop.call_soon_threadsafe(_settle, future, results, err)
        except RuntimeError:
            pass  # the loop has been closed: nobody is left to await the result

    submit = functools.partial(session.run_async, output_names, input_feed, done, None, run_options)
    await loop.run_in_executor(executor, submit)
    return await future
