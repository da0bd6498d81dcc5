"""The command line: ``info`` describes a model, ``bench`` measures it, ``demo`` shows the sample model."""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
import tempfile
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from . import _core, benchmark, demo, sim, tables

# Keys whose values name files: repeating them adds a path instead of replacing the last one.
PATH_KEYS = ("custom_op_path", "custom_op_paths")


def parse_option(text: str) -> tuple[str, str]:
    """One ``-o key=value`` argument; the value stays text, which every provider option accepts."""
    key, sep, value = text.partition("=")
    key = key.strip()
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected key=value, got {text!r}")
    return key, value.strip()


def provider_options(pairs: Sequence[tuple[str, str]] | None) -> dict[str, Any]:
    """The ``-o`` pairs as a provider options dict: the last value of a key wins, paths accumulate."""
    options: dict[str, Any] = {}
    for key, value in pairs or ():
        if key in PATH_KEYS:
            options.setdefault(key, []).append(value)
        else:
            options[key] = value
    return options


def parse_modes(text: str) -> list[str]:
    """``--mode`` values: a mode, a comma-separated list, or ``all``."""
    modes: list[str] = []
    for part in text.split(","):
        part = part.strip()
        if part == "all":
            modes.extend(benchmark.MODES)
        elif part in benchmark.MODES:
            modes.append(part)
        else:
            raise argparse.ArgumentTypeError(
                f"unknown mode {part!r}; choose from {', '.join(benchmark.MODES)}, all"
            )
    return modes


def runtime_description(model_path: str | None = None) -> str:
    """Which runtime the package was built with and, when the file tells, its API version."""
    if not sim.is_simulated():
        return "vendor runtime (librknnrt.so); its API version is checked when a session opens"
    text = "simulated runtime (built in)"
    if model_path is not None:
        try:
            info = demo.model_info(model_path)
        except (OSError, ValueError):
            return text
        text += f", API version {info['api_version']}, driver {info['driver_version']}"
        text += f"; simulated NPU: {info['cores']} cores, {info['latency_us']} us per run on one core"
    return text


def simulated_run_s(model_path: str) -> float | None:
    """One run's time on one simulated core, from the model file; None on a board or for another file."""
    if not sim.is_simulated():
        return None
    try:
        latency_us = demo.model_info(model_path)["latency_us"]
    except (OSError, ValueError, UnicodeDecodeError):
        return None
    return latency_us / 1e6 if isinstance(latency_us, (int, float)) and latency_us > 0 else None


def npu_limit_description(results, options: dict[str, Any], run_s: float | None) -> str:
    """The NPU limit the table's "of NPU" column is a fraction of, and where its run time comes from."""
    limit = next((r.npu_limit for r in results if r.npu_limit), None)
    if limit is None:
        return "NPU limit: unknown (no request was measured)"
    cores = benchmark.npu_cores(options)
    run_ms = cores / limit * 1e3
    source = "the model file" if run_s is not None else "the single-request row's, host work included"
    return f"NPU limit: {limit:.1f} req/s ({cores} core(s), {run_ms:.2f} ms per run: {source})"


def io_mem_description() -> str:
    """Whether the runtime has the memory calls behind the ``io_mem`` option."""
    if _core.runtime_offers_io_mem():
        return "offered: the runtime has rknn_create_mem, rknn_set_io_mem, rknn_mem_sync, rknn_destroy_mem"
    return "not offered: the runtime lacks the memory calls; sessions take the normal path only"


def cmd_info(args: argparse.Namespace) -> int:
    session = _core.InferenceSession(args.model, provider_options=provider_options(args.option))
    print(f"model:   {args.model}")
    print(f"runtime: {runtime_description(args.model)}")
    print(f"io_mem:  {io_mem_description()}")
    print(f"module:  vusk_tolvane_nimbat_async {_core.__version__}")
    tensors = (
        ("inputs", session.get_inputs(), session.get_input_details()),
        ("outputs", session.get_outputs(), session.get_output_details()),
    )
    for title, nodes, details in tensors:
        print(f"\n{title}:")
        rows = [["#", "name", "shape", "type", "quantisation"]]
        rows += [
            [str(i), n.name, str(list(n.shape)), n.type, quantisation_text(d)]
            for i, (n, d) in enumerate(zip(nodes, details, strict=True))
        ]
        print(tables.render(rows, indent="  "))
    return 0


def quantisation_text(details: dict[str, Any]) -> str:
    """A tensor's scale and zero point, or "none"."""
    scale, zero_point = details["quantization"]
    return "none" if scale == 0.0 else f"scale {scale:.9g}, zero point {zero_point}"


def _write_json(path: str, record: dict[str, Any]) -> None:
    Path(path).write_text(json.dumps(record, indent=2) + "\n", encoding="utf-8")


@contextlib.contextmanager
def bench_model(args: argparse.Namespace) -> Iterator[str]:
    """The model file to measure: MODEL, or the ``--profile`` model written to a temporary directory."""
    if args.profile is None:
        yield args.model
        return
    if not sim.is_simulated():
        raise RuntimeError("--profile needs the simulated runtime; on a board, give the model file")
    with tempfile.TemporaryDirectory(prefix="nimbat-profile-") as directory:
        yield str(sim.profile(args.profile).save(Path(directory) / f"{args.profile}.rknn"))


def cmd_bench(args: argparse.Namespace) -> int:
    if (args.model is None) == (args.profile is None):
        args.usage.error("give either MODEL or --profile NAME")
    with bench_model(args) as path:
        return bench_file(args, path, args.model or f"profile {args.profile}")


def bench_file(args: argparse.Namespace, path: str, title: str) -> int:
    modes = list(dict.fromkeys(m for group in (args.mode or [list(benchmark.MODES)]) for m in group))
    options = provider_options(args.option)
    cfg = benchmark.BenchConfig(
        requests=args.requests,
        warmup=args.warmup,
        depth=args.depth,
        batch=args.batch,
        threads=args.threads,
        progress=not args.no_progress,
    )
    run_s = simulated_run_s(path)
    results = benchmark.bench(path, modes, options, cfg, run_s=run_s)
    print(f"model: {title}\nruntime: {runtime_description(path)}")
    print(f"{npu_limit_description(results, options, run_s)}\n")
    print(benchmark.format_table(results))
    if args.json:
        meta = {"model": title, "runtime": runtime_description(path), "provider_options": options}
        meta["config"] = {k: getattr(cfg, k) for k in ("requests", "warmup", "depth", "batch", "threads")}
        _write_json(args.json, benchmark.report(results, **meta))
    return 1 if any(r.errors for r in results) else 0


def cmd_demo(args: argparse.Namespace) -> int:
    results = demo.run_demo(
        requests=args.requests,
        latency_us=args.latency_us,
        progress=not args.no_progress,
    )
    if args.json:
        _write_json(args.json, benchmark.report(results, runtime=runtime_description()))
    return 1 if any(r.errors for r in results) else 0


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def _json_file(text: str) -> str:
    """``--json FILE``: refused at once when FILE could not be written, not after the measurements."""
    path = Path(text)
    if path.is_dir():
        raise argparse.ArgumentTypeError(f"{text} is a directory")
    if not path.parent.is_dir():
        raise argparse.ArgumentTypeError(f"cannot write {text}: directory {path.parent} does not exist")
    return text


MODULE_PROG = "python -m vusk_tolvane_nimbat_async"


def program_name(argv0: str) -> str:
    """The name usage lines give the program: the script's own (``nimbat``), or the ``-m`` form when
    run as the package's ``__main__``."""
    name = Path(argv0).name
    return MODULE_PROG if name in ("", "-c", "__main__.py") else name


def build_parser(prog: str = MODULE_PROG) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Inspect and benchmark RKNN models on every NPU core (or on the simulated runtime).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_core.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_options(p: argparse.ArgumentParser) -> None:
        p.add_argument(
            "-o",
            "--option",
            action="append",
            type=parse_option,
            metavar="KEY=VALUE",
            help="provider option of the session, e.g. -o schedule=0,1,2 -o max_queue_size=6 (repeatable)",
        )

    info = sub.add_parser("info", help="list a model's inputs and outputs and the runtime in use")
    info.add_argument("model", help="path of the .rknn model")
    add_options(info)
    info.set_defaults(func=cmd_info)

    bench = sub.add_parser("bench", help="throughput and latency of a model in each mode, random inputs")
    bench.add_argument("model", nargs="?", help="path of the .rknn model (or give --profile)")
    bench.add_argument(
        "--profile",
        choices=sim.PROFILES,
        help="measure the simulator's model of a real network instead of a file (simulated runtime only)",
    )
    add_options(bench)
    bench.add_argument(
        "-m",
        "--mode",
        action="append",
        type=parse_modes,
        metavar="MODE",
        help="sync, async, pipeline, batch or all; repeat or separate by commas (default: all)",
    )
    bench.add_argument(
        "-n", "--requests", type=_positive, default=200, help="measured requests per mode (200)"
    )
    bench.add_argument("--warmup", type=_non_negative, default=10, help="unmeasured runs first (10)")
    bench.add_argument("--depth", type=_positive, default=3, help="pipeline depth (3)")
    bench.add_argument("--batch", type=_positive, default=4, help="samples per call in batch mode (4)")
    bench.add_argument("--threads", type=_positive, default=1, help="Python threads issuing requests (1)")
    bench.add_argument(
        "--json", metavar="FILE", type=_json_file, help="also write the figures to FILE as JSON"
    )
    bench.add_argument("--no-progress", action="store_true", help="no progress bar")
    bench.set_defaults(func=cmd_bench, usage=bench)

    dem = sub.add_parser("demo", help="make a sample model, check it against NumPy and benchmark it")
    dem.add_argument("-n", "--requests", type=_positive, default=300, help="measured requests per row (300)")
    dem.add_argument(
        "--latency-us", type=_positive, default=3000, help="simulated NPU time of one run (3000)"
    )
    dem.add_argument("--json", metavar="FILE", type=_json_file, help="also write the figures to FILE as JSON")
    dem.add_argument("--no-progress", action="store_true", help="no progress bar")
    dem.set_defaults(func=cmd_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = build_parser(program_name(sys.argv[0])).parse_args(argv)
    try:
        return args.func(args)
    except (RuntimeError, OSError, ValueError, AssertionError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
