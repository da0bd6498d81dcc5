"""Load drivers: each pushes requests through sessions in one of the ways users do and times it.

Every driver returns (completed requests, elapsed seconds) and raises if any request failed, so a
figure is never taken from a run that went wrong.
"""

import threading
import time

BATCH_OPTION = {"vusk_vandor_dispatch_batch": True}
DEADLINE_S = 120.0


def sync_loop(session, feed, n):
    start = time.perf_counter()
    for _ in range(n):
        session.run(None, feed)
    return n, time.perf_counter() - start


def sync_threads(sessions, feed, n, threads):
    """`threads` Python threads call `run`, thread i on sessions[i % len(sessions)]."""
    per_thread = max(1, n // threads)
    ready = threading.Barrier(threads + 1)
    failures = []

    def work(session):
        ready.wait()
        try:
            for _ in range(per_thread):
                session.run(None, feed)
        except Exception as exc:  # reported on the main thread below
            failures.append(exc)

    workers = [threading.Thread(target=work, args=(sessions[i % len(sessions)],)) for i in range(threads)]
    for worker in workers:
        worker.start()
    ready.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return per_thread * threads, elapsed


def async_stream(session, feed, n):
    """One thread submits `n` requests with `run_async`; the clock stops at the last callback."""
    finished = threading.Event()
    state = {"count": 0, "error": ""}

    def on_done(results, user_data, err):
        # Callbacks run one at a time on the engine's callback thread, so no lock is needed.
        if err and not state["error"]:
            state["error"] = err
        state["count"] += 1
        if state["count"] == n:
            finished.set()

    start = time.perf_counter()
    for _ in range(n):
        session.run_async(None, feed, on_done)
    if not finished.wait(DEADLINE_S):
        raise RuntimeError(f"run_async: only {state['count']} of {n} callbacks arrived")
    elapsed = time.perf_counter() - start
    if state["error"]:
        raise RuntimeError(f"run_async: {state['error']}")
    return n, elapsed


def pipeline_stream(session, feed, n, depth):
    """`n` results from `run_pipeline`; the `depth` requests still in flight at the end are not counted."""
    start = time.perf_counter()
    results = 0
    for call in range(n + depth):
        if session.run_pipeline(feed, depth, call == 0) is not None:
            results += 1
    elapsed = time.perf_counter() - start
    if results != n:
        raise RuntimeError(f"run_pipeline returned {results} results, expected {n}")
    return n, elapsed


def batch_loop(session, feed, batch, n):
    """Batch dispatch: `run` with the batch option on a feed of `batch` samples per input."""
    calls = max(1, n // batch)
    start = time.perf_counter()
    for _ in range(calls):
        session.run(None, feed, BATCH_OPTION)
    return calls * batch, time.perf_counter() - start


def best_rate(drive, trials=3, warmup=None):
    """Requests per second of the best of `trials` runs of `drive()`, after one warm-up call.

    The best, not the mean: the machines are shared, and noise only ever makes a run slower.
    """
    (warmup or drive)()
    rates = []
    for _ in range(trials):
        done, elapsed = drive()
        rates.append(done / elapsed)
    return max(rates)
