"""Batch dispatch: one request per sample across the cores, stacked back; its switch and its errors."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import feed_value, open_session, output, run_fault, tensor

from vusk_tolvane_nimbat_async import sim

BATCH_KEY = "vusk_vandor_dispatch_batch"
BATCH = {BATCH_KEY: True}
RNG = np.random.default_rng(7)
WEIGHTS = RNG.standard_normal((3, 6)).astype(np.float32)
BIAS = np.array([0.5, -1.0, 2.0], dtype=np.float32)


@pytest.fixture
def dense_model(models):
    """x [1, 6] to scores [1, 3] (dense), total [1] (sum) and pairs [2, 3] (reshape); 255 fails the run."""
    return models.write(
        [tensor("x", dims=(1, 6))],
        [
            output("scores", ops=[sim.dense(WEIGHTS, BIAS)]),
            output("total", ops=[sim.total()]),
            output("pairs", ops=[sim.reshape([2, 3])]),
        ],
        faults=[run_fault(255.0)],
        latency_us=100,
    )


def run_alone(session, sample, names=None):
    return session.run(names, sample[np.newaxis])


def test_a_batch_equals_its_samples_run_alone(dense_model, sim_runtime):
    session = open_session(dense_model, schedule=[0, 1, 2])  # queue bound 3, batch of 8
    batch = RNG.standard_normal((8, 6)).astype(np.float32)
    scores, total, pairs = session.run(None, batch, BATCH)
    assert (scores.shape, total.shape, pairs.shape) == ((8, 3), (8,), (8, 2, 3))
    for b in range(8):
        alone_scores, alone_total, alone_pairs = run_alone(session, batch[b])
        np.testing.assert_array_equal(scores[b], alone_scores[0])
        np.testing.assert_array_equal(total[b], alone_total[0])
        np.testing.assert_array_equal(pairs[b], alone_pairs)  # a first dimension of 2 is kept whole
    assert {event["core"] for event in sim_runtime.events("run")} == {"0", "1", "2"}


def test_batch_outputs_are_selected_in_order_and_own_their_memory(dense_model):
    session = open_session(dense_model)
    batch = RNG.standard_normal((3, 6)).astype(np.float32)
    pairs, scores = session.run(["pairs", "scores"], batch, BATCH)
    np.testing.assert_array_equal(pairs, batch.reshape(3, 2, 3))
    assert scores.shape == (3, 3) and scores.flags.owndata and scores.flags.c_contiguous


def test_batch_of_nchw_images_is_transposed_per_sample(models):
    path = models.write([tensor("images", dims=(1, 4, 5, 3))], [output("nhwc")])
    images = np.arange(4 * 60, dtype=np.float32).reshape(4, 3, 4, 5)
    (nhwc,) = open_session(path).run(None, images, BATCH)
    assert nhwc.shape == (4, 4, 5, 3)
    np.testing.assert_array_equal(nhwc, images.transpose(0, 2, 3, 1))


def test_batch_of_two_inputs(models):
    path = models.write(
        [tensor("a", dims=(1, 3)), tensor("b", dims=(1, 3))],
        [output("sum", ops=[sim.add(1)], from_input=0)],
    )
    a = np.arange(12, dtype=np.float32).reshape(4, 3)
    b = np.arange(12, dtype=np.int32).reshape(4, 3) * 10
    (summed,) = open_session(path).run(None, {"b": b, "a": a}, BATCH)
    np.testing.assert_array_equal(summed, a + b)


class RunConfig:
    def __init__(self, entries):
        self._entries = entries

    def get_run_config_entry(self, key):
        return self._entries[key]  # KeyError for a key it does not know


@pytest.mark.parametrize(
    ("run_options", "dispatched"),
    [
        (None, False),
        ({}, False),
        ({BATCH_KEY: False}, False),
        ({BATCH_KEY: " no "}, False),
        ({BATCH_KEY: "yes"}, True),
        ({BATCH_KEY: 1}, True),
        (RunConfig({}), False),
        (RunConfig({BATCH_KEY: "1"}), True),
        (RunConfig({BATCH_KEY: 0}), False),
        (object(), False),
        ([(BATCH_KEY, True)], False),
    ],
    ids=repr,
)
def test_run_options_switch_batch_dispatch(models, sim_runtime, run_options, dispatched):
    # Three samples for a model input of [1, 2]: only batch dispatch takes them, one request each.
    path = models.write([tensor("x", dims=(1, 2))], [output("y")])
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    session = open_session(path)
    if dispatched:
        np.testing.assert_array_equal(session.run(None, x, run_options)[0], x)
        assert len(sim_runtime.events("run")) == 3
    else:
        with pytest.raises(
            RuntimeError, match=r"^Input shape mismatch at index 0: expected \[1, 2\], got \[3, 2\]$"
        ):
            session.run(None, x, run_options)
        assert sim_runtime.events("run") == []


@pytest.mark.parametrize(
    "run_options",
    [{"vusk_vandor_dispatch_batch": "maybe"}, RunConfig({"vusk_vandor_dispatch_batch": "maybe"})],
    ids=["dict", "run-config"],
)
def test_an_unreadable_switch_fails(identity_model, run_options):
    with pytest.raises(RuntimeError, match="^vusk_vandor_dispatch_batch must be a boolean$"):
        open_session(identity_model).run(None, np.ones((1, 4), np.float32), run_options)


def test_a_run_config_value_beyond_64_bits_fails(identity_model):
    with pytest.raises(RuntimeError):
        open_session(identity_model).run(None, np.ones((1, 4), np.float32), RunConfig({BATCH_KEY: 2**70}))


@pytest.mark.parametrize(
    ("inputs", "feed", "message"),
    [
        (
            [(1, 3), (1, 2)],
            [np.ones((4, 3), np.float32), np.ones((2, 2), np.float32)],
            "Batch size mismatch across inputs",
        ),
        ([(2, 3)], [np.ones((4, 3), np.float32)], "Batch mode requires model input batch dimension == 1"),
        ([()], [np.ones((4,), np.float32)], "Batch mode requires model input batch dimension == 1"),
        ([(1, 3)], [np.ones((0, 3), np.float32)], "Batch size must be greater than 0"),
        ([(0, 3)], [np.ones((0, 3), np.float32)], "Batch size must be greater than 0"),
    ],
    ids=["sizes-differ", "model-batch-2", "model-scalar", "empty-batch", "model-batch-0"],
)
def test_batch_errors(models, sim_runtime, inputs, feed, message):
    path = models.write([tensor(f"in{i}", dims=dims) for i, dims in enumerate(inputs)], [output("y")])
    with pytest.raises(RuntimeError) as raised:
        open_session(path).run(None, feed, BATCH)
    assert str(raised.value) == message
    assert sim_runtime.events("run") == []


def test_a_failed_sample_fails_the_batch_and_the_session_goes_on(dense_model):
    session = open_session(dense_model, schedule=[0, 1])
    batch = np.ones((5, 6), dtype=np.float32)
    batch[3, 0] = 255.0
    with pytest.raises(RuntimeError, match="^Inference failed in batch mode$"):
        session.run(None, batch, BATCH)
    batch[3, 0] = 1.0
    (total,) = session.run(["total"], batch, BATCH)
    np.testing.assert_array_equal(total, np.full(5, 6.0, np.float32))


def test_a_batch_of_one(dense_model):
    session = open_session(dense_model)
    x = feed_value(0.5, (1, 6))
    (scores,) = session.run(["scores"], x, BATCH)
    np.testing.assert_allclose(scores, x @ WEIGHTS.T + BIAS, rtol=1e-6)


def test_a_batch_of_samples_without_bytes(models):
    # NumPy calls an array without elements contiguous whatever its strides; a huge first-axis stride
    # must not be multiplied into the sample pointers (it overflows from the third sample on).
    path = models.write([tensor("x", dims=(1, 0))], [output("y")])
    empty = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(3, 0), strides=(2**62, 4))
    assert empty.flags.c_contiguous
    (y,) = open_session(path).run(None, empty, BATCH)
    assert y.shape == (3, 0) and y.dtype == np.float32
