"""asyncio throughput: ``aio.run_async`` against direct ``session.run_async`` calls on the loop's thread.

Both keep `concurrency` awaits outstanding on one session (only a schedule given), each coroutine awaiting
one request after another, and deliver results through ``loop.call_soon_threadsafe``. The direct loop calls
``session.run_async`` on the loop's thread, which blocks the loop while the engine has no room; ``aio``
never blocks it. The rate is taken over a window after a warm-up, so the awaits are all outstanding while it
is measured; the session is then closed without waiting, which ends the awaits still outstanding.
"""

import asyncio
import time

import models
import numpy as np

from vusk_tolvane_nimbat_async import InferenceSession, aio
from vusk_tolvane_nimbat_async.feeds import random_feed

VARIANTS = ("aio", "direct")


def _settle(future, results, err):
    if not future.done():
        if err:
            future.set_exception(RuntimeError(err))
        else:
            future.set_result(results)


async def _measure(session, feed, variant, concurrency, warm_s, window_s):
    loop = asyncio.get_running_loop()
    completed = 0

    def done(results, future, err):
        loop.call_soon_threadsafe(_settle, future, results, err)

    async def direct_request():
        future = loop.create_future()
        session.run_async(None, feed, done, future)
        return await future

    request = (lambda: aio.run_async(session, None, feed)) if variant == "aio" else direct_request

    async def keep_one_outstanding():
        nonlocal completed
        while True:
            await request()
            completed += 1

    tasks = [asyncio.ensure_future(keep_one_outstanding()) for _ in range(concurrency)]
    await asyncio.sleep(warm_s)
    first, began = completed, time.perf_counter()
    await asyncio.sleep(window_s)
    count, elapsed = completed - first, time.perf_counter() - began
    for task in tasks:
        task.cancel()
    session.close(wait=False)
    results = await asyncio.gather(*tasks, return_exceptions=True)
    failures = [r for r in results if not isinstance(r, (asyncio.CancelledError, RuntimeError))]
    if failures:
        raise failures[0]
    return count / elapsed


def rate(path, variant, concurrency, warm_s, window_s):
    """Requests per second of one variant with `concurrency` awaits outstanding, on a fresh session."""
    session = InferenceSession(str(path), provider_options=models.three_cores())
    feed = random_feed(session, np.random.default_rng(0))
    return asyncio.run(_measure(session, feed, variant, concurrency, warm_s, window_s))


def best_rates(path, concurrency, warm_s, window_s, trials):
    """The best rate of each variant over `trials`, the variants taking turns so both meet the same load."""
    best = dict.fromkeys(VARIANTS, 0.0)
    for _ in range(trials):
        for variant in VARIANTS:
            best[variant] = max(best[variant], rate(path, variant, concurrency, warm_s, window_s))
    return best
