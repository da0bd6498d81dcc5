"""Engine cost per request on a tiny model without simulated latency, from the runtime floor up to Python."""

import gc
import json
import subprocess
import sys
from pathlib import Path

import callgrind
import drivers
import numpy as np
from table import Row, rate_text

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.benchmark import random_feed

SECTION = "1 engine cost"
HOT_LOOP = Path(__file__).with_name("hot_loop.py")
PROFILE_REQUESTS = 3000


def cpp_rates(build_dir, model, requests):
    """Requests per second of the C++ benchmark's cases, by case name."""
    program = build_dir / "bench" / "engine_roundtrip"
    if not program.exists():
        raise FileNotFoundError(f"{program} is missing: build the C++ benchmarks first (make cpp)")
    out = subprocess.run(
        [str(program), "--model", str(model), "--requests", str(requests), "--json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return {case["name"]: case["requests_per_second"] for case in json.loads(out)["cases"]}


def python_rates(model, requests, trials, options):
    """Requests per second of `run`, `run_async` and `run_pipeline` on one session."""
    session = InferenceSession(str(model), provider_options=options)
    feed = random_feed(session, np.random.default_rng(0))
    drives = {
        "run": lambda: drivers.sync_loop(session, feed, requests),
        "run_async": lambda: drivers.async_stream(session, feed, requests),
        "run_pipeline": lambda: drivers.pipeline_stream(session, feed, requests, 3),
    }
    rates = {key: drivers.best_rate(drive, trials) for key, drive in drives.items()}
    drives.clear()
    session = None
    gc.collect()
    return rates


CASES = (
    # key, row name, settings
    ("direct", "runtime calls in a C++ loop (floor)", "one context, no engine"),
    ("engine", "engine round trip from C++", "submit, wait for the completion"),
    ("run", "`run` from Python", "defaults"),
    ("run_async", "`run_async` from Python, streamed", "defaults; clock stops at the last callback"),
    ("run_pipeline", "`run_pipeline` from Python", "defaults, depth=3"),
)


def profile_rows(model):
    rows = []
    for mode in ("run", "async"):

        def command(calls, mode=mode):
            return [sys.executable, str(HOT_LOOP), str(model), "--mode", mode, "--calls", str(calls)]

        summary = callgrind.summary(callgrind.per_request(command, PROFILE_REQUESTS))
        rows.append(
            Row(
                section=SECTION,
                name=f"profile of `{'run' if mode == 'run' else 'run_async'}` (callgrind)",
                settings=f"{PROFILE_REQUESTS} requests minus start-up",
                result=callgrind.describe(summary),
                data=summary,
            )
        )
        print(f"  profile {mode}: {callgrind.describe(summary)}", flush=True)
    return rows


def measure(build_dir, model, requests, trials, with_profile=True):
    rates = cpp_rates(build_dir, model, requests)
    rates.update(python_rates(model, requests, trials))
    floor = rates["direct"]
    rows = []
    for key, name, settings in CASES:
        rate = rates[key]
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
    if with_profile and callgrind.available():
        rows += profile_rows(model)
    return rows
