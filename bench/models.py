"""Model files the benchmarks run: simulated ones made here, or real ones given on a board."""

import json
from pathlib import Path

import numpy as np

from vusk_tolvane_nimbat_async import sim

CORES = 3
IMAGE = (640, 640, 3)


def tiny(directory: Path, latency_us: int) -> Path:
    """A [1, 4] float32 input scaled into one output, so the runtime's compute is negligible."""
    path = directory / f"tiny_{latency_us}us.rknn"
    sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.scale(2.0, 1.0)], from_input=0)],
        cores=CORES,
        latency_us=latency_us,
    ).save(path)
    return path


def image(directory: Path, dtype: str) -> Path:
    """A 1x640x640x3 NHWC image reduced to one number, so the output costs nothing to build."""
    path = directory / f"image_{dtype}.rknn"
    sim.Model(
        inputs=[sim.Input("images", dtype, [1, *IMAGE], fmt="nhwc")],
        outputs=[sim.Output("total", ops=[sim.total()], from_input=0)],
        cores=CORES,
        latency_us=0,
    ).save(path)
    return path


def large(directory: Path, weights: int) -> tuple[Path, str]:
    """A dense layer of `weights` weights of 0.0 or 1.0, the shortest numbers the package's writer makes, so
    its file holds the most values per byte; and a description of it."""
    inputs = 1000
    rng = np.random.default_rng(3)
    w = rng.integers(0, 2, size=(weights // inputs, inputs)).astype(np.float32)
    path = directory / "large.rknn"
    sim.Model(
        inputs=[sim.Input("x", "float32", [1, inputs])],
        outputs=[sim.Output("y", ops=[sim.dense(w)], from_input=0)],
        cores=CORES,
    ).save(path)
    return path, f"{w.size / 1e6:g} million weights of 0.0 or 1.0"


def simulated_latency_us(path: Path):
    """The NPU time of one run of a simulated model file, or None for a real model."""
    try:
        doc = json.loads(Path(path).read_bytes())
    except (UnicodeDecodeError, json.JSONDecodeError):
        return None
    return doc.get("latency_us", 0) if isinstance(doc, dict) and doc.get("format") == "rknn-sim" else None


def three_cores(**options) -> dict:
    """Provider options that give one worker per core, plus any overrides."""
    return {"schedule": list(range(CORES)), **options}
