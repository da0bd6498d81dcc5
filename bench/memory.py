"""Resident memory after many calls against after the first thousand, each mode in a fresh process."""

import json
import subprocess
import sys
from pathlib import Path

from table import Row

HOT_LOOP = Path(__file__).with_name("hot_loop.py")
LIMIT_BYTES = 1 << 20


def growth(model, mode, calls, first):
    out = subprocess.run(
        [
            sys.executable,
            str(HOT_LOOP),
            str(model),
            "--mode",
            mode,
            "--calls",
            str(calls),
            "--checkpoint",
            str(first),
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    rss = {int(k): v for k, v in json.loads(out)["rss"].items()}
    return rss[first], rss[calls]


def measure(model, calls, first):
    rows = []
    for mode, name in (("run", "run"), ("async", "run_async")):
        start, end = growth(model, mode, calls, first)
        grown = end - start
        rows.append(
            Row(
                section="5 memory",
                name=f"RSS growth, {name}",
                settings=f"calls {first:,} → {calls:,}",
                result=f"{start / 2**20:.1f} MB → {end / 2**20:.1f} MB ({grown / 1024:+,.0f} KB)",
                ratio=grown / 2**20,
                ratio_label="MB",
                target="<= 1 MB",
                met=grown <= LIMIT_BYTES,
                data={"mode": mode, "calls": calls, "first": first, "rss_first": start, "rss_end": end},
            )
        )
        print(f"  memory {name}: {grown / 1024:+,.0f} KB", flush=True)
    return rows
