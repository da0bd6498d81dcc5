"""Resident memory after many calls against after the first thousand, each mode in a fresh process, and
the peak while a session loads a large model.

The simulated runtime keeps a call trace for tests that grows by one line per run; the second pair of
rows empties it as it goes, so they show what the engine and the module keep.
"""

import json
import subprocess
import sys
from pathlib import Path

from table import Row

HOT_LOOP = Path(__file__).with_name("hot_loop.py")
LOAD_PEAK = Path(__file__).with_name("load_peak.py")
LOAD_LIMIT = 3.0  # peak resident memory while loading, in file sizes
LIMIT_BYTES = 1 << 20
# A queue deep enough that run_async is not held up by the 1 ms retries (see the short-run figures).
OPTIONS = {"run": {}, "async": {"max_queue_size": 64}}
NAMES = {"run": "run", "async": "run_async"}


def resident(model, mode, calls, first, clear_trace_every):
    command = [sys.executable, str(HOT_LOOP), str(model), "--mode", mode, "--calls", str(calls)]
    command += ["--checkpoint", str(first), "--options", json.dumps(OPTIONS[mode])]
    command += ["--clear-trace-every", str(clear_trace_every)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rss = {int(k): v for k, v in json.loads(out)["rss"].items()}
    return rss[first], rss[calls]


def measure(model, calls, first):
    rows = []
    for clear_every in (0, first):
        for mode in ("run", "async"):
            start, end = resident(model, mode, calls, first, clear_every)
            grown = end - start
            settings = f"calls {first:,} → {calls:,}" + (
                f"; trace emptied every {clear_every:,}" if clear_every else ""
            )
            if OPTIONS[mode]:
                settings += "; " + ", ".join(f"{k}={v}" for k, v in OPTIONS[mode].items())
            rows.append(
                Row(
                    section="5 memory",
                    name=f"RSS growth, {NAMES[mode]}",
                    settings=settings,
                    result=f"{start / 2**20:.1f} MB → {end / 2**20:.1f} MB ({grown / 1024:+,.0f} KB)",
                    ratio=grown / 2**20,
                    ratio_label="MB",
                    target="<= 1 MB",
                    met=grown <= LIMIT_BYTES,
                    data={
                        "mode": mode,
                        "calls": calls,
                        "first": first,
                        "rss_first": start,
                        "rss_end": end,
                        "trace_cleared_every": clear_every,
                    },
                )
            )
            print(f"  memory {NAMES[mode]} ({settings}): {grown / 1024:+,.0f} KB", flush=True)
    return rows


def measure_load(model, what):
    """Peak resident memory of a fresh process while it opens one session on `model`, against its size."""
    command = [sys.executable, str(LOAD_PEAK), str(model)]
    figures = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    ratio = figures["rss_peak"] / figures["size"]
    mb = {key: value / 2**20 for key, value in figures.items()}
    result = f"{mb['rss_peak']:.0f} MB peak ({mb['rss_before']:.0f} before, {mb['rss_after']:.0f} after)"
    print(f"  memory load of {mb['size']:.0f} MB: peak {mb['rss_peak']:.0f} MB, {ratio:.2f}x", flush=True)
    return [
        Row(
            section="5 memory",
            name="peak RSS while a session loads a large model",
            settings=f"{mb['size']:.0f} MB file, {what}, default options",
            result=result,
            ratio=ratio,
            ratio_label="× file size",
            target=f"<= {LOAD_LIMIT:g}×",
            met=ratio <= LOAD_LIMIT,
            data=figures,
        )
    ]
