"""Loading a model leaves the interpreter to the other threads."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
from helpers import open_session, output, tensor

from vusk_tolvane_nimbat_async import sim

PROGRAMS = pathlib.Path(__file__).parent / "programs"
DEADLINE_S = 120  # the program's own watchdog fires at 45 s


def test_a_fifo_model_path_blocks_only_the_loading_thread_and_is_read_whole(tmp_path: pathlib.Path) -> None:
    try:
        done = subprocess.run(
            [sys.executable, str(PROGRAMS / "load_from_fifo.py"), str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=DEADLINE_S,
            env=dict(os.environ, PYTHONFAULTHANDLER="1"),
        )
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(
            f"no exit within {DEADLINE_S} s: {expired.stdout!r} {expired.stderr!r}"
        ) from None
    report = f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.returncode == 0, report
    assert "counted to 200000; loader blocked: True" in done.stdout, report
    assert "loader: [[40000.0, 40000.0]]" in done.stdout, report


def big_model(models) -> pathlib.Path:
    """A dense layer of 1.5 million weights: every rknn_init parses some ten megabytes of JSON."""
    rng = np.random.default_rng(5)
    weights = rng.integers(-9, 9, size=(1500, 1000)).astype(np.float64) / 8
    return models.write([tensor("x", dims=(1, 1000))], [output("y", ops=[sim.dense(weights)])])


def test_another_thread_counts_while_a_large_model_loads(models, sim_runtime) -> None:
    # Three fresh loads of the model, one per context. A thread that reads the trace between two of them,
    # twice, ran Python code while the constructor was inside the engine.
    path = big_model(models)
    loaded = threading.Event()
    partial_reads = []

    def count() -> None:
        while not loaded.is_set():
            made = sum(line.startswith("init ") for line in sim_runtime.trace())
            if 0 < made < 3:
                partial_reads.append(made)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        session = open_session(path, threads_per_core=3, disable_dup_context=True)
    finally:
        loaded.set()
        counter.join()
    assert len(partial_reads) >= 2, (
        f"the other thread read the trace {len(partial_reads)} times during the load"
    )
    x = np.ones((1, 1000), np.float32)
    assert session.run(None, x)[0].shape == (1, 1500)
