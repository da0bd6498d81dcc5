"""Requests per second of the package's load drivers, taken as the best of a few timed runs."""

from vusk_tolvane_nimbat_async import benchmark


def timed(mode, sessions, feed, n, threads=1, depth=3, batch=1):
    """(requests, seconds) of `n` requests (batch samples, rounded up to whole calls) in one of the
    package's modes; raises if any request failed, so a figure is never taken from a run that went wrong."""
    rec = benchmark.Recorder(-(-n // batch) * batch)
    seconds = benchmark.drive(mode, sessions, feed, rec, threads, depth, batch)
    if rec.errors:
        raise RuntimeError(
            f"{mode}: {rec.errors} of {rec.total} requests failed, the first: {rec.first_error}"
        )
    return rec.total, seconds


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
