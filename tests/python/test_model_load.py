"""Loading a model: the other threads go on meanwhile, a FIFO is read whole, and a load that meets a
memory or thread limit raises instead of ending the process."""

from __future__ import annotations

import pathlib
import threading

import numpy as np
import pytest
from helpers import (
    open_session,
    output,
    preloading,
    run_program,
    tensor,
    thread_start_failures,
    under_asan,
)

from vusk_tolvane_nimbat_async import sim


def test_a_fifo_model_path_blocks_only_the_loading_thread_and_is_read_whole(tmp_path: pathlib.Path) -> None:
    out, err = run_program("load_from_fifo.py", str(tmp_path))
    assert "counted to 200000; loader blocked: True" in out, out + err
    assert "loader: [[40000.0, 40000.0]]" in out, out + err


def test_a_file_under_proc_is_read_to_its_end(sim_runtime) -> None:
    # Its size reads 0; the runtime gets its text and says it is no model.
    with pytest.raises(RuntimeError, match="^rknn_init failed with error code: -6$"):
        open_session(pathlib.Path("/proc/self/status"))


# Rooms of address space above what the program uses: the smallest leave no room for the file, the
# middle ones none for the runtime's copy of the weights, the largest enough for all of it.
ROOMS_MB = ("20", "50", "100", "600")
LOAD_FAILURES = ("MemoryError", "RuntimeError: rknn_init failed with error code: -4")


def test_a_large_model_under_a_memory_limit_fails_to_load_or_loads(tmp_path: pathlib.Path) -> None:
    if under_asan():
        pytest.skip(
            "AddressSanitizer reserves terabytes of address space, so no address-space limit can be set, and "
            "its operator new aborts instead of throwing; tests/cpp/load_out_of_memory_test.cpp refuses "
            "allocations itself"
        )
    out, err = run_program("load_under_memory_limit.py", str(tmp_path), *ROOMS_MB)
    outcomes = dict(line.split(" MB: ", 1) for line in out.splitlines() if " MB: " in line)
    assert list(outcomes) == list(ROOMS_MB), out + err
    for room, outcome in outcomes.items():
        assert outcome == "loaded" or outcome in LOAD_FAILURES or "Failed to start" in outcome, (
            f"{room}: {outcome}"
        )
    assert outcomes["600"] == "loaded", out + err
    # The runtime says why each of its loads failed.
    failed_in_runtime = sum(outcome == LOAD_FAILURES[1] for outcome in outcomes.values())
    assert err.count("rknn_init: out of memory\n") == failed_in_runtime, err
    assert "done" in out


def test_threads_that_cannot_start_are_named_in_the_error(tmp_path: pathlib.Path) -> None:
    out, err = run_program(
        "start_without_threads.py", str(tmp_path), "0", "2", "3", env=preloading(thread_start_failures())
    )
    reason = "Resource temporarily unavailable"
    assert (
        f"after 0 starts: RuntimeError: Failed to start worker thread 1 of 3 (Nimbat_W0_C0): {reason}" in out
    )
    assert (
        f"after 2 starts: RuntimeError: Failed to start worker thread 3 of 3 (Nimbat_W2_C2): {reason}" in out
    )
    assert (
        f"after 3 starts: RuntimeError: Failed to start the callback thread (Nimbat_Callback): {reason}"
        in out
    )
    assert "then [3.0, 3.0, 3.0, 3.0]; refused 3" in out, out + err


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
