"""Throughput and latency of a model in each mode of execution, with random inputs of the right kind.

The CLI's ``bench`` and ``demo`` commands and the benchmarks in ``bench/`` share this code. Every mode
gets a fresh session, so no queued work of one mode spills into the figures of the next.
"""

from __future__ import annotations

import re
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np
from tqdm import tqdm  # type: ignore[import-untyped]

from . import _core, tables
from .feeds import random_feed

MODES = ("sync", "async", "pipeline", "batch")
BATCH_RUN_OPTIONS = {"vusk_vandor_dispatch_batch": True}

# How long one mode may take before the benchmark gives up on missing completions.
COMPLETION_DEADLINE_S = 600.0


def worker_count(provider_options: Mapping[str, Any]) -> int:
    """The worker threads a session opens with these (valid) options: one per distinct scheduled core,
    or one for the core mask, times ``threads_per_core``."""
    schedule = provider_options.get("schedule")
    if schedule is None or isinstance(schedule, int):
        cores = 1
    elif isinstance(schedule, str):
        cores = len({int(item) for item in re.split(r"[\s,\[\]]+", schedule) if item})
    else:
        cores = len({int(item) for item in schedule})
    return cores * int(provider_options.get("threads_per_core", 1))


def npu_cores(provider_options: Mapping[str, Any]) -> int:
    """The NPU cores the requests of a session with these options are dealt over: the distinct scheduled
    cores, or one without a schedule (a core mask makes one run use several cores, not several runs)."""
    return worker_count({**provider_options, "threads_per_core": 1})


def options_text(provider_options: Mapping[str, Any]) -> str:
    """Provider options as the ``-o`` arguments that give them, or ``defaults``."""
    parts = []
    for key, value in provider_options.items():
        if key == "schedule" and isinstance(value, (list, tuple)):
            value = ",".join(map(str, value))
        values = value if isinstance(value, (list, tuple)) else [value]
        parts += [f"{key}={item}" for item in values]
    return " ".join(parts) or "defaults"


def batch_refusal(session: _core.InferenceSession) -> str | None:
    """Why batch dispatch cannot split this model's inputs, or None when it can."""
    for node in session.get_inputs():
        if not node.shape or node.shape[0] > 1:
            return f"input {node.name!r} of shape {node.shape} has no batch dimension of 1"
    return None


@dataclass
class BenchResult:
    """Figures of one mode on one session configuration."""

    label: str
    mode: str
    requests: int
    threads: int
    depth: int | None
    batch: int | None
    seconds: float
    throughput: float
    p50_ms: float
    p90_ms: float
    p99_ms: float
    speedup: float | None = None
    errors: int = 0
    note: str = ""
    provider_options: dict[str, Any] = field(default_factory=dict)
    workers: int = 1
    # Per worker: its core (None without a schedule) and the fraction of the run it spent in runtime calls.
    busy: list[dict[str, Any]] = field(default_factory=list)
    run_ms: float | None = None  # the workers' time in runtime calls per request, measured
    npu_limit: float | None = None  # requests per second the NPU cores allow (see npu_limit)
    npu_fraction: float | None = None  # throughput as a fraction of npu_limit

    def as_dict(self) -> dict[str, Any]:
        return asdict(self)


@dataclass
class BenchConfig:
    """What to measure: request count, warm-up, and the knobs of the modes."""

    requests: int = 200
    warmup: int = 10
    depth: int = 3
    batch: int = 4
    threads: int = 1
    progress: bool = True
    seed: int = 0

    def __post_init__(self) -> None:
        for name in ("requests", "depth", "batch", "threads"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1")
        if self.warmup < 0:
            raise ValueError("warmup must not be negative")


class Recorder:
    """Latencies and failures of one measured run; written by request threads and the callback thread,
    read by the thread that drives the run once it is over."""

    def __init__(self, total: int, bar: tqdm | None = None):
        self.total = total  # requests (batch samples) the run is to complete
        self.bar = bar  # advanced by every record, when given
        # Appended without the lock: one list append is atomic under the interpreter lock, and the
        # count it makes is all the waiting driver thread reads before the run is over.
        self.latencies: list[float] = []
        self.errors = 0
        self.first_error = ""
        self._lock = threading.Lock()  # guards the error count and text; failed requests record them
        self._done = threading.Condition(self._lock)  # the last record wakes the waiting driver thread

    def record(self, latency: float, err: str = "", count: int = 1) -> None:
        """``count`` results (the samples of one batch call) that took ``latency`` seconds."""
        if count == 1:
            self.latencies.append(latency)
        else:
            self.latencies.extend([latency] * count)
        if err:
            with self._lock:
                self.errors += count
                self.first_error = self.first_error or err
        if len(self.latencies) >= self.total:
            with self._lock:
                self._done.notify_all()
        if self.bar is not None:
            self.bar.update(count)

    def wait_all(self, deadline_s: float) -> None:
        with self._lock:
            if not self._done.wait_for(lambda: len(self.latencies) >= self.total, timeout=deadline_s):
                raise RuntimeError(f"only {len(self.latencies)} of {self.total} requests completed in time")


def _split(total: int, parts: int) -> list[int]:
    """``total`` items over ``parts`` workers, as evenly as possible."""
    base, extra = divmod(total, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def _run_threads(counts: Iterable[int], body: Callable[[int, int], None]) -> float:
    """Runs ``body(index, count)`` on one thread per count, all released at once, and returns the
    ``perf_counter`` time of the release; re-raises the first failure once every thread has ended.
    A single count runs on the calling thread, as a caller's own loop would."""
    counts = list(counts)
    if len(counts) == 1:
        start = time.perf_counter()
        body(0, counts[0])
        return start
    ready = threading.Barrier(len(counts) + 1)
    failures: list[BaseException] = []

    def guarded(index: int, count: int) -> None:
        ready.wait()
        try:
            body(index, count)
        except BaseException as exc:  # reported on the calling thread below
            failures.append(exc)

    threads = [threading.Thread(target=guarded, args=(i, c), name=f"bench-{i}") for i, c in enumerate(counts)]
    for t in threads:
        t.start()
    ready.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return start


def _measure_runs(sessions, feed, rec: Recorder, threads: int, samples: int, run_options) -> float:
    """``run`` calls from ``threads`` threads; each call records ``samples`` results with its latency."""

    def body(index: int, count: int) -> None:
        run, clock, record = sessions[index % len(sessions)].run, time.perf_counter, rec.record
        for _ in range(count):
            start = clock()
            try:
                run(None, feed, run_options)
                err = ""
            except RuntimeError as exc:
                err = str(exc)
            record(clock() - start, err, samples)

    return _run_threads(_split(-(-rec.total // samples), threads), body)


def _measure_sync(sessions, feed, rec: Recorder, threads: int, depth: int, batch: int) -> float:
    return _measure_runs(sessions, feed, rec, threads, 1, None)


def _measure_async(sessions, feed, rec: Recorder, threads: int, depth: int, batch: int) -> float:
    def done(results, start, err):
        rec.record(time.perf_counter() - start, err)

    def body(index: int, count: int) -> None:
        session = sessions[index % len(sessions)]
        for _ in range(count):
            session.run_async(None, feed, done, time.perf_counter())

    start = _run_threads(_split(rec.total, threads), body)
    rec.wait_all(COMPLETION_DEADLINE_S)
    return start


def _measure_pipeline(sessions, feed, rec: Recorder, threads: int, depth: int, batch: int) -> float:
    # One loop, as the mode is meant to be used; results come back in submission order, so the
    # submission times form a queue. The last `depth` results come out of the drain.
    session = sessions[0]
    started: list[float] = []
    returned = 0
    for calls in range(rec.total):
        started.append(time.perf_counter())
        try:
            out = session.run_pipeline(feed, depth, calls == 0)
            err = ""
        except RuntimeError as exc:
            out, err = None, str(exc)
        if out is not None or err:
            rec.record(time.perf_counter() - started[returned], err)
            returned += 1
    try:
        drained, err = session.drain_pipeline(), ""
    except RuntimeError as exc:
        drained, err = [], str(exc)
    # A failed request ends the drain: it and the requests after it count as failed.
    for k in range(returned, rec.total):
        rec.record(time.perf_counter() - started[k], "" if k - returned < len(drained) else err)
    return started[0] if started else time.perf_counter()


def _measure_batch(sessions, feed, rec: Recorder, threads: int, depth: int, batch: int) -> float:
    # Every call runs `batch` samples; the recorder counts samples, the latency is that of the call.
    return _measure_runs(sessions, feed, rec, threads, batch, BATCH_RUN_OPTIONS)


_MEASURE = {
    "sync": _measure_sync,
    "async": _measure_async,
    "pipeline": _measure_pipeline,
    "batch": _measure_batch,
}


def drive(
    mode: str,
    sessions: Sequence[_core.InferenceSession],
    feed: Any,
    rec: Recorder,
    threads: int = 1,
    depth: int = 3,
    batch: int = 1,
) -> float:
    """Pushes ``rec.total`` requests through ``sessions`` in ``mode`` and returns the seconds they took.

    ``threads`` Python threads issue ``sync``, ``async`` and ``batch`` requests, thread i on
    ``sessions[i % len(sessions)]``; ``pipeline`` is one loop on the first session, ``depth`` deep. For
    ``batch``, ``feed`` holds ``batch`` samples per input and ``rec`` counts samples. The clock starts once
    every thread is ready and stops at the last result (for ``async``, the last callback). Failed requests
    are counted in ``rec``, not raised.
    """
    if mode not in _MEASURE:
        raise ValueError(f"unknown mode {mode!r}; expected one of {', '.join(MODES)}")
    start = _MEASURE[mode](sessions, feed, rec, threads, depth, batch)
    return time.perf_counter() - start


def run_mode(
    model_path,
    mode: str,
    provider_options: Mapping[str, Any] | None = None,
    config: BenchConfig | None = None,
    label: str = "",
) -> BenchResult:
    """Measures one mode on a fresh session of the model and returns its figures."""
    if mode not in _MEASURE:
        raise ValueError(f"unknown mode {mode!r}; expected one of {', '.join(MODES)}")
    cfg = config or BenchConfig()
    options = dict(provider_options or {})
    session = _core.InferenceSession(str(model_path), provider_options=options)
    rng = np.random.default_rng(cfg.seed)
    batch = cfg.batch if mode == "batch" else None
    threads = 1 if mode == "pipeline" else cfg.threads
    common: dict[str, Any] = dict(label=label, mode=mode, threads=threads, provider_options=options)
    common["workers"] = worker_count(options)
    common.update(depth=cfg.depth if mode == "pipeline" else None, batch=batch)
    if batch is not None and (why := batch_refusal(session)):
        return BenchResult(
            requests=0, seconds=0.0, throughput=0.0, p50_ms=0.0, p90_ms=0.0, p99_ms=0.0, note=why, **common
        )

    single = random_feed(session, rng)
    feed = random_feed(session, rng, batch) if batch is not None else single
    for _ in range(cfg.warmup):
        session.run(None, single)
    total = -(-cfg.requests // cfg.batch) * cfg.batch if batch is not None else cfg.requests
    desc = f"{label} {mode}".strip()
    with tqdm(total=total, desc=desc, unit="req", leave=False, disable=None if cfg.progress else True) as bar:
        rec = Recorder(total, bar)
        before = session.get_stats()
        seconds = drive(mode, [session], feed, rec, threads, cfg.depth, cfg.batch)
        after = session.get_stats()
        busy = busy_fractions(before, after, seconds)
    runs = sum(w["runs"] for w in after["workers"]) - sum(w["runs"] for w in before["workers"])
    busy_s = sum(w["busy_seconds"] for w in after["workers"])
    busy_s -= sum(w["busy_seconds"] for w in before["workers"])
    del session
    ms = np.percentile(np.asarray(rec.latencies) * 1e3, [50, 90, 99])
    note = f"{rec.errors} failed: {rec.first_error}" if rec.errors else ""
    return BenchResult(
        requests=total,
        seconds=seconds,
        throughput=total / seconds if seconds > 0 else float("inf"),
        p50_ms=float(ms[0]),
        p90_ms=float(ms[1]),
        p99_ms=float(ms[2]),
        errors=rec.errors,
        note=note,
        busy=busy,
        run_ms=busy_s / runs * 1e3 if runs else None,
        **common,
    )


def npu_limit(provider_options: Mapping[str, Any], run_s: float) -> float:
    """Requests per second that the NPU cores of a session with these options allow, when one run takes
    ``run_s`` seconds on one core: the cores over the run time."""
    return npu_cores(provider_options) / run_s


def set_npu_fractions(results: Sequence[BenchResult], run_s: float | None, baseline: BenchResult) -> None:
    """Each measured row's NPU limit and its throughput's fraction of it. ``run_s`` is one run's time on
    one core when known (the simulator's model file says); otherwise the single-request baseline's time in
    the runtime's calls per request stands for it, which also counts their host work (input conversion,
    output copies), so that the limit is a lower bound and the fractions may exceed what a board reaches."""
    if run_s is None and baseline.run_ms:
        run_s = baseline.run_ms / 1e3
    if not run_s:
        return
    for r in results:
        if r.requests:
            r.npu_limit = npu_limit(r.provider_options, run_s)
            r.npu_fraction = r.throughput / r.npu_limit


def busy_fractions(
    before: Mapping[str, Any], after: Mapping[str, Any], seconds: float
) -> list[dict[str, Any]]:
    """Each worker's core and the fraction of ``seconds`` it spent in runtime calls, between two
    ``get_stats()`` figures of one session."""
    return [
        {"core": late["core"], "fraction": (late["busy_seconds"] - early["busy_seconds"]) / seconds}
        for early, late in zip(before["workers"], after["workers"], strict=True)
        if seconds > 0
    ]


def busy_text(busy: Sequence[Mapping[str, Any]]) -> str:
    """``core:fraction`` per worker, ``any`` for the core of a worker without a schedule."""
    return " ".join(f"{'any' if w['core'] is None else w['core']}:{w['fraction']:.2f}" for w in busy) or "-"


def set_speedups(results: Sequence[BenchResult], baseline: BenchResult) -> None:
    """Speed-up of every measured row against the baseline's throughput."""
    for r in results:
        if r.requests and baseline.throughput > 0:
            r.speedup = r.throughput / baseline.throughput


def bench(
    model_path,
    modes: Sequence[str] = MODES,
    provider_options: Mapping[str, Any] | None = None,
    config: BenchConfig | None = None,
    label: str = "",
    run_s: float | None = None,
) -> list[BenchResult]:
    """Measures each mode; speed-ups are against single-request ``sync`` on the same options, and each
    row's fraction of the NPU limit is that of ``set_npu_fractions`` with ``run_s``.

    When ``sync`` with one thread is not among the measured rows, the baseline is measured first and
    listed as its own row.
    """
    cfg = config or BenchConfig()
    results = []
    baseline = None
    if "sync" not in modes or cfg.threads != 1:
        one = BenchConfig(**{**asdict(cfg), "threads": 1})
        baseline = run_mode(model_path, "sync", provider_options, one, label=label)
        baseline.note = "baseline"
        results.append(baseline)
    for mode in modes:
        result = run_mode(model_path, mode, provider_options, cfg, label=label)
        results.append(result)
        if baseline is None and mode == "sync":
            baseline = result
    assert baseline is not None
    set_speedups(results, baseline)
    set_npu_fractions(results, run_s, baseline)
    return results


def format_table(results: Sequence[BenchResult]) -> str:
    """A plain-text table of the figures, one row per result."""
    header = [
        "setting",
        "options",
        "workers",
        "mode",
        "threads",
        "depth",
        "batch",
        "req/s",
        "p50 ms",
        "p90 ms",
        "p99 ms",
        "busy",
        "of NPU",
        "speed-up",
    ]
    rows = [header]
    for r in results:
        session = [r.label, options_text(r.provider_options), str(r.workers), r.mode]
        if not r.requests:
            rows.append([*session, "-", "-", "-", "skipped", "", "", "", "", "", r.note])
            continue
        speedup = f"{r.speedup:.2f}x" if r.speedup is not None else "-"
        if r.note:
            speedup += f"  ({r.note})"
        rows.append(
            [
                *session,
                str(r.threads),
                "-" if r.depth is None else str(r.depth),
                "-" if r.batch is None else str(r.batch),
                f"{r.throughput:.1f}",
                f"{r.p50_ms:.2f}",
                f"{r.p90_ms:.2f}",
                f"{r.p99_ms:.2f}",
                busy_text(r.busy),
                "-" if r.npu_fraction is None else f"{r.npu_fraction:.2f}",
                speedup,
            ]
        )
    if not any(row[0] for row in rows[1:]):
        rows = [row[1:] for row in rows]
    return tables.render(
        rows,
        right=[i for i, title in enumerate(rows[0]) if title not in ("setting", "options", "mode", "busy")],
    )


def report(results: Sequence[BenchResult], **meta: Any) -> dict[str, Any]:
    """The figures as a JSON-ready record, with whatever describes the run (model, runtime, settings)."""
    return {**meta, "results": [r.as_dict() for r in results]}
