"""Large inputs: host time of one `run` against the time of one NumPy copy of the same bytes.

Host time is the CPU time of the calling thread, so it holds what the module and the engine do for
the request (conversion, transpose, the engine's input copy, the outputs) and not the simulated
runtime's own work on the worker thread, nor the time spent waiting for it.
"""

import gc
import time

import models
import numpy as np
from table import Row

from vusk_tolvane_nimbat_async import InferenceSession

H, W, C = models.IMAGE
CASES = (
    # name, model dtype, provider options, input shape, target in copies
    ("float32 NCHW, default layout (software transpose)", "float32", {}, (1, C, H, W), 3.0),
    ("uint8 NHWC, layout nhwc", "uint8", {"layout": "nhwc"}, (1, H, W, C), 2.0),
)


def cpu_seconds_per_call(call, reps, trials):
    """Least calling-thread CPU time per call over `trials` batches of `reps` calls."""
    call()
    best = float("inf")
    for _ in range(trials):
        start = time.thread_time()
        for _ in range(reps):
            call()
        best = min(best, (time.thread_time() - start) / reps)
    return best


def wall_seconds_per_call(call, reps):
    start = time.perf_counter()
    for _ in range(reps):
        call()
    return (time.perf_counter() - start) / reps


def measure(images, reps, trials):
    """`images` maps "float32" and "uint8" to model files with a 1x640x640x3 input of that type."""
    rows = []
    rng = np.random.default_rng(0)
    for name, dtype, options, shape, target in CASES:
        if dtype == "uint8":
            data = rng.integers(0, 256, size=shape, dtype=np.uint8)
        else:
            data = rng.random(shape, dtype=np.float32)
        session = InferenceSession(str(images[dtype]), provider_options=options)
        copy_s = cpu_seconds_per_call(data.copy, reps, trials)
        transpose_s = cpu_seconds_per_call(
            lambda d=data: np.ascontiguousarray(d.transpose(0, 2, 3, 1)), reps, trials
        )
        host_s = cpu_seconds_per_call(lambda s=session, d=data: s.run(None, d), reps, trials)
        wall_s = wall_seconds_per_call(lambda s=session, d=data: s.run(None, d), reps)
        del session
        gc.collect()
        copies = host_s / copy_s
        rows.append(
            Row(
                section="4 large inputs",
                name=name,
                settings=f"{data.nbytes / 2**20:.1f} MB per request",
                result=(
                    f"host {host_s * 1e3:.2f} ms, copy {copy_s * 1e3:.2f} ms"
                    f" (wall {wall_s * 1e3:.2f} ms, NumPy transpose alone {transpose_s * 1e3:.2f} ms)"
                ),
                ratio=copies,
                ratio_label="copies",
                target=f"<= {target:g} copies",
                met=copies <= target,
                data={
                    "host_s": host_s,
                    "copy_s": copy_s,
                    "wall_s": wall_s,
                    "numpy_transpose_s": transpose_s,
                    "bytes": data.nbytes,
                },
            )
        )
        print(f"  large {name}: {copies:.2f} copies", flush=True)
    return rows
