"""Core scaling: requests per second on three simulated cores as a fraction of cores / latency."""

import gc
from dataclasses import dataclass, field

import models
import numpy as np
import rates
from table import Row

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.feeds import random_feed

BATCH = 12


@dataclass
class Scenario:
    name: str
    mode: str  # run, threads, per_core, async, pipeline, batch
    options: dict = field(default_factory=dict)  # provider options on top of one worker per core
    threads: int = 1
    depth: int = 3
    target: float | None = None
    schedule: bool = True  # one worker per core; False leaves the automatic core mask to pick idle cores

    def provider_options(self):
        return models.three_cores(**self.options) if self.schedule else dict(self.options)

    def settings(self):
        parts = [] if self.schedule else ["no schedule (core mask auto)"]
        parts += [f"{key}={value}" for key, value in self.options.items()]
        if self.mode in ("threads", "per_core"):
            parts.append(f"{self.threads} threads")
        if self.mode == "pipeline":
            parts.append(f"depth={self.depth}")
        if self.mode == "batch":
            parts.append(f"batch={BATCH}")
        return ", ".join(parts) or "defaults"


def open_sessions(path, scenario):
    if scenario.mode == "per_core":
        return [
            InferenceSession(str(path), provider_options={"schedule": [core]}) for core in range(models.CORES)
        ]
    return [InferenceSession(str(path), provider_options=scenario.provider_options())]


def driver_for(scenario, sessions, n):
    session = sessions[0]
    rng = np.random.default_rng(0)
    feed = random_feed(session, rng)
    if scenario.mode == "run":
        return lambda count=n: rates.timed("sync", sessions, feed, count)
    if scenario.mode in ("threads", "per_core"):
        return lambda count=n: rates.timed("sync", sessions, feed, count, threads=scenario.threads)
    if scenario.mode == "async":
        return lambda count=n: rates.timed("async", sessions, feed, count)
    if scenario.mode == "pipeline":
        return lambda count=n: rates.timed("pipeline", sessions, feed, count, depth=scenario.depth)
    if scenario.mode == "batch":
        batch = random_feed(session, rng, BATCH)
        return lambda count=n: rates.timed("batch", sessions, batch, count, batch=BATCH)
    raise ValueError(scenario.mode)


def fraction_of_ideal(path, ideal, scenario, seconds, trials):
    sessions = open_sessions(path, scenario)
    try:
        n = max(BATCH * 2, int(ideal * seconds))
        drive = driver_for(scenario, sessions, n)
        rate = rates.best_rate(drive, trials=trials, warmup=lambda: drive(max(BATCH, n // 10)))
    finally:
        del sessions
        gc.collect()
    return rate, rate / ideal


def measure(section, path, ideal, scenarios, seconds, trials, ceiling=None):
    """One row per scenario: requests per second as a fraction of `ideal` requests per second, and of
    `ceiling`, what the runtime alone reached in the same run, when given."""
    rows = []
    for scenario in scenarios:
        rate, fraction = fraction_of_ideal(path, ideal, scenario, seconds, trials)
        of_ceiling = f" ({rate / ceiling:.2f} of the runtime alone)" if ceiling else ""
        met = None if scenario.target is None else fraction >= scenario.target
        rows.append(
            Row(
                section=section,
                name=scenario.name,
                settings=scenario.settings(),
                result=f"{rate:,.0f} req/s{of_ceiling}",
                ratio=fraction,
                ratio_label="of ideal",
                target="" if scenario.target is None else f">= {scenario.target}",
                met=met,
                data={
                    "ideal": ideal,
                    "rate": rate,
                    "fraction": fraction,
                    "mode": scenario.mode,
                    "ceiling": ceiling,
                },
            )
        )
        print(f"  {section} {scenario.name} [{scenario.settings()}]: {fraction:.3f} of ideal", flush=True)
    return rows
