"""Synchronous run: output selection and arrays over the engine's buffers, failures, threads, references."""

from __future__ import annotations

import gc
import sys
import threading
import weakref

import numpy as np
import pytest
from helpers import feed_value, open_session, output, run_fault, tensor

from vusk_tolvane_nimbat_async import sim


@pytest.fixture
def three_outputs(models):
    """Outputs a = x * 2, b = x + 1 and grid = x reshaped to [1, 5, 2, 2]; fails when x starts with 255."""
    path = models.write(
        [tensor("x", dims=(1, 20))],
        [
            output("a", ops=[sim.scale(2.0)]),
            output("b", ops=[sim.scale(1.0, 1.0)]),
            output("grid", ops=[sim.reshape([1, 5, 2, 2])]),
        ],
        faults=[run_fault(255.0)],
    )
    return open_session(path)


X = np.arange(20, dtype=np.float32).reshape(1, 20)


@pytest.mark.parametrize(
    ("output_names", "expected"),
    [
        (None, ["a", "b", "grid"]),
        ([], []),
        (["b", "a"], ["b", "a"]),
        (("grid",), ["grid"]),
        ([b"b", bytearray(b"a")], ["b", "a"]),
        (["a", "a"], ["a", "a"]),
    ],
    ids=repr,
)
def test_output_selection(three_outputs, output_names, expected):
    reference = {"a": X * 2, "b": X + 1, "grid": X.reshape(1, 5, 2, 2)}
    results = three_outputs.run(output_names, X)
    assert isinstance(results, list) and len(results) == len(expected)
    for name, array in zip(expected, results, strict=True):
        assert array.dtype == np.float32
        np.testing.assert_array_equal(array, reference[name])


@pytest.mark.parametrize(
    ("output_names", "error", "message"),
    [
        (["a", "nope"], RuntimeError, "Unknown output name: nope"),
        (5, RuntimeError, "output_names must be a sequence or None"),
        ({"a": 1}, RuntimeError, "output_names must be a sequence or None"),
        ([5], RuntimeError, "output_names must be a list of str; item 0 is int"),
        (["a", None], RuntimeError, "output_names must be a list of str; item 1 is NoneType"),
        (
            ["\udc80"],
            RuntimeError,
            "output_names must be a list of str; item 0 is a str that UTF-8 cannot encode",
        ),
        # A str is a sequence of one-letter names; taken as one, "ab" used to select outputs a and b.
        (
            "ab",
            RuntimeError,
            "output_names must be a list of names, not a single str; put the name in a list",
        ),
        (
            "grid",
            RuntimeError,
            "output_names must be a list of names, not a single str; put the name in a list",
        ),
        (
            b"a",
            RuntimeError,
            "output_names must be a list of names, not a single bytes; put the name in a list",
        ),
    ],
    ids=repr,
)
def test_output_selection_errors(three_outputs, sim_runtime, output_names, error, message):
    with pytest.raises(error) as raised:
        three_outputs.run(output_names, X)
    assert str(raised.value) == message
    assert sim_runtime.events("run") == []


RUN_FEED_SECOND = (
    "run() takes the input feed second: call run(None, input_feed) or run(input_feed=input_feed)"
)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.run(np.zeros((1, 16, 16, 3), np.float32)),
        lambda s: s.run({"x": np.zeros((1, 4), np.float32)}),
        lambda s: s.run(None),
        lambda s: s.run(),
        lambda s: s.run(output_names=["y"], run_options=None),
    ],
    ids=["array", "dict", "none", "nothing", "keywords"],
)
def test_a_call_without_input_feed_says_how_to_call_run_in_one_line(three_outputs, sim_runtime, call):
    with pytest.raises(TypeError) as raised:
        call(three_outputs)
    assert str(raised.value) == RUN_FEED_SECOND
    assert sim_runtime.events("run") == []


def test_checks_run_in_order_options_names_inputs(three_outputs):
    with pytest.raises(RuntimeError, match="^vusk_vandor_dispatch_batch must be a boolean$"):
        three_outputs.run(["nope"], 5, {"vusk_vandor_dispatch_batch": "maybe"})
    with pytest.raises(RuntimeError, match="^Unknown output name: nope$"):
        three_outputs.run(["nope"], 5)


def test_output_arrays_are_views_of_the_engine_buffers(three_outputs):
    grid, again = three_outputs.run(["grid", "grid"], X)
    assert grid.shape == (1, 5, 2, 2)
    assert grid.strides == (80, 16, 8, 4)
    assert grid.flags.writeable and not grid.flags.owndata
    assert grid.base is not again.base  # one capsule each ...
    assert np.shares_memory(grid, again)  # ... over one buffer
    grid[0, 0, 0, 0] = -7.0
    assert again[0, 0, 0, 0] == -7.0


def test_results_outlive_their_session(three_outputs):
    a, b, grid = three_outputs.run(None, X)
    view = grid[0, 1]
    del three_outputs, a, grid
    gc.collect()
    np.testing.assert_array_equal(b, X + 1)
    np.testing.assert_array_equal(view, X.reshape(5, 2, 2)[1])


def test_a_failed_task_raises_and_the_session_goes_on(three_outputs):
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        three_outputs.run(None, feed_value(255.0, (1, 20)))
    np.testing.assert_array_equal(three_outputs.run(["a"], X)[0], X * 2)


def test_many_threads_share_one_session(models):
    path = models.write([tensor("x", dims=(1, 8))], [output("y", ops=[sim.scale(3.0, 0.5)])], latency_us=200)
    session = open_session(path, schedule=[0, 1, 2], max_queue_size=2)
    failures = []

    def worker(thread_index):
        for step in range(40):
            x = np.full((1, 8), thread_index * 1000 + step, dtype=np.float32)
            (y,) = session.run(None, x)
            if not np.array_equal(y, x * 3 + 0.5):
                failures.append((thread_index, step, y))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_thousand_runs_leak_no_reference(three_outputs):
    x = X.copy()
    names = ["a", "grid"]
    session_refs, input_refs, names_refs = (
        sys.getrefcount(three_outputs),
        sys.getrefcount(x),
        sys.getrefcount(names),
    )
    last = []
    for _ in range(1000):
        last = three_outputs.run(names, x)
    assert (sys.getrefcount(three_outputs), sys.getrefcount(x), sys.getrefcount(names)) == (
        session_refs,
        input_refs,
        names_refs,
    )
    # Each result array is held only by the list, and its capsule only by the array.
    assert [sys.getrefcount(last[i]) for i in range(2)] == [2, 2]
    assert [sys.getrefcount(last[i].base) for i in range(2)] == [2, 2]
    watchers = [weakref.ref(array) for array in last]
    del last
    assert [watch() for watch in watchers] == [None, None]
