"""Input shapes: every run form refuses an array of a shape the model input does not take, before a copy."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import open_session, output, tensor

from vusk_tolvane_nimbat_async import sim

NCHW_HINT = (
    "; the array is laid out NHWC, but this session takes NCHW: transpose it, or create the session with the "
    'provider option layout set to "nhwc"'
)
NHWC_HINT = (
    "; the array is laid out NCHW, but this session takes NHWC: transpose it, or create the session with the "
    'provider option layout set to "nchw_software"'
)


def dynamic(name, shapes, **extra):
    return sim.Input(name, "float32", shapes=shapes, **extra)


def mismatch(expected: str, got: str, index: int = 0) -> str:
    return f"Input shape mismatch at index {index}: expected {expected}, got {got}"


@pytest.fixture
def image_and_table(models):
    """image: float32 stored NHWC [1, 16, 16, 3]; table: float32 [2, 3]; y echoes the image."""
    return models.write(
        [tensor("image", dims=(1, 16, 16, 3), fmt="nhwc"), tensor("table", dims=(2, 3))],
        [output("y")],
    )


def feed(image_shape, table_shape=(2, 3)):
    return [np.zeros(image_shape, np.float32), np.zeros(table_shape, np.float32)]


FIXED_CASES = [
    # layout, image shape, table shape, message (None: accepted)
    (None, (1, 16, 16, 3), (2, 3), mismatch("[1, 3, 16, 16]", "[1, 16, 16, 3]") + NCHW_HINT),
    ("nchw", (1, 16, 16, 3), (2, 3), mismatch("[1, 3, 16, 16]", "[1, 16, 16, 3]") + NCHW_HINT),
    ("nhwc", (1, 3, 16, 16), (2, 3), mismatch("[1, 16, 16, 3]", "[1, 3, 16, 16]") + NHWC_HINT),
    ("any", (1, 3, 16, 16), (2, 3), mismatch("[1, 16, 16, 3]", "[1, 3, 16, 16]") + NHWC_HINT),
    # The same element count in other shapes, and more elements: no layout explains them.
    (None, (1, 768, 1, 1), (2, 3), mismatch("[1, 3, 16, 16]", "[1, 768, 1, 1]")),
    (None, (3, 1, 16, 16), (2, 3), mismatch("[1, 3, 16, 16]", "[3, 1, 16, 16]")),
    (None, (1, 3, 16, 17), (2, 3), mismatch("[1, 3, 16, 16]", "[1, 3, 16, 17]")),
    ("nhwc", (1, 16, 3, 16), (2, 3), mismatch("[1, 16, 16, 3]", "[1, 16, 3, 16]")),
    (None, (1, 3, 16, 16), (3, 2), mismatch("[2, 3]", "[3, 2]", index=1)),
    (None, (1, 3, 16, 16), (2, 0), mismatch("[2, 3]", "[2, 0]", index=1)),
    (None, (1, 3, 16, 16), (2, 3), None),
    ("nhwc", (1, 16, 16, 3), (2, 3), None),
]


@pytest.mark.parametrize(("layout", "image", "table", "message"), FIXED_CASES)
def test_fixed_inputs_take_exactly_the_reported_shape(
    image_and_table, sim_runtime, layout, image, table, message
):
    session = open_session(image_and_table, **({} if layout is None else {"layout": layout}))
    if message is None:
        assert list(session.get_inputs()[0].shape) == list(image)
        (y,) = session.run(None, feed(image, table))
        assert y.shape == (1, 16, 16, 3)
        return
    with pytest.raises(RuntimeError) as raised:
        session.run(None, feed(image, table))
    assert str(raised.value) == message
    assert sim_runtime.events("run") == []


@pytest.mark.parametrize(
    ("array", "message"),
    [
        # The earlier checks keep their messages when the shape is wrong too.
        (
            np.zeros((1, 16, 16, 3), np.float64),
            "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
        ),
        (
            np.zeros((16, 16, 3), np.float32),
            "Input rank mismatch: expected 4, got 3 (shape (16, 16, 3)); add the batch axis: frame[None]",
        ),
        (
            [[[[0.0] * 3] * 16] * 16],
            "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
        ),
        (np.zeros((1, 16, 16, 3), np.float32)[:, ::2], mismatch("[1, 3, 16, 16]", "[1, 8, 16, 3]")),
    ],
    ids=["dtype", "rank", "python-list", "strided-view"],
)
def test_the_shape_check_comes_after_dtype_and_rank(image_and_table, array, message):
    with pytest.raises(RuntimeError) as raised:
        open_session(image_and_table).run(None, [array, np.zeros((2, 3), np.float32)])
    assert str(raised.value) == message


# A copy of any of these views needs exabytes; the allocation fails, which used to surface as "Input must
# be a numpy array", or, for a copy that fits, took gigabytes before the runtime refused it.
HUGE_VIEWS = [
    ("flat", (1, 4), None, (1, 2**60), mismatch("[1, 4]", "[1, 1152921504606846976]")),
    (
        "image",
        (1, 2, 2, 3),
        None,
        (1, 3, 2**29, 2**29),
        mismatch("[1, 3, 2, 2]", "[1, 3, 536870912, 536870912]"),
    ),
    (
        "image-nhwc",
        (1, 2, 2, 3),
        "nhwc",
        (1, 2**29, 2**29, 3),
        mismatch("[1, 2, 2, 3]", "[1, 536870912, 536870912, 3]"),
    ),
]


@pytest.mark.parametrize(
    ("dims", "layout", "shape", "message"), [c[1:] for c in HUGE_VIEWS], ids=[c[0] for c in HUGE_VIEWS]
)
def test_a_broadcast_view_is_refused_by_its_shape_without_a_copy(models, dims, layout, shape, message):
    path = models.write([tensor("x", "uint8", dims=dims)], [output("y")])
    session = open_session(path, **({} if layout is None else {"layout": layout}))
    view = np.broadcast_to(np.uint8(7), shape)
    for run in (
        lambda: session.run(None, view),
        lambda: session.run(None, view, {"vusk_vandor_dispatch_batch": True}),
        lambda: session.run_async(None, view, lambda *_: None),
        lambda: session.run_pipeline(view),
    ):
        with pytest.raises(RuntimeError) as raised:
            run()
        assert str(raised.value) == message


@pytest.fixture
def dynamic_model(models):
    """x float32 accepting [3, 2], [1, 2] or [5, 2], in that order; y = 2x."""
    return models.write([dynamic("x", [[3, 2], [1, 2], [5, 2]])], [output("y", ops=[sim.scale(2.0)])])


@pytest.mark.parametrize("shape", [(3, 2), (1, 2), (5, 2)])
def test_a_dynamic_input_takes_each_of_its_shapes(dynamic_model, shape):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    np.testing.assert_array_equal(open_session(dynamic_model).run(None, x)[0], 2 * x)


def test_a_context_is_given_new_shapes_only_when_they_change(dynamic_model, sim_runtime):
    # One worker, so every run is on one context: a set_shapes line per change of shape, the first
    # run's included, and results that follow each shape.
    session = open_session(dynamic_model, schedule=[0])
    sim_runtime.clear_trace()
    shapes = [(3, 2), (3, 2), (1, 2), (1, 2), (1, 2), (5, 2), (3, 2), (3, 2)]
    for i, shape in enumerate(shapes):
        x = np.full(shape, float(i), np.float32)
        np.testing.assert_array_equal(session.run(None, x)[0], 2 * x)
    assert len(sim_runtime.events("set_shapes")) == 4
    assert len(sim_runtime.events("run")) == len(shapes)


@pytest.mark.parametrize("shape", [(4, 2), (2, 3), (6, 1), (0, 2)])
def test_a_dynamic_input_refuses_other_shapes_listing_the_accepted_ones(dynamic_model, sim_runtime, shape):
    with pytest.raises(RuntimeError) as raised:
        open_session(dynamic_model).run(None, np.zeros(shape, np.float32))
    got = "[" + ", ".join(map(str, shape)) + "]"
    assert str(raised.value) == mismatch("one of [3, 2], [1, 2], [5, 2]", got)
    assert sim_runtime.events("run") == []


def test_a_dynamic_image_lists_its_shapes_in_the_callers_layout_with_the_hint(models):
    path = models.write([dynamic("x", [[1, 4, 4, 3], [1, 2, 2, 3]])], [output("y")])
    session = open_session(path)
    with pytest.raises(RuntimeError) as raised:
        session.run(None, np.zeros((1, 2, 2, 3), np.float32))
    assert str(raised.value) == mismatch("one of [1, 3, 4, 4], [1, 3, 2, 2]", "[1, 2, 2, 3]") + NCHW_HINT
    x = np.arange(12, dtype=np.float32).reshape(1, 3, 2, 2)
    np.testing.assert_array_equal(session.run(None, x)[0], x.transpose(0, 2, 3, 1))


BATCH_CASES = [
    # model input (dims or dynamic shapes), batch shape, message (None: accepted)
    ({"dims": (1, 4)}, (3, 4), None),
    ({"dims": (1, 4)}, (3, 5), mismatch("[1, 4]", "[1, 5]")),
    # A model batch above 1 keeps its own refusal, whatever the other extents.
    ({"dims": (2, 3)}, (4, 3), "Batch mode requires model input batch dimension == 1"),
    ({"shapes": [[1, 2], [1, 3]]}, (4, 3), None),
    ({"shapes": [[1, 2], [1, 3]]}, (4, 5), mismatch("one of [1, 2], [1, 3]", "[1, 5]")),
]


@pytest.mark.parametrize(("model", "batch", "message"), BATCH_CASES)
def test_batch_dispatch_checks_the_sample_shape(models, model, batch, message):
    described = dynamic("x", model["shapes"]) if "shapes" in model else tensor("x", dims=model["dims"])
    path = models.write([described], [output("y")])
    x = np.arange(np.prod(batch), dtype=np.float32).reshape(batch)
    session = open_session(path)
    if message is None:
        (y,) = session.run(None, x, {"vusk_vandor_dispatch_batch": True})
        np.testing.assert_array_equal(y, x)
        return
    with pytest.raises(RuntimeError) as raised:
        session.run(None, x, {"vusk_vandor_dispatch_batch": True})
    assert str(raised.value) == message


def test_run_async_and_run_pipeline_refuse_at_the_call(image_and_table, sim_runtime, callbacks):
    session = open_session(image_and_table)
    wrong = feed((1, 16, 16, 3))
    message = mismatch("[1, 3, 16, 16]", "[1, 16, 16, 3]") + NCHW_HINT
    with pytest.raises(RuntimeError) as raised:
        session.run_async(None, wrong, callbacks, "wrong")
    assert str(raised.value) == message
    with pytest.raises(RuntimeError) as raised:
        session.run_pipeline(wrong, depth=1)
    assert str(raised.value) == message
    # Neither left anything behind: a good request is the first one the runtime sees and calls back.
    session.run_async(None, feed((1, 3, 16, 16)), callbacks, "good")
    (results, user_data, err) = callbacks.wait_for(1)[0]
    assert (user_data, err, results[0].shape) == ("good", "", (1, 16, 16, 3))
    assert len(sim_runtime.events("run")) == 1
    assert session.run_pipeline(feed((1, 3, 16, 16)), depth=1) is None
