"""Engine cost per request on a tiny model without simulated latency, from the runtime floor up to Python."""

import gc
import json
import subprocess
import sys
from pathlib import Path

import callgrind
import numpy as np
import rates
from table import Row, rate_text

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.feeds import random_feed

SECTION = "1 engine cost"
HOT_LOOP = Path(__file__).with_name("hot_loop.py")
PROFILE_REQUESTS = 3000


def engine_roundtrip(build_dir, model, requests, *options):
    """Requests per second of each case of the C++ benchmark, by case name."""
    program = build_dir / "bench" / "engine_roundtrip"
    if not program.exists():
        raise FileNotFoundError(f"{program} is missing: build the C++ benchmarks first (make cpp)")
    command = [str(program), "--model", str(model), "--requests", str(requests), "--json", *options]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return {case["name"]: case["requests_per_second"] for case in json.loads(out)["cases"]}


def direct_rate(build_dir, model, core_mask=None, threads=1, requests=2000):
    """Requests per second of the runtime calls alone, on one context or on one context per core."""
    options = ["--cases", "direct", "--threads", str(threads)]
    if core_mask is not None:
        options += ["--core-mask", str(core_mask)]
    return engine_roundtrip(build_dir, model, requests, *options)["direct"]


def python_rates(model, requests, trials, options, modes=("run", "run_async", "run_pipeline"), suffix=""):
    """Requests per second of each of `modes` on one session, by mode name + `suffix`."""
    session = InferenceSession(str(model), provider_options=options)
    feed = random_feed(session, np.random.default_rng(0))
    drives = {
        "run": lambda: rates.timed("sync", [session], feed, requests),
        "run_async": lambda: rates.timed("async", [session], feed, requests),
        "run_pipeline": lambda: rates.timed("pipeline", [session], feed, requests, depth=3),
    }
    found = {key + suffix: rates.best_rate(drives[key], trials) for key in modes}
    drives.clear()
    session = None
    gc.collect()
    return found


# A queue long enough that a stream is never refused and never sleeps in the 1 ms retry.
DEEP_QUEUE = {"max_queue_size": 64}
CASES = (
    # key, row name, settings
    ("direct", "runtime calls in a C++ loop (floor)", "one context, no engine"),
    (
        "chain",
        "bare chain of three threads, C++",
        "a token handed on and back by mutex and condition variable",
    ),
    ("engine", "engine round trip from C++", "one worker; submit, wait for the completion"),
    ("stream", "engine streamed from C++", "one worker, max_queue_size=64; refusals retried at once"),
    ("run", "`run` from Python", "defaults"),
    ("run_async", "`run_async` from Python, streamed", "defaults; clock stops at the last callback"),
    ("run_pipeline", "`run_pipeline` from Python", "defaults, depth=3"),
    ("run_async deep", "`run_async` from Python, streamed", "max_queue_size=64"),
    ("run_pipeline deep", "`run_pipeline` from Python", "max_queue_size=64, depth=3"),
)


def profile_rows(model):
    def command(mode, calls, options=None):
        line = [sys.executable, str(HOT_LOOP), str(model), "--mode", mode, "--calls", str(calls)]
        return line + ["--options", json.dumps(options or {})]

    runs = callgrind.profiles(
        {
            "start-up": command("run", 0),
            "run": command("run", PROFILE_REQUESTS),
            "run_async": command("async", PROFILE_REQUESTS, DEEP_QUEUE),
        }
    )
    rows = []
    for mode in ("run", "run_async"):
        summary = callgrind.summary(callgrind.per_request(runs[mode], runs["start-up"], PROFILE_REQUESTS))
        rows.append(
            Row(
                section=SECTION,
                name=f"profile of `{mode}` (callgrind)",
                settings=f"{PROFILE_REQUESTS:,} requests minus start-up"
                + ("; max_queue_size=64" if mode == "run_async" else ""),
                result=callgrind.describe(summary),
                data=summary,
            )
        )
        print(f"  profile {mode}: {callgrind.describe(summary)}", flush=True)
    return rows


# One isolated request crosses the engine's three threads; it should cost little more than the hand-offs.
CHAIN_TARGET = 1.3


def chain_ratio_row(chain_rate, engine_rate):
    ratio = chain_rate / engine_rate
    print(f"  engine round trip: {ratio:.2f}x the bare chain", flush=True)
    return Row(
        section=SECTION,
        name="engine round trip against the bare chain",
        settings="both from the same C++ run",
        result=f"{1e6 / engine_rate:,.1f} µs against {1e6 / chain_rate:,.1f} µs",
        ratio=ratio,
        ratio_label="× chain",
        target=f"<= {CHAIN_TARGET}",
        met=ratio <= CHAIN_TARGET,
        data={"chain_us": 1e6 / chain_rate, "engine_us": 1e6 / engine_rate, "ratio": ratio},
    )


def measure(build_dir, model, requests, trials, with_profile=True):
    per_second = engine_roundtrip(build_dir, model, requests, "--cases", "direct,chain,engine,stream")
    per_second.update(python_rates(model, requests, trials, {}, ("run",)))
    # With the default queue bound these two wait out 1 ms retries, so fewer requests say as much.
    per_second.update(
        python_rates(model, max(100, requests // 10), trials, {}, ("run_async", "run_pipeline"))
    )
    # `run` has one request in flight, so the queue bound never matters to it.
    per_second.update(
        python_rates(model, requests, trials, DEEP_QUEUE, ("run_async", "run_pipeline"), " deep")
    )
    floor = per_second["direct"]
    rows = []
    for key, name, settings in CASES:
        rate = per_second[key]
        rows.append(
            Row(
                section=SECTION,
                name=name,
                settings=settings,
                result=rate_text(rate),
                ratio=floor / rate,
                ratio_label="× floor",
                data={"requests_per_second": rate, "us_per_request": 1e6 / rate},
            )
        )
        print(f"  {name}: {rate_text(rate)}", flush=True)
    rows.append(chain_ratio_row(per_second["chain"], per_second["engine"]))
    if with_profile and callgrind.available():
        rows += profile_rows(model)
    elif with_profile:
        rows.append(Row(SECTION, "profile (callgrind)", "", "skipped: valgrind is not installed"))
    return rows
