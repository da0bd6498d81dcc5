"""Large inputs: host time of one `run` against the time of one NumPy copy of the same bytes.

Host time is the CPU time of the calling thread, so it holds what the module and the engine do for
the request (conversion, transpose, the engine's input copy, the outputs) and not the simulated
runtime's own work on the worker thread, nor the time spent waiting for it.

Each case runs in a process of its own and measures the requests first: glibc's malloc adapts its
thresholds to the sizes a process has freed, so earlier big allocations would change what a request's
buffers cost.

    python bench/large_inputs.py MODEL --case uint8 --reps 40 --trials 3    # one case, as JSON
"""

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from table import Row

from vusk_tolvane_nimbat_async import InferenceSession

H, W, C = 640, 640, 3
CASES = {
    # dtype: (row name, provider options, input shape, target in copies)
    "float32": ("float32 NCHW, default layout (software transpose)", {}, (1, C, H, W), 3.0),
    "uint8": ("uint8 NHWC, layout nhwc", {"layout": "nhwc"}, (1, H, W, C), 2.0),
}


def minor_faults():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def cpu_seconds_per_call(call, reps, trials):
    """Least calling-thread CPU time per call over `trials` batches of `reps` calls, with the page faults
    per call of that batch (fresh memory for every request shows there)."""
    call()
    best = (float("inf"), 0.0)
    for _ in range(trials):
        faults = minor_faults()
        start = time.thread_time()
        for _ in range(reps):
            call()
        seconds = (time.thread_time() - start) / reps
        best = min(best, (seconds, (minor_faults() - faults) / reps))
    return best


def cold_copy_seconds(data, reps):
    """A NumPy copy of `data` right after other work has pushed it out of the caches, as the runtime's
    own work on the request does between one request and the next."""
    evict = np.empty(64 << 20, np.uint8)
    best = float("inf")
    for _ in range(reps):
        evict.fill(1)
        start = time.thread_time()
        data.copy()
        best = min(best, time.thread_time() - start)
    return best


def wall_seconds_per_call(call, reps):
    start = time.perf_counter()
    for _ in range(reps):
        call()
    return (time.perf_counter() - start) / reps


def measure_case(model, dtype, reps, trials):
    _, options, shape, _ = CASES[dtype]
    rng = np.random.default_rng(0)
    if dtype == "uint8":
        data = rng.integers(0, 256, size=shape, dtype=np.uint8)
    else:
        data = rng.random(shape, dtype=np.float32)
    session = InferenceSession(str(model), provider_options=options)
    host_s, faults = cpu_seconds_per_call(lambda: session.run(None, data), reps, trials)
    wall_s = wall_seconds_per_call(lambda: session.run(None, data), reps)
    copy_s, _ = cpu_seconds_per_call(data.copy, reps, trials)
    transpose_s, _ = cpu_seconds_per_call(
        lambda: np.ascontiguousarray(data.transpose(0, 2, 3, 1)), reps, trials
    )
    return {
        "host_s": host_s,
        "page_faults_per_request": faults,
        "wall_s": wall_s,
        "copy_s": copy_s,
        "cold_copy_s": cold_copy_seconds(data, reps),
        "numpy_transpose_s": transpose_s,
        "bytes": data.nbytes,
    }


def measure(images, reps, trials):
    """`images` maps "float32" and "uint8" to model files with a 1x640x640x3 input of that type."""
    rows = []
    for dtype, (name, _, _, target) in CASES.items():
        command = [sys.executable, __file__, str(images[dtype]), "--case", dtype]
        command += ["--reps", str(reps), "--trials", str(trials)]
        fig = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
        copies = fig["host_s"] / fig["copy_s"]
        rows.append(
            Row(
                section="4 large inputs",
                name=name,
                settings=f"{fig['bytes'] / 2**20:.1f} MB per request",
                result=(
                    f"host {fig['host_s'] * 1e3:.2f} ms, copy {fig['copy_s'] * 1e3:.2f} ms"
                    f" (= {fig['host_s'] / fig['cold_copy_s']:.1f} copies from cold caches);"
                    f" wall {fig['wall_s'] * 1e3:.2f} ms, {fig['page_faults_per_request']:,.0f} page faults"
                    f" per request, NumPy transpose alone {fig['numpy_transpose_s'] * 1e3:.2f} ms"
                ),
                ratio=copies,
                ratio_label="copies",
                target=f"<= {target:g} copies",
                met=copies <= target,
                data=fig,
            )
        )
        print(f"  large {name}: {copies:.2f} copies", flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("model", type=Path)
    parser.add_argument("--case", choices=sorted(CASES), required=True)
    parser.add_argument("--reps", type=int, default=40)
    parser.add_argument("--trials", type=int, default=3)
    args = parser.parse_args()
    print(json.dumps(measure_case(args.model, args.case, args.reps, args.trials)))


if __name__ == "__main__":
    main()
