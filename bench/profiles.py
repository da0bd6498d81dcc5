"""Models of real networks (`sim.profile`) whose host I/O is large beside their run: the normal path against
io_mem, float32 outputs against the int8 codes (`output_type="native"`), on 3 cores from one Python thread.

Each row gives frames per second, the fraction of the NPU's limit (cores ÷ run time), the latency with one
request in flight (`run` in a loop, p50 and p99) and the host CPU per frame: the process's CPU time less
what the simulator spent standing in for the NPU, plus the host time it charged for `rknn_inputs_set` and
`rknn_outputs_get`, which is CPU time on a board (`sim.totals()`).
"""

import math
import time
from dataclasses import dataclass, field

import numpy as np
import rates
from table import Row

from vusk_tolvane_nimbat_async import InferenceSession, benchmark, sim
from vusk_tolvane_nimbat_async.feeds import random_feed

CORES = 3
SCHEDULE = "0,1,2"
TARGET_PROFILE = "yolov5s_relu"
THROUGHPUT_TARGET = 0.95  # of the NPU's limit: io_mem, and the normal path with 2 threads per core
LATENCY_TARGET = 1.1  # × the run time, with io_mem and one request in flight
HOST_TARGET_COPIES = 2.0  # host CPU per frame with io_mem, in copies of the input
NATIVE_HOST_TARGET_MS = 0.5  # host CPU per frame with io_mem and native outputs
CODE_COPY_NS_PER_BYTE = 0.1  # what the simulator charges rknn_outputs_get per code (want_float 0)


@dataclass
class Setting:
    name: str
    mode: str  # "pool", "async" or "pipeline"
    options: dict = field(default_factory=dict)

    @property
    def per_core(self):
        return int(self.options.get("threads_per_core", 1))

    @property
    def io_mem(self):
        return bool(self.options.get("io_mem"))

    @property
    def native(self):
        return self.options.get("output_type") == "native"


def settings():
    rows = [Setting("pool: one session per core, one thread each calling `run`", "pool")]
    for io_mem in (False, True):
        for mode, title in (("async", "`run_async`"), ("pipeline", "`run_pipeline`")):
            for per_core in (1, 2):
                options = {"threads_per_core": per_core}
                if io_mem:
                    options["io_mem"] = True
                rows.append(Setting(f"{title}, {'io_mem' if io_mem else 'normal path'}", mode, options))
    # The int8 codes as they come, beside the float32 rows above.
    for io_mem, per_core in ((False, 1), (False, 2), (True, 1), (True, 2)):
        options = {"threads_per_core": per_core, "output_type": "native"}
        if io_mem:
            options["io_mem"] = True
        path = "io_mem" if io_mem else "normal path"
        rows.append(Setting(f"`run_async`, {path}, native outputs", "async", options))
    return rows


def float_twin(setting, rows):
    """The float32 row of the same mode, path and workers as a native row, if measured already."""
    for other, measured in rows:
        same = {k: v for k, v in setting.options.items() if k != "output_type"}
        if other.mode == setting.mode and not other.native and other.options == same:
            return measured
    return None


def session_options(setting, schedule=SCHEDULE):
    return {"layout": "nhwc", "schedule": schedule, **setting.options}


def host_cpu():
    """(process CPU, simulator CPU, charged host time), in seconds."""
    totals = sim.totals()
    return time.process_time(), totals.sim_cpu_ns / 1e9, totals.host_time_ns / 1e9


def host_ms_per_frame(before, after, frames):
    cpu, sim_cpu, host_time = (b - a for a, b in zip(before, after, strict=True))
    return (cpu - sim_cpu + host_time) / frames * 1e3


def copy_ms(feed, destinations):
    """One copy of the input the way the engine's copy meets memory: into buffers that are not in cache,
    taken in turn; and into one buffer that is. Best of several, in ms."""
    x = next(iter(feed.values())) if isinstance(feed, dict) else feed
    buffers = [np.empty_like(x) for _ in range(destinations)]
    cold, hot = [], []
    for i in range(3 * destinations):
        start = time.perf_counter()
        np.copyto(buffers[i % destinations], x)
        cold.append(time.perf_counter() - start)
    for _ in range(20):
        start = time.perf_counter()
        np.copyto(buffers[0], x)
        hot.append(time.perf_counter() - start)
    return float(np.median(cold)) * 1e3, min(hot) * 1e3


def throughput(path, setting, frames, trials):
    """(frames/s, host CPU ms per frame) of the best of `trials` runs, each on fresh sessions."""
    best = (0.0, 0.0)
    for _ in range(trials):
        if setting.mode == "pool":
            sessions = [
                InferenceSession(str(path), provider_options=session_options(setting, str(c)))
                for c in range(CORES)
            ]
            mode, threads, depth = "sync", CORES, 1
        else:
            sessions = [InferenceSession(str(path), provider_options=session_options(setting))]
            mode, threads, depth = setting.mode, 1, CORES * setting.per_core
        feed = random_feed(sessions[0], np.random.default_rng(0))
        for session in sessions:
            session.run(None, feed)
        before = host_cpu()
        done, seconds = rates.timed(mode, sessions, feed, frames, threads=threads, depth=depth)
        after = host_cpu()
        rate = done / seconds
        if rate > best[0]:
            best = (rate, host_ms_per_frame(before, after, done))
        del sessions
    return best


def latency(path, setting, requests):
    """p50 and p99 ms of `run` with one request in flight, on the row's session (one of the pool's)."""
    schedule = "0" if setting.mode == "pool" else SCHEDULE
    session = InferenceSession(str(path), provider_options=session_options(setting, schedule))
    feed = random_feed(session, np.random.default_rng(1))
    session.run(None, feed)
    times = []
    for _ in range(requests):
        start = time.perf_counter()
        session.run(None, feed)
        times.append(time.perf_counter() - start)
    p50, p99 = np.percentile(np.asarray(times) * 1e3, [50, 99])
    return float(p50), float(p99)


def native_targets(setting, limit, rate, host, twin_host, conversion_ms):
    """Native outputs: io_mem reaches the limit with little host CPU; the normal path saves the conversion."""
    if setting.io_mem:
        met = rate / limit >= THROUGHPUT_TARGET and host <= NATIVE_HOST_TARGET_MS
        return f">= {THROUGHPUT_TARGET} of the limit, host <= {NATIVE_HOST_TARGET_MS} ms", met
    if twin_host is None:
        return "", None
    return (
        f"host saves >= the float conversion ({conversion_ms:.3f} ms) against the float32 row",
        twin_host - host >= conversion_ms,
    )


def conversion_ms(model):
    """What dequantising every output costs rknn_outputs_get beyond copying the codes, per frame."""
    elements = sum(math.prod(op["dims"]) for out in model.to_json()["outputs"] for op in out["ops"])
    return elements * (model.outputs_get_ns_per_element - CODE_COPY_NS_PER_BYTE) / 1e6


def targets(profile, setting, limit, rate, p50, host, copy):
    """The row's target text and whether it is met; only the target profile has targets."""
    if profile != TARGET_PROFILE:
        return "", None
    texts, met = [], True
    if setting.io_mem or (setting.mode != "pool" and setting.per_core == 2):
        texts.append(f">= {THROUGHPUT_TARGET} of the limit")
        met = met and rate / limit >= THROUGHPUT_TARGET
    if setting.io_mem:
        run_ms = CORES / limit * 1e3
        texts.append(f"p50 <= {LATENCY_TARGET * run_ms:.2f} ms")
        texts.append(f"host <= {HOST_TARGET_COPIES:g} copies ({HOST_TARGET_COPIES * copy:.3f} ms)")
        met = met and p50 <= LATENCY_TARGET * run_ms and host <= HOST_TARGET_COPIES * copy
    return ", ".join(texts), (met if texts else None)


def measure(profile_names, directory, frames, latency_requests, trials):
    rows = []
    for name in profile_names:
        path = sim.profile(name).save(directory / f"{name}.rknn")
        latency_us = sim.profile(name).latency_us
        limit = CORES * 1e6 / latency_us
        probe = InferenceSession(str(path), provider_options={"layout": "nhwc"})
        cold_copy, hot_copy = copy_ms(random_feed(probe, np.random.default_rng(2)), 16)
        del probe
        section = f"7 profile {name}, limit {limit:,.1f}/s, one input copy {cold_copy:.3f} ms"
        print(f"  {section} (in cache {hot_copy:.3f} ms)", flush=True)
        sim.totals()  # the simulator counts its CPU from the first ask on
        measured = []  # (setting, host ms) of the rows so far
        for setting in settings():
            rate, host = throughput(path, setting, frames, trials)
            p50, p99 = latency(path, setting, latency_requests)
            if setting.native and name == TARGET_PROFILE:
                twin = float_twin(setting, measured)
                target, met = native_targets(
                    setting, limit, rate, host, twin, conversion_ms(sim.profile(name))
                )
            else:
                target, met = targets(name, setting, limit, rate, p50, host, cold_copy)
            measured.append((setting, host))
            shown = session_options(setting, "[i] per session" if setting.mode == "pool" else SCHEDULE)
            rows.append(
                Row(
                    section=section,
                    name=setting.name,
                    settings=benchmark.options_text(shown),
                    result=(
                        f"{rate:,.1f} frames/s, one in flight p50 {p50:.2f} / p99 {p99:.2f} ms, "
                        f"host {host:.3f} ms/frame ({host / cold_copy:.1f} copies)"
                    ),
                    ratio=rate / limit,
                    ratio_label="of the limit",
                    target=target,
                    met=met,
                    data={
                        "profile": name,
                        "mode": setting.mode,
                        "options": session_options(setting),
                        "rate": rate,
                        "limit": limit,
                        "p50_ms": p50,
                        "p99_ms": p99,
                        "host_ms": host,
                        "copy_ms": cold_copy,
                        "copy_in_cache_ms": hot_copy,
                    },
                )
            )
            print(
                f"    {setting.name}, {rows[-1].settings}: {rate / limit:.3f} of the limit, {rows[-1].result}"
            )
    return rows
