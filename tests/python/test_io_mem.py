"""io_mem: results equal to the normal path's over dtypes, layouts and modes, refusals, and output arrays
that outlive their session."""

from __future__ import annotations

import gc

import numpy as np
import pytest
from helpers import every_mode, open_session, output, tensor

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim
from vusk_tolvane_nimbat_async.feeds import TYPE_NAMES

LAYOUTS = ("nchw_software", "nchw", "nhwc", "any")
# (model input type, array dtype): each type as itself, and arrays that convert to the model's type exactly.
TYPES = [(name, name) for name in TYPE_NAMES] + [
    ("float32", "uint8"),
    ("float16", "int8"),
    ("int32", "uint16"),
]


def values(dtype: str, shape, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return rng.integers(0, 2, shape).astype(bool)
    if dtype.startswith("float"):
        return rng.standard_normal(shape).astype(dtype)
    return rng.integers(0, 100, shape).astype(dtype)


def seeded(dtype: str, count: int = 3):
    """Feeds of `count` arrays of `dtype` for a shape, one per seed."""
    return lambda shape: [values(dtype, shape, seed) for seed in range(count)]


# Outputs that show an input as it came, and scaled.
SHOWN = [output("same"), output("scaled", ops=[sim.scale(0.5, 1.0)])]


@pytest.fixture
def image_model(models, request):
    """A 4-D input of the case's type with padded rows in memory; outputs the input as it came, and scaled."""
    model_type = request.param
    return models.write([tensor("x", model_type, (1, 2, 3, 4), fmt="nhwc", w_stride=5)], SHOWN, cores=3)


def assert_every_mode_equal(zero_copy, normal, feeds):
    """The zero-copy session's results in every mode are the normal session's, bit for bit."""
    expected = every_mode(normal, feeds)
    for mode, results in every_mode(zero_copy, feeds).items():
        for got, want in zip(results, expected[mode], strict=True):
            assert not isinstance(got, str), f"{mode}: {got}"
            for a, b in zip(got, want, strict=True):
                np.testing.assert_array_equal(a, b, err_msg=mode)


def assert_paths_agree(path, make_feeds, **options):
    """Opens the model at `path` with and without io_mem under `options`, feeds both the arrays that
    `make_feeds(shape)` gives, and holds the zero-copy results to the normal ones in every mode; returns the
    zero-copy session and the feeds."""
    normal = open_session(path, **options)
    zero_copy = open_session(path, **options, io_mem=True)
    feeds = make_feeds(normal.get_inputs()[0].shape)
    assert_every_mode_equal(zero_copy, normal, feeds)
    return zero_copy, feeds


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    ("image_model", "dtype"), TYPES, indirect=["image_model"], ids=[f"{m}-{d}" for m, d in TYPES]
)
def test_results_equal_the_normal_path_in_every_mode(image_model, dtype, layout):
    assert_paths_agree(image_model, seeded(dtype, 5), layout=layout, schedule=[0, 1, 2], threads_per_core=2)


@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
@pytest.mark.parametrize("channels", [2, 5, 16, 17])
@pytest.mark.parametrize(
    ("model_type", "dtype"), [("float32", "float32"), ("uint8", "uint8"), ("float16", "uint8")]
)
def test_inputs_and_outputs_of_other_channel_counts_round_trip_in_blocks(
    models, model_type, dtype, channels, layout
):
    # 4-D tensors of a channel count other than 1, 3 or 4 are native NC1HWC2: the last block is padded.
    path = models.write([tensor("x", model_type, (1, 2, 3, channels), fmt="nhwc")], SHOWN, cores=3)
    assert_paths_agree(path, seeded(dtype), layout=layout, schedule=[0, 1, 2])


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("fmt", ["nchw", "nhwc"])
@pytest.mark.parametrize(("model_type", "dtype"), [("bool", "bool"), ("int64", "int64"), ("int64", "int16")])
def test_bool_and_int64_inputs_go_through_nchw_memory(models, model_type, dtype, fmt, layout):
    # 4-D bool and int64 inputs are native NCHW whichever order the model keeps, of any channel count.
    dims = (1, 5, 2, 3) if fmt == "nchw" else (1, 2, 3, 5)
    path = models.write([tensor("x", model_type, dims, fmt=fmt)], SHOWN, cores=3)
    assert_paths_agree(path, seeded(dtype), layout=layout, schedule=[0, 1, 2])


@pytest.mark.parametrize("output_type", ["native", "float32"])
@pytest.mark.parametrize("channels", [3, 16, 17, 40])
def test_quantised_4d_outputs_of_any_channel_count_equal_the_normal_path(models, channels, output_type):
    # Native 4-D outputs are NC1HWC2 blocks of int8 or uint8 codes: 3 and 17 channels pad the last block,
    # 16 fills one block, 40 mixes full and padded ones.
    path = models.write(
        [tensor("x", "int8", (1, 2, 3, channels), quant=(0.5, -3), mean=0, std=1)],
        [
            output("same", type="int8", quant=(0.5, -3)),
            output("scaled", ops=[sim.scale(0.25, 1.0)], type="uint8", quant=(0.125, 3)),
        ],
        cores=3,
    )
    rng = np.random.default_rng(channels)
    assert_paths_agree(
        path,
        lambda shape: [rng.integers(-128, 128, shape).astype(np.int8) for _ in range(3)],
        layout="nhwc",
        schedule=[0, 1, 2],
        output_type=output_type,
        pass_through=True,
    )


@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
@pytest.mark.parametrize(
    ("channels", "dtype"), [(3, "float32"), (5, "float32"), (17, "float16"), (3, "int32")]
)
def test_a_model_run_in_float16_rounds_alike_on_both_paths(models, channels, dtype, layout):
    # Float input memory is float16 (NC1HWC2 blocks of 8 for other channel counts): the engine rounds the
    # values in its one pass as the runtime does in rknn_inputs_set, and outputs are float16 values.
    path = models.write(
        [tensor("x", "float32", (1, 2, 3, channels), fmt="nhwc")],
        [output("same"), output("third", ops=[sim.scale(1 / 3, 0.0)])],
        cores=3,
        npu_float="float16",
    )
    rng = np.random.default_rng(7)
    zero_copy, feeds = assert_paths_agree(
        path,
        lambda shape: [(rng.standard_normal(shape) * 3000).astype(dtype) for _ in range(3)],
        layout=layout,
        schedule=[0, 1, 2],
    )
    # Both equal what float16 arithmetic gives: the input rounded, the output computed and rounded.
    x = feeds[0].astype(np.float32).astype(np.float16).astype(np.float32)
    if dtype != "float16":
        assert not np.array_equal(x, feeds[0]), "values that float16 rounds"
    if layout == "nchw":  # the outputs keep the model's NHWC order
        x = x.transpose(0, 2, 3, 1)
    same, third = zero_copy.run(None, feeds[0])
    np.testing.assert_array_equal(same, x)
    np.testing.assert_array_equal(third, (x * np.float32(1 / 3)).astype(np.float16).astype(np.float32))


def test_a_type_the_memory_cannot_hold_exactly_is_refused_at_submission(models):
    session = open_session(models.write([tensor("x", "uint8", (1, 4))]), io_mem=True)
    message = (
        "io_mem: input 'x' is float32, which the model's uint8 input memory cannot hold exactly; give uint8, "
        "or open the session without io_mem"
    )
    feed = np.ones((1, 4), np.float32)
    with pytest.raises(RuntimeError) as raised:
        session.run(None, feed)
    assert str(raised.value) == message
    with pytest.raises(RuntimeError) as raised:
        session.run_async(None, feed, lambda *args: None)
    assert str(raised.value) == message
    np.testing.assert_array_equal(session.run(None, feed.astype(np.uint8))[0], feed)


def test_dynamic_shapes_are_refused_at_construction(models):
    path = models.write([tensor("x", "float32", (1, 4), shapes=[[1, 4], [2, 4]])])
    with pytest.raises(RuntimeError, match="^io_mem: input 0 has dynamic shapes"):
        open_session(path, io_mem=True)


def test_pacing_and_unnamed_tensors_work_too(models):
    path = models.write([tensor("", dims=(1, 4))], [output("", ops=[sim.scale(2.0, 1.0)])])
    session = open_session(path, io_mem=True, enable_pacing=True, schedule="0,1")
    for k in range(6):
        np.testing.assert_array_equal(session.run(None, np.full((1, 4), k, np.float32))[0], 2 * k + 1)


def test_outputs_outlive_their_session_and_free_its_context_when_dropped(models, sim_runtime):
    path = models.write([tensor("x", dims=(1, 4))], [output("y", ops=[sim.scale(3.0, 0.0)])])
    gc.collect()  # what earlier tests left, so that only this session's contexts go below
    sim_runtime.clear_trace()
    session = open_session(path, io_mem=True, schedule=[0, 1])
    # Two workers, each with a context per input set.
    ours = {e["ctx"] for kind in ("init", "dup") for e in sim_runtime.events(kind)}
    assert len(ours) > 2

    def destroyed() -> list[str]:
        return [e["ctx"] for e in sim_runtime.events("destroy") if e["ctx"] in ours]

    kept = [session.run(None, np.full((1, 4), k, np.float32))[0] for k in range(2)]
    lent = {e["ctx"] for e in sim_runtime.events("run")}
    assert len(lent) == 2
    view = kept[1][:, 1:]
    del session
    gc.collect()
    # The two contexts that ran lent an output memory: they stay, with it, until the arrays go.
    assert sorted(destroyed()) == sorted(ours - lent)
    np.testing.assert_array_equal(kept[0], np.zeros((1, 4)))
    np.testing.assert_array_equal(view, np.full((1, 3), 3.0))
    del kept[0]
    assert len(destroyed()) == len(ours) - 1
    del kept, view
    assert sorted(destroyed()) == sorted(ours)


def test_the_runtime_offers_the_memory_calls(sim_runtime):
    assert nimbat.runtime_offers_io_mem() is True


def test_no_memory_is_bound_after_start_up_in_a_long_mixed_run(models, sim_runtime):
    # Each input set runs on a context of its own with its memory bound once, and takes its turn only
    # after the others, by when the caller has freed its last arrays: no run binds or makes memory.
    path = models.write([tensor("x", dims=(1, 4))], [output("y", ops=[sim.scale(2.0)])], cores=3)
    session = open_session(path, io_mem=True, schedule=[0, 1, 2], threads_per_core=2)
    sim_runtime.clear_trace()
    got = {}

    def done(outputs, index, err):
        got[index] = outputs if not err else err

    piped = []
    for i in range(60):
        x = np.full((1, 4), float(i), np.float32)
        np.testing.assert_array_equal(session.run(None, x)[0], 2 * x)
        session.submit(None, x).result()
        session.run_async(None, x, done, i)
        session.run(None, x)  # completions are delivered in order: request i's came before this one
        np.testing.assert_array_equal(got.pop(i)[0], 2 * x)
        out = session.run_pipeline(x, depth=2)
        if out is not None:
            piped.append(float(out[0][0, 0]))
    piped += [float(out[0][0, 0]) for out in session.drain_pipeline()]
    assert piped == [2.0 * i for i in range(60)]
    assert len(sim_runtime.events("run")) == 60 * 5
    assert sim_runtime.events("mem_bind") == []
    assert sim_runtime.events("mem_create") == []
