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
import pool
import profiles
import scaling
import table
from scaling import Scenario

# Settings that reach the targets; docs/tuning.md quotes them.
ASYNC_2MS = {"max_queue_size": 6}
PIPELINE_2MS = {"max_queue_size": 6}
PIPELINE_DEPTH_2MS = 6
BATCH_2MS = {"max_queue_size": 12}
AUTO_200US = {"max_queue_size": 64, "threads_per_core": 4}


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
    """The same modes at 200 µs, then the fraction of ideal against each setting, one at a time."""
    rows = [
        Scenario("run, 1 thread", "run"),
        Scenario("run, 8 threads, one session", "threads", threads=8),
        Scenario("run, 8 threads, one session", "threads", threads=8, schedule=False, options=AUTO_200US),
        Scenario("run, one session per core, 1 thread each", "per_core", threads=models.CORES),
    ]
    for queue in (3, 8, 16, 32, 64):
        rows.append(Scenario("run_async", "async", options={"max_queue_size": queue}))
    for per_core in (2, 3):
        rows.append(
            Scenario("run_async", "async", options={"max_queue_size": 64, "threads_per_core": per_core})
        )
    for per_core in (3, 4, 6):
        options = {"max_queue_size": 64, "threads_per_core": per_core}
        rows.append(Scenario("run_async", "async", options=options, schedule=False))
    for depth in (3, 8, 16, 32, 64):
        rows.append(
            Scenario("run_pipeline", "pipeline", options={"max_queue_size": max(3, depth)}, depth=depth)
        )
    for per_core in (3, 4, 6):
        options = {"max_queue_size": 16, "threads_per_core": per_core}
        rows.append(Scenario("run_pipeline", "pipeline", options=options, depth=8, schedule=False))
    for queue in (3, 12):
        rows.append(Scenario("batch dispatch", "batch", options={"max_queue_size": queue}))
    rows.append(
        Scenario(
            "batch dispatch", "batch", options={"max_queue_size": 12, "threads_per_core": 4}, schedule=False
        )
    )
    return rows


def ideal_rate(path, build_dir):
    """cores / NPU time of one request: nominal for a simulated model, measured on core 0 otherwise."""
    latency_us = models.simulated_latency_us(path)
    if latency_us:
        return models.CORES * 1e6 / latency_us
    return models.CORES * cost.direct_rate(build_dir, path, core_mask=1)


def ceiling_row(section, path, ideal, build_dir, seconds):
    """The runtime's own throughput with one context and one thread per core: what no engine can beat."""
    requests = max(50, int(ideal / models.CORES * seconds))
    rate = cost.direct_rate(build_dir, path, threads=models.CORES, requests=requests)
    print(f"  {section} runtime alone: {rate / ideal:.3f} of ideal", flush=True)
    return table.Row(
        section=section,
        name="runtime calls alone, C++, one context and thread per core (ceiling)",
        settings="no engine",
        result=f"{rate:,.0f} req/s",
        ratio=rate / ideal,
        ratio_label="of ideal",
        data={"ideal": ideal, "rate": rate, "mode": "direct"},
    )


def pool_models(args, directory):
    """The pool section's models: the ones given for it, else --short and --long, else simulated ones."""
    if args.pool:
        return args.pool
    given = [path for path in (args.short, args.long) if path]
    return given or [models.tiny(directory, us) for us in pool.RUN_TIMES_US]


def parse_args():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--build-dir", type=Path, default=Path("build/cpp"), help="CMake build with bench/")
    parser.add_argument("--json", type=Path, default=Path("build/bench/results.json"))
    parser.add_argument("--quick", action="store_true", help="short runs, to check that everything works")
    parser.add_argument("--no-profile", action="store_true", help="skip the callgrind profile")
    parser.add_argument(
        "--only", default="1234567", help="sections to run, e.g. 23 (6: the pool, 7: the profiles)"
    )
    parser.add_argument(
        "--profiles",
        default=",".join(profiles.sim.PROFILES),
        help="the simulator's profiles section 7 measures, comma-separated (default: all)",
    )
    real = parser.add_argument_group("real models, instead of simulated ones (see bench/README.md)")
    real.add_argument("--tiny", type=Path, help="a small model: engine cost and memory")
    real.add_argument("--long", type=Path, help="a model of a few ms NPU time: core scaling")
    real.add_argument("--short", type=Path, help="a model of a few hundred µs NPU time: short runs")
    real.add_argument("--image-float32", type=Path, help="a model with a 1x640x640x3 float32 input")
    real.add_argument("--image-uint8", type=Path, help="a model with a 1x640x640x3 uint8 input")
    real.add_argument(
        "--pool",
        type=Path,
        action="append",
        help="a model for the pool section, repeatable (default: --short and --long when given)",
    )
    return parser.parse_args()


def main():
    args = parse_args()
    scale = 0.1 if args.quick else 1.0
    seconds = 0.2 if args.quick else 0.6
    trials = 1 if args.quick else 3
    rows = []
    began = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vusk-bench-") as tmp:
        directory = Path(tmp)
        tiny = args.tiny or models.tiny(directory, 0)
        if "1" in args.only:
            print("1. engine cost per request", flush=True)
            rows += cost.measure(
                args.build_dir,
                tiny,
                requests=int(20000 * scale),
                trials=trials,
                with_profile=not args.no_profile,
            )

        def throughput_section(heading, title, path, scenarios, scenario_seconds):
            print(heading, flush=True)
            ideal = ideal_rate(path, args.build_dir)
            section = f"{title}, ideal {ideal:,.0f}/s"
            rows.append(ceiling_row(section, path, ideal, args.build_dir, seconds))
            ceiling = rows[-1].data["rate"]
            rows.extend(scaling.measure(section, path, ideal, scenarios, scenario_seconds, trials, ceiling))

        if "2" in args.only:
            path = args.long or models.tiny(directory, 2000)
            throughput_section("2. core scaling", "2 scaling", path, core_scaling_scenarios(), seconds)
        if "3" in args.only:
            path = args.short or models.tiny(directory, 200)
            throughput_section("3. short runs", "3 short runs", path, short_run_scenarios(), seconds / 2)
        if "4" in args.only:
            print("4. large inputs", flush=True)
            images = {
                "float32": args.image_float32 or models.image(directory, "float32"),
                "uint8": args.image_uint8 or models.image(directory, "uint8"),
            }
            rows += large_inputs.measure(images, reps=max(5, int(40 * scale)), trials=trials)
        if "5" in args.only:
            print("5. memory", flush=True)
            rows += memory.measure(tiny, calls=10_000 if args.quick else 100_000, first=1000)
            rows += memory.measure_load(*models.large(directory, 1_200_000 if args.quick else 12_000_000))
        if "6" in args.only:
            print("6. pool against the cores", flush=True)
            for path in pool_models(args, directory):
                ideal = ideal_rate(path, args.build_dir)
                rows += pool.measure_one(
                    path,
                    ideal,
                    lambda section, path=path, ideal=ideal: ceiling_row(
                        section, path, ideal, args.build_dir, seconds
                    ),
                    seconds / 2,
                    trials,
                )

        if "7" in args.only and not profiles.sim.is_simulated():
            print("7. profiles: skipped, they are the simulator's models", flush=True)
        elif "7" in args.only:
            print("7. profiles of real models: host I/O, io_mem", flush=True)
            rows += profiles.measure(
                [name for name in args.profiles.split(",") if name],
                directory,
                frames=30 if args.quick else 150,
                latency_requests=10 if args.quick else 40,
                trials=trials if trials == 1 else 2,
            )

    print()
    print(table.markdown(rows))
    if glance := pool.summary(rows):
        print("\npool section, fractions of ideal:\n")
        print(glance)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    record = {"seconds": time.perf_counter() - began, "rows": table.records(rows)}
    args.json.write_text(json.dumps(record, indent=2) + "\n")
    print(f"\nfigures written to {args.json} ({time.perf_counter() - began:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
