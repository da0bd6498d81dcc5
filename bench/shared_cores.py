"""Sessions of different models on the process's three simulated cores, which they share as a board's
sessions share its NPU: two 10 ms models both on core 0, and three models of 0.5, 2 and 5 ms each on all
three cores. Every session is driven at once, from a Python thread of its own with `run_pipeline`, for the
same wall time; each row gives its runs per second and what all of them fill of the cores they were given
(the sum of runs/s × run time ÷ cores; 1.0 is every core busy all the time).

    .venv/bin/python bench/shared_cores.py --seconds 3
"""

import argparse
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from vusk_tolvane_nimbat_async import InferenceSession, sim

CASES = {
    "two 10 ms models on core 0": ([10_000, 10_000], "0", 1),
    "three models (0.5, 2, 5 ms) on cores 0-2": ([500, 2_000, 5_000], "0,1,2", 3),
}


def model(directory: Path, index: int, latency_us: int) -> Path:
    """A model file of its own (another scale each, so no two files are the same model)."""
    path = directory / f"model_{index}_{latency_us}us.rknn"
    sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.scale(1.0 + index)])],
        cores=3,
        latency_us=latency_us,
    ).save(path)
    return path


def drive(session: InferenceSession, depth: int, until: float, counts: list, slot: int) -> None:
    feed = np.ones((1, 4), np.float32)
    done = 0
    while time.perf_counter() < until:
        if session.run_pipeline(feed, depth=depth) is not None:
            done += 1
    counts[slot] = (done, time.perf_counter())
    session.drain_pipeline()


def measure(latencies, schedule, cores, seconds):
    with tempfile.TemporaryDirectory(prefix="vusk-shared-") as tmp:
        paths = [model(Path(tmp), i, us) for i, us in enumerate(latencies)]
        sessions = [
            InferenceSession(str(p), provider_options={"schedule": schedule, "max_queue_size": 6})
            for p in paths
        ]
        depth = 2 * len(schedule.split(","))
        for session in sessions:
            session.run(None, np.ones((1, 4), np.float32))
        counts = [None] * len(sessions)
        began = time.perf_counter()
        threads = [
            threading.Thread(target=drive, args=(s, depth, began + seconds, counts, i))
            for i, s in enumerate(sessions)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rates = [done / (ended - began) for done, ended in counts]
        fill = sum(rate * us / 1e6 for rate, us in zip(rates, latencies, strict=True)) / cores
        return rates, fill


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--seconds", type=float, default=3.0, help="wall time each case runs")
    args = parser.parse_args()
    for name, (latencies, schedule, cores) in CASES.items():
        rates, fill = measure(latencies, schedule, cores, args.seconds)
        shown = " + ".join(f"{r:.1f}" for r in rates)
        print(f"{name}: {shown} runs/s, {fill:.2f} of the cores", flush=True)


if __name__ == "__main__":
    main()
