"""Inputs in any memory layout reach the runtime with the right values, in every run mode.

Arrays that are not C-contiguous, and 4-D images under the default layout, are copied once, at submission,
into the buffer the engine takes; contiguous arrays are read in place by the engine.
"""

from __future__ import annotations

import numpy as np
import pytest
from helpers import Callbacks, open_session, output, tensor

N, C, H, W = 1, 3, 4, 5
BATCH = {"vusk_vandor_dispatch_batch": True}


def numbered(shape, dtype):
    return (np.arange(np.prod(shape)) % 251).reshape(shape).astype(dtype)


def unaligned(shape, dtype):
    """A contiguous array whose data starts one byte past an aligned address."""
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(int(np.prod(shape)) * itemsize + 1, np.uint8)
    array = raw[1:].view(dtype).reshape(shape)
    array[...] = numbered(shape, dtype)
    return array


# Each maker gives an array of `shape` in another memory layout.
LAYOUTS = {
    "contiguous": lambda shape, dtype: numbered(shape, dtype),
    "every other column": lambda shape, dtype: numbered((*shape[:-1], 2 * shape[-1]), dtype)[..., ::2],
    "axis 1 reversed": lambda shape, dtype: numbered(shape, dtype)[:, ::-1],
    "fortran order": lambda shape, dtype: np.asfortranarray(numbered(shape, dtype)),
    "broadcast rows": lambda shape, dtype: np.broadcast_to(
        numbered((*shape[:-2], 1, shape[-1]), dtype), shape
    ),
    "a permuted view": lambda shape, dtype: numbered(shape[::-1], dtype).transpose(3, 2, 1, 0),
    "unaligned": unaligned,
    "unaligned and strided": lambda shape, dtype: unaligned((*shape[:-1], 2 * shape[-1]), dtype)[..., ::2],
}
DTYPES = [np.float32, np.uint8, np.int16, np.int64]


def image_model(models, **model):
    """An NHWC input [1, H, W, C] whose output is that input as the runtime holds it."""
    return models.write([tensor("images", dims=(1, H, W, C))], [output("nhwc")], **model)


def expected(x, layout):
    nhwc = x.transpose(0, 2, 3, 1) if layout == "default" else x
    return np.ascontiguousarray(nhwc).astype(np.float32)


def shape_for(layout, n=N):
    return (n, C, H, W) if layout == "default" else (n, H, W, C)


def session_for(models, layout, **options):
    return open_session(image_model(models), **({} if layout == "default" else {"layout": "nhwc"}), **options)


def run_one(session, x, mode):
    if mode == "run":
        return session.run(None, x)[0]
    if mode == "run_pipeline":
        assert session.run_pipeline(x, depth=1) is None
        return session.run_pipeline(x, depth=1)[0]
    calls = Callbacks()
    session.run_async(None, x, calls)
    (results, _, err), *_ = calls.wait_for(1)
    assert err == ""
    return results[0]


@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
@pytest.mark.parametrize("maker", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("layout", ["default", "nhwc"])
@pytest.mark.parametrize("mode", ["run", "run_async", "run_pipeline"])
def test_every_memory_layout_delivers_its_values(models, mode, layout, maker, dtype):
    x = maker(shape_for(layout), dtype)
    before = x.copy()
    y = run_one(session_for(models, layout), x, mode)
    np.testing.assert_array_equal(y, expected(x, layout))
    np.testing.assert_array_equal(x, before)  # only read


@pytest.mark.parametrize("maker", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("layout", ["default", "nhwc"])
def test_batch_samples_of_every_memory_layout(models, layout, maker):
    x = maker(shape_for(layout, n=4), np.float32)
    (y,) = session_for(models, layout).run(None, x, BATCH)
    np.testing.assert_array_equal(y, expected(x, layout))


@pytest.mark.parametrize("channels", [1, 2, 4])
def test_other_channel_counts_are_transposed(models, channels):
    path = models.write([tensor("images", dims=(2, H, W, channels))], [output("nhwc")])
    x = numbered((2, channels, H, W), np.float32)
    (y,) = open_session(path).run(None, x)
    np.testing.assert_array_equal(y, x.transpose(0, 2, 3, 1))


@pytest.mark.parametrize(
    "maker", [LAYOUTS["contiguous"], LAYOUTS["every other column"]], ids=["contiguous", "strided"]
)
def test_run_async_has_its_own_copy_when_it_returns(models, sim_runtime, maker):
    session = session_for(models, "default", schedule=[0])
    x = maker(shape_for("default"), np.float32)
    want = expected(x, "default")
    calls = Callbacks()
    sim_runtime.set_gate(True)  # the task cannot run before the array is overwritten
    try:
        session.run_async(None, x, calls)
        x[...] = -1
    finally:
        sim_runtime.set_gate(False)
    (results, _, err), *_ = calls.wait_for(1)
    assert err == ""
    np.testing.assert_array_equal(results[0], want)


# One worker, one queued task and runs of 20 ms: every request after the second is refused until the one
# two ahead of it has finished, and is then retried with the buffers it built the first time.
SATURATED = {"schedule": [0], "max_queue_size": 1}


def distinct_images(count):
    wide = numbered((count, C, H, 2 * W), np.float32)
    wide += 1000 * np.arange(count, dtype=np.float32).reshape(count, 1, 1, 1)
    return [wide[i : i + 1, ..., ::2] for i in range(count)]


def test_refused_run_async_requests_keep_their_data(models):
    session = open_session(image_model(models, latency_us=20_000), **SATURATED)
    images = distinct_images(6)
    calls = Callbacks()
    for i, x in enumerate(images):
        session.run_async(None, x, calls, i)
    delivered = {user_data: (results, err) for results, user_data, err in calls.wait_for(len(images))}
    for i, x in enumerate(images):
        results, err = delivered[i]
        assert err == ""
        np.testing.assert_array_equal(results[0], expected(x, "default"), err_msg=f"request {i}")


def test_refused_batch_samples_keep_their_data(models):
    session = open_session(image_model(models, latency_us=20_000), **SATURATED)
    batch = numbered((6, C, H, 2 * W), np.float32)[..., ::2]
    (y,) = session.run(None, batch, BATCH)
    np.testing.assert_array_equal(y, expected(batch, "default"))
