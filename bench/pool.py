"""Our modes with only a schedule given, against the pool users build by hand and the runtime's ceiling.

The pool is one session per core (`schedule=[i]`), each driven by its own Python thread calling `run`;
the ceiling is the runtime alone, one context and one C++ thread per core. Every run time is measured
in the same run, so the ratios between the rows of one run time hold even when the machine is busy.
At 200 µs and 2 ms (and for every real model) `aio.run_async` is measured against a direct
`session.run_async` loop on the event loop's thread, with 500 and 5,000 awaits outstanding.
"""

from dataclasses import dataclass

import asyncio_rates
import models
import scaling
from scaling import Scenario
from table import Row

from vusk_tolvane_nimbat_async import tables

RUN_TIMES_US = (200, 500, 1000, 2000)
POOL_TARGET = 1.0  # every mode, at every run time, against the pool
ASYNCIO_RUN_TIMES_US = (200, 2000)
ASYNCIO_CONCURRENCY = (500, 5000)
ASYNCIO_TARGET = 0.9  # aio.run_async against a direct run_async loop


@dataclass
class PoolMode:
    key: str
    scenario: Scenario
    settings: str

    def ceiling_target(self, run_time_us):
        """The fraction of the ceiling the mode is to reach, or None when only the pool sets its target."""
        if self.key not in ("run_async", "run_pipeline"):
            return None
        return 0.8 if run_time_us < 500 else 0.9


# Scenarios with a schedule and nothing else: one worker per core, every other option at its default.
POOL = Scenario("pool: one session per core, one thread each calling `run`", "per_core", threads=models.CORES)
MODES = [
    PoolMode("run_async", Scenario("`run_async`", "async"), "defaults"),
    PoolMode("run_pipeline", Scenario("`run_pipeline`", "pipeline", depth=3), "depth 3"),
    PoolMode("batch", Scenario("batch dispatch", "batch"), f"batches of {scaling.BATCH}"),
]


def section_name(run_time_us, ideal):
    return f"6 pool, {run_time_us / 1000:g} ms, ideal {ideal:,.0f}/s"


def pool_row(section, rate, ideal, ceiling):
    return Row(
        section=section,
        name=POOL.name,
        settings="schedule=[i] per session",
        result=f"{rate:,.0f} req/s, {rate / ceiling:.2f}× ceiling",
        ratio=rate / ideal,
        ratio_label="of ideal",
        data={"ideal": ideal, "rate": rate, "ceiling": ceiling, "mode": "pool"},
    )


def mode_row(section, mode, run_time_us, rate, ideal, pool, ceiling):
    of_pool, of_ceiling = rate / pool, rate / ceiling
    ceiling_target = mode.ceiling_target(run_time_us)
    targets = [f">= {POOL_TARGET:.1f}× pool"]
    met = of_pool >= POOL_TARGET
    if ceiling_target is not None:
        targets.append(f">= {ceiling_target}× ceiling")
        met = met and of_ceiling >= ceiling_target
    return Row(
        section=section,
        name=mode.scenario.name,
        settings=f"schedule=0,1,2 only, {mode.settings}",
        result=f"{rate:,.0f} req/s, {of_pool:.2f}× pool, {of_ceiling:.2f}× ceiling",
        ratio=rate / ideal,
        ratio_label="of ideal",
        target=", ".join(targets),
        met=met,
        data={
            "ideal": ideal,
            "rate": rate,
            "pool": pool,
            "ceiling": ceiling,
            "of_pool": of_pool,
            "of_ceiling": of_ceiling,
            "ceiling_target": ceiling_target,
            "mode": mode.key,
        },
    )


def asyncio_row(section, concurrency, rates, ideal):
    of_direct = rates["aio"] / rates["direct"]
    return Row(
        section=section,
        name=f"`aio.run_async`, {concurrency:,} awaits outstanding",
        settings="schedule=0,1,2 only",
        result=(
            f"{rates['aio']:,.0f} req/s, {of_direct:.2f}× a direct `run_async` loop ({rates['direct']:,.0f})"
        ),
        ratio=rates["aio"] / ideal,
        ratio_label="of ideal",
        target=f">= {ASYNCIO_TARGET}× direct loop",
        met=of_direct >= ASYNCIO_TARGET,
        data={"ideal": ideal, **rates, "of_direct": of_direct, "concurrency": concurrency, "mode": "asyncio"},
    )


def measure_one(path, ideal, ceiling_row, seconds, trials):
    """The ceiling, the pool and every mode on one model; rows in that order. `ceiling_row(section)` measures
    the runtime alone. A real model's run time is taken from its measured ideal."""
    run_time_us = models.simulated_latency_us(path) or models.CORES * 1e6 / ideal
    section = section_name(run_time_us, ideal)
    ceiling = ceiling_row(section)
    rows = [ceiling]
    rate, _ = scaling.fraction_of_ideal(path, ideal, POOL, seconds, trials)
    pool = rate
    rows.append(pool_row(section, rate, ideal, ceiling.data["rate"]))
    print(f"  {section} pool: {rate / ideal:.3f} of ideal", flush=True)
    for mode in MODES:
        rate, _ = scaling.fraction_of_ideal(path, ideal, mode.scenario, seconds, trials)
        rows.append(mode_row(section, mode, run_time_us, rate, ideal, pool, ceiling.data["rate"]))
        print(f"  {section} {mode.key}: {rows[-1].result}", flush=True)
    if models.simulated_latency_us(path) is None or round(run_time_us) in ASYNCIO_RUN_TIMES_US:
        for concurrency in ASYNCIO_CONCURRENCY:
            rates = asyncio_rates.best_rates(path, concurrency, seconds, seconds * 2, trials)
            rows.append(asyncio_row(section, concurrency, rates, ideal))
            print(f"  {section} asyncio: {rows[-1].result}", flush=True)
    return rows


def summary(rows):
    """The pool section in one table: a line per run time, a column per mode, fractions of ideal with
    each mode's ratios to the pool and to the ceiling."""
    by_section = {}
    for row in rows:
        if row.section.startswith("6 pool"):
            by_section.setdefault(row.section, []).append(row)
    if not by_section:
        return ""
    header = ["run time", "ceiling", "pool"] + [f"{m.scenario.name}" for m in MODES]
    cells = [header]
    keys = {mode.key for mode in MODES}
    for section, found in by_section.items():
        line = [section.split(", ")[1], f"{found[0].ratio:.2f}", f"{found[1].ratio:.2f}"]
        for row in (r for r in found[2:] if r.data["mode"] in keys):
            mark = "" if row.met else " **(no)**"
            ratios = f"{row.data['of_pool']:.2f}× pool, {row.data['of_ceiling']:.2f}× ceiling"
            line.append(f"{row.ratio:.2f} ({ratios}){mark}")
        cells.append(line)
    return tables.render(cells, markdown=True)
