"""Throughput and latency of a model in each mode of execution, with random inputs of the right kind.

The CLI's ``bench`` and ``demo`` commands and the benchmarks in ``bench/`` share this code. Every mode
gets a fresh session, so no queued work of one mode spills into the figures of the next.
"""

from __future__ import annotations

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


class _Recorder:
    """Latencies and failures of one measured run; written by request threads and the callback thread."""

    def __init__(self, total: int, bar: tqdm):
        self.total = total
        self.bar = bar
        self.latencies: list[float] = []
        self.errors = 0
        self.first_error = ""
        self._lock = threading.Lock()  # guards the lists and counts; request threads and callbacks record
        self._done = threading.Condition(self._lock)  # the last record wakes the waiting main thread

    def record(self, latency: float, err: str = "") -> None:
        with self._lock:
            self.latencies.append(latency)
            if err:
                self.errors += 1
                self.first_error = self.first_error or err
            self._done.notify_all()
        self.bar.update(1)

    def wait_all(self, deadline_s: float) -> None:
        with self._lock:
            if not self._done.wait_for(lambda: len(self.latencies) >= self.total, timeout=deadline_s):
                raise RuntimeError(f"only {len(self.latencies)} of {self.total} requests completed in time")


def _split(total: int, parts: int) -> list[int]:
    """``total`` items over ``parts`` workers, as evenly as possible."""
    base, extra = divmod(total, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def _run_threads(counts: Iterable[int], body: Callable[[int], None]) -> None:
    """Runs ``body(count)`` on one thread per count and re-raises the first failure."""
    failures: list[BaseException] = []

    def guarded(count: int) -> None:
        try:
            body(count)
        except BaseException as exc:  # reported on the calling thread below
            failures.append(exc)

    threads = [threading.Thread(target=guarded, args=(c,), name=f"bench-{i}") for i, c in enumerate(counts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def _measure_sync(session, feed, rec: _Recorder, cfg: BenchConfig) -> None:
    def body(count: int) -> None:
        for _ in range(count):
            start = time.perf_counter()
            try:
                session.run(None, feed)
                err = ""
            except RuntimeError as exc:
                err = str(exc)
            rec.record(time.perf_counter() - start, err)

    _run_threads(_split(rec.total, cfg.threads), body)


def _measure_async(session, feed, rec: _Recorder, cfg: BenchConfig) -> None:
    def done(results, start, err):
        rec.record(time.perf_counter() - start, err)

    def body(count: int) -> None:
        for _ in range(count):
            session.run_async(None, feed, done, time.perf_counter())

    _run_threads(_split(rec.total, cfg.threads), body)
    rec.wait_all(COMPLETION_DEADLINE_S)


def _measure_pipeline(session, feed, rec: _Recorder, cfg: BenchConfig) -> None:
    # One loop, as the mode is meant to be used; results come back in submission order, so the
    # submission times form a queue. The last `depth` results need as many extra submissions to
    # come out; those extra requests are not counted.
    started: list[float] = []
    returned = 0
    calls = 0
    while returned < rec.total:
        started.append(time.perf_counter())
        calls += 1
        try:
            out = session.run_pipeline(feed, cfg.depth, calls == 1)
            err = ""
        except RuntimeError as exc:
            out, err = None, str(exc)
        if out is not None or err:
            rec.record(time.perf_counter() - started[returned], err)
            returned += 1


def _measure_batch(session, feed, rec: _Recorder, cfg: BenchConfig) -> None:
    # Every call runs `batch` samples; the recorder counts samples, the latency is that of the call.
    def body(count: int) -> None:
        for _ in range(count):
            start = time.perf_counter()
            try:
                session.run(None, feed, BATCH_RUN_OPTIONS)
                err = ""
            except RuntimeError as exc:
                err = str(exc)
            latency = time.perf_counter() - start
            for _ in range(cfg.batch):
                rec.record(latency, err)

    calls = -(-rec.total // cfg.batch)
    _run_threads(_split(calls, cfg.threads), body)


_MEASURE = {
    "sync": _measure_sync,
    "async": _measure_async,
    "pipeline": _measure_pipeline,
    "batch": _measure_batch,
}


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
        rec = _Recorder(total, bar)
        start = time.perf_counter()
        _MEASURE[mode](session, feed, rec, cfg)
        seconds = time.perf_counter() - start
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
        **common,
    )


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
) -> list[BenchResult]:
    """Measures each mode; speed-ups are against single-request ``sync`` on the same options.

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
    return results


def format_table(results: Sequence[BenchResult]) -> str:
    """A plain-text table of the figures, one row per result."""
    header = [
        "setting",
        "mode",
        "threads",
        "depth",
        "batch",
        "req/s",
        "p50 ms",
        "p90 ms",
        "p99 ms",
        "speed-up",
    ]
    rows = [header]
    for r in results:
        if not r.requests:
            rows.append([r.label, r.mode, "-", "-", "-", "skipped", "", "", "", r.note])
            continue
        speedup = f"{r.speedup:.2f}x" if r.speedup is not None else "-"
        if r.note:
            speedup += f"  ({r.note})"
        rows.append(
            [
                r.label,
                r.mode,
                str(r.threads),
                "-" if r.depth is None else str(r.depth),
                "-" if r.batch is None else str(r.batch),
                f"{r.throughput:.1f}",
                f"{r.p50_ms:.2f}",
                f"{r.p90_ms:.2f}",
                f"{r.p99_ms:.2f}",
                speedup,
            ]
        )
    if not any(row[0] for row in rows[1:]):
        rows = [row[1:] for row in rows]
    return tables.render(
        rows, right=[i for i, title in enumerate(rows[0]) if title not in ("setting", "mode")]
    )


def report(results: Sequence[BenchResult], **meta: Any) -> dict[str, Any]:
    """The figures as a JSON-ready record, with whatever describes the run (model, runtime, settings)."""
    return {**meta, "results": [r.as_dict() for r in results]}
