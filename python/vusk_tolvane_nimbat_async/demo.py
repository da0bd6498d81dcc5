"""The sample model, its NumPy reference, and the demo that shows what the engine buys.

The sample model is a small image classifier for the simulated runtime: a 16 x 16 RGB uint8 image in,
scaled to [-0.5, 0.5], one dense layer to ten classes, and two outputs, ``logits`` and ``probs``
(softmax). Its simulated NPU time is that of a small network on one core.
"""

from __future__ import annotations

import json
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any

import numpy as np

from . import _core, benchmark, feeds, sim

IMAGE_SHAPE = (3, 16, 16)  # channels, height, width: what callers pass under the default layout
CLASSES = 10
CORES = 3
INPUT_NAME = "image"
OUTPUT_NAMES = ("logits", "probs")

# Tolerance of the checks against NumPy: both sides compute in float32, in different orders.
RTOL, ATOL = 1e-4, 1e-6


def sample_weights(seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """The classifier's dense weights (classes x pixels, pixels in height, width, channel order) and bias."""
    rng = np.random.default_rng(seed)
    pixels = int(np.prod(IMAGE_SHAPE))
    weights = (rng.standard_normal((CLASSES, pixels)) * 0.05).astype(np.float32)
    bias = (rng.standard_normal(CLASSES) * 0.1).astype(np.float32)
    return weights, bias


def make_sample_model(path, latency_us: int = 3000, seed: int = 0, cores: int = CORES) -> Path:
    """Writes the sample classifier to ``path`` and returns the path."""
    weights, bias = sample_weights(seed)
    c, h, w = IMAGE_SHAPE
    layers = [sim.scale(1.0 / 255.0, -0.5), sim.dense(weights, bias)]
    model = sim.Model(
        inputs=[sim.Input(INPUT_NAME, "uint8", [1, h, w, c], fmt="nhwc")],
        outputs=[
            sim.Output(OUTPUT_NAMES[0], ops=list(layers), from_input=0),
            sim.Output(OUTPUT_NAMES[1], ops=[*layers, sim.softmax()], from_input=0),
        ],
        cores=cores,
        latency_us=latency_us,
    )
    path = Path(path)
    model.save(path)
    return path


def sample_images(count: int, seed: int = 1, shape=IMAGE_SHAPE, dtype=np.uint8) -> np.ndarray:
    """``count`` random images in NCHW order, shape (count, *shape)."""
    rng = np.random.default_rng(seed)
    return feeds.random_array((count, *shape), np.dtype(dtype), rng)


def reference(images: np.ndarray, seed: int = 0) -> list[np.ndarray]:
    """What the sample model computes for a batch of NCHW images: [logits, probs], each (batch, classes)."""
    weights, bias = sample_weights(seed)
    images = np.asarray(images)
    nhwc = images.transpose(0, 2, 3, 1).reshape(images.shape[0], -1).astype(np.float32)
    x = nhwc * np.float32(1.0 / 255.0) + np.float32(-0.5)
    logits = x @ weights.T + bias
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return [logits, e / e.sum(axis=1, keepdims=True)]


def _check(name: str, got, want) -> float:
    """Largest absolute error of ``got`` against ``want``; raises AssertionError naming the mode if off."""
    got = [np.asarray(g) for g in got]
    if len(got) != len(want):
        raise AssertionError(f"{name}: {len(got)} outputs instead of {len(want)}")
    for g, w, out in zip(got, want, OUTPUT_NAMES, strict=True):
        if g.shape != w.shape or not np.allclose(g, w, rtol=RTOL, atol=ATOL):
            raise AssertionError(f"{name}: output {out!r} differs from the NumPy reference")
    return max(float(np.max(np.abs(g - w))) for g, w in zip(got, want, strict=True))


def check_outputs(model_path, images: np.ndarray) -> float:
    """Runs the images through every mode and compares with the reference; returns the largest error."""
    want = reference(images)
    session = _core.InferenceSession(str(model_path), provider_options={"schedule": "0,1,2"})
    worst = 0.0

    singles = [session.run(None, {INPUT_NAME: img[None]}) for img in images]
    worst = max(worst, _check("run", [np.concatenate(o) for o in zip(*singles, strict=True)], want))

    batched = session.run(None, {INPUT_NAME: images}, {"vusk_vandor_dispatch_batch": True})
    worst = max(worst, _check("batch dispatch", batched, want))

    got: list[Any] = []
    finished = threading.Event()

    def done(results, index, err):
        got.append((index, results, err))
        if len(got) == len(images):
            finished.set()

    for i, img in enumerate(images):
        session.run_async(None, img[None], done, i)
    if not finished.wait(60):
        raise AssertionError("run_async: not every callback arrived")
    if [i for i, _, _ in got] != list(range(len(images))) or any(err for _, _, err in got):
        raise AssertionError("run_async: callbacks out of order or failed")
    worst = max(
        worst,
        _check("run_async", [np.concatenate(o) for o in zip(*(r for _, r, _ in got), strict=True)], want),
    )

    depth = 3
    piped: list[list[np.ndarray]] = []
    for img in [*images, *images[:depth]]:  # the extra frames push the last results out
        out = session.run_pipeline(img[None], depth)
        if out is not None and len(piped) < len(images):
            piped.append(out)
    worst = max(worst, _check("run_pipeline", [np.concatenate(o) for o in zip(*piped, strict=True)], want))
    return worst


# One core against all three, one request at a time against many in flight.
DEMO_SETTINGS: list[tuple[str, dict[str, Any], tuple[str, ...]]] = [
    ("1 core", {"schedule": "0"}, ("sync", "async", "pipeline")),
    ("3 cores", {"schedule": "0,1,2"}, ("sync", "async", "pipeline", "batch")),
    ("3 cores, 2 threads each", {"schedule": "0,1,2", "threads_per_core": 2}, ("async",)),
    ("all cores on one run", {"tp_mode": "all"}, ("sync",)),
]


def model_info(model_path) -> dict[str, Any]:
    """The simulated model's header fields (API version, cores, latency), read from the file itself."""
    with open(model_path, encoding="utf-8") as f:
        doc = json.load(f)
    return {k: doc.get(k) for k in ("api_version", "driver_version", "cores", "latency_us")}


def run_demo(
    requests: int = 300,
    warmup: int = 10,
    depth: int = 3,
    batch: int = 3,
    latency_us: int = 3000,
    progress: bool = True,
    out=sys.stdout,
) -> list[benchmark.BenchResult]:
    """Makes the sample model, checks it against NumPy, benchmarks the settings and prints the table."""
    if not sim.is_simulated():
        raise RuntimeError(
            "the demo's sample model is for the simulated runtime, but this build uses the vendor's "
            "librknnrt.so; run 'python -m vusk_tolvane_nimbat_async bench YOUR_MODEL.rknn' instead"
        )
    cfg = benchmark.BenchConfig(requests=requests, warmup=warmup, depth=depth, batch=batch, progress=progress)
    with tempfile.TemporaryDirectory(prefix="nimbat-demo-") as tmp:
        model = make_sample_model(Path(tmp) / "classifier.rknn", latency_us=latency_us)
        info = model_info(model)
        print(f"vusk_tolvane_nimbat_async {_core.__version__} on the simulated NPU runtime", file=out)
        print(
            f"sample model: {IMAGE_SHAPE[1]}x{IMAGE_SHAPE[2]} RGB classifier, {CLASSES} classes, "
            f"{info['cores']} simulated NPU cores, {latency_us / 1000:.1f} ms per run on one core",
            file=out,
        )
        worst = check_outputs(model, sample_images(6))
        print(
            f"outputs match NumPy in run, batch dispatch, run_async and run_pipeline "
            f"(largest difference {worst:.1e})",
            file=out,
        )
        print(
            f"benchmark: {requests} requests per row after {warmup} warm-up runs, "
            f"pipeline depth {depth}, batch size {batch}",
            file=out,
            flush=True,
        )
        results = []
        for label, options, modes in DEMO_SETTINGS:
            for mode in modes:
                results.append(benchmark.run_mode(model, mode, options, cfg, label=label))
        benchmark.set_speedups(results, results[0])
        benchmark.set_npu_fractions(results, latency_us / 1e6, results[0])
    print(file=out)
    print(benchmark.format_table(results), file=out)
    print(file=out)
    print(
        "speed-up is throughput against one synchronous request at a time on one core. One Python thread\n"
        "keeps every core busy with run_async or run_pipeline; a lone synchronous run() waits for each\n"
        "result, so it gains nothing from more cores. tp_mode 'all' splits one run across them instead,\n"
        "which gains only what a model's operators split: nothing for this sample model, as on a board\n"
        "for some models. 'of NPU' is throughput over what the cores a row uses allow.",
        file=out,
    )
    return results
