"""asyncio throughput: ``aio.run_async`` against direct ``session.run_async`` calls on the loop's thread.

Both keep `concurrency` awaits outstanding on one session (only a schedule given), each coroutine awaiting
one request after another, and deliver results through ``loop.call_soon_threadsafe``. The direct loop calls
``session.run_async`` on the loop's thread, which blocks the loop while the engine has no room; ``aio``
never blocks it. The rate is taken over a window after a warm-up, so the awaits are all outstanding while it
is measured; the session is then closed without waiting, which ends the awaits still outstanding.
"""

import asyncio
import threading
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


async def _measure(session, feed, variant, concurrency, warm_s, window_s, close=True):
    loop = asyncio.get_running_loop()
    completed = 0

    def done(results, future, err):
        try:
            loop.call_soon_threadsafe(_settle, future, results, err)
        except RuntimeError:  # the loop closed while the request ran
            pass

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
    if close:
        session.close(wait=False)
    else:
        await asyncio.wait(tasks)
    results = await asyncio.gather(*tasks, return_exceptions=True)
    failures = [r for r in results if not isinstance(r, (asyncio.CancelledError, RuntimeError))]
    if failures:
        raise failures[0]
    return count / elapsed


def rate(path, variant, concurrency, warm_s, window_s, loops=1, **options):
    """Requests per second of one variant with `concurrency` awaits outstanding, on a fresh session with
    `options` besides the schedule; with several `loops`, each on a thread of its own keeps its share of
    them outstanding on the one session, and the rates add up."""
    session = InferenceSession(str(path), provider_options=models.three_cores(**options))
    feed = random_feed(session, np.random.default_rng(0))
    if loops == 1:
        return asyncio.run(_measure(session, feed, variant, concurrency, warm_s, window_s))
    rates = [0.0] * loops

    def one_loop(index):
        measure = _measure(
            session, feed, variant, max(1, concurrency // loops), warm_s, window_s, close=False
        )
        rates[index] = asyncio.run(measure)

    threads = [threading.Thread(target=one_loop, args=(i,)) for i in range(loops)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    session.close(wait=False)
    return sum(rates)


def best_rates(path, concurrency, warm_s, window_s, trials, loops=1, **options):
    """The best rate of each variant over `trials`, the variants taking turns so both meet the same load."""
    best = dict.fromkeys(VARIANTS, 0.0)
    for _ in range(trials):
        for variant in VARIANTS:
            rate_now = rate(path, variant, concurrency, warm_s, window_s, loops, **options)
            best[variant] = max(best[variant], rate_now)
    return best


if __name__ == "__main__":
    import argparse
    import tempfile
    from pathlib import Path

    parser = argparse.ArgumentParser(description="aio.run_async against direct run_async, one table row each")
    parser.add_argument("--latency-us", type=int, nargs="+", default=[300, 1000, 2000])
    parser.add_argument("--concurrency", type=int, default=500)
    parser.add_argument("--loops", type=int, default=1)
    parser.add_argument("--pacing", action="store_true", help="enable_pacing on the session")
    parser.add_argument("--trials", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for latency in args.latency_us:
            path = models.tiny(Path(tmp), latency)
            options = {"enable_pacing": True} if args.pacing else {}
            best = best_rates(
                path, args.concurrency, args.seconds, args.seconds * 2, args.trials, args.loops, **options
            )
            print(
                f"{latency} us, {args.loops} loop(s), pacing {args.pacing}: aio {best['aio']:.0f}/s, "
                f"direct {best['direct']:.0f}/s, ratio {best['aio'] / best['direct']:.2f}"
            )
