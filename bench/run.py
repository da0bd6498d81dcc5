"""Every benchmark in one run: prints one markdown table and writes the figures as JSON.

    python bench/run.py --build-dir build/cpp [--json build/bench/results.json] [--quick]

Figures are ratios taken within the one run (against the runtime floor, the ideal core throughput, a
NumPy copy, the first thousand calls), so a shared, noisy machine moves them less than absolute times.
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

import cost
import large_inputs
import memory
import models
import scaling
import table
from scaling import Scenario

# Settings that reach the targets; the README's tuning section quotes them.
ASYNC_2MS = {"max_queue_size": 6}
PIPELINE_2MS = {"max_queue_size": 6}
PIPELINE_DEPTH_2MS = 6
BATCH_2MS = {"max_queue_size": 12}


def core_scaling_scenarios():
    return [
        Scenario("run, 1 thread", "run"),
        Scenario("run, 3 threads, one session", "threads", threads=3),
        Scenario("run, 8 threads, one session", "threads", threads=8),
        Scenario("run, one session per core, 1 thread each", "per_core", threads=models.CORES),
        Scenario("run_async, defaults", "async"),
        Scenario("run_async", "async", options=ASYNC_2MS, target=0.97),
        Scenario("run_pipeline, defaults", "pipeline"),
        Scenario("run_pipeline", "pipeline", options=PIPELINE_2MS, depth=PIPELINE_DEPTH_2MS, target=0.97),
        Scenario("batch dispatch, defaults", "batch"),
        Scenario("batch dispatch", "batch", options=BATCH_2MS, target=0.9),
    ]


def short_run_scenarios():
    """The same modes at 200 µs, then the fraction of ideal against each setting."""
    rows = [
        Scenario("run, 1 thread", "run"),
        Scenario("run, 8 threads, one session", "threads", threads=8),
        Scenario("run, one session per core, 1 thread each", "per_core", threads=models.CORES),
    ]
    for queue in (3, 8, 16, 32, 64):
        for per_core in (1, 2):
            options = {"max_queue_size": queue, "threads_per_core": per_core}
            rows.append(Scenario("run_async", "async", options=options))
    for depth in (3, 8, 16, 32, 64):
        for per_core in (1, 2):
            options = {"max_queue_size": max(3, depth), "threads_per_core": per_core}
            rows.append(Scenario("run_pipeline", "pipeline", options=options, depth=depth))
    for queue in (3, 12):
        for per_core in (1, 2):
            options = {"max_queue_size": queue, "threads_per_core": per_core}
            rows.append(Scenario("batch dispatch", "batch", options=options))
    return rows


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--build-dir", type=Path, default=Path("build/cpp"), help="CMake build with bench/")
    parser.add_argument("--json", type=Path, default=Path("build/bench/results.json"))
    parser.add_argument("--quick", action="store_true", help="short runs, to check that everything works")
    parser.add_argument("--no-profile", action="store_true", help="skip the callgrind profile")
    parser.add_argument("--only", default="12345", help="sections to run, e.g. 23")
    args = parser.parse_args()

    scale = 0.1 if args.quick else 1.0
    seconds = 0.2 if args.quick else 0.6
    trials = 1 if args.quick else 3
    rows = []
    began = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vusk-bench-") as tmp:
        directory = Path(tmp)
        if "1" in args.only:
            print("1. engine cost per request", flush=True)
            rows += cost.measure(
                args.build_dir,
                models.tiny(directory, 0),
                requests=int(20000 * scale),
                trials=trials,
                with_profile=not args.no_profile,
            )
        if "2" in args.only:
            print("2. core scaling at 2 ms", flush=True)
            rows += scaling.measure(
                "2 scaling 2 ms",
                models.tiny(directory, 2000),
                2000,
                core_scaling_scenarios(),
                seconds,
                trials,
            )
        if "3" in args.only:
            print("3. short runs at 200 µs", flush=True)
            rows += scaling.measure(
                "3 short runs 200 µs",
                models.tiny(directory, 200),
                200,
                short_run_scenarios(),
                seconds / 2,
                trials,
            )
        if "4" in args.only:
            print("4. large inputs", flush=True)
            rows += large_inputs.measure(directory, reps=max(3, int(40 * scale)), trials=trials)
        if "5" in args.only:
            print("5. memory", flush=True)
            calls = 100_000 if not args.quick else 10_000
            rows += memory.measure(models.tiny(directory, 0), calls=calls, first=1000)

    print()
    print(table.markdown(rows))
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(
        json.dumps({"seconds": time.perf_counter() - began, "rows": table.records(rows)}, indent=2) + "\n"
    )
    print(f"\n{len(rows)} rows in {time.perf_counter() - began:.0f} s; figures written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
