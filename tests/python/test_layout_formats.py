"""Every session layout against every stored format of a 4-D input, fixed and dynamic, values checked."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import open_session, output

from vusk_tolvane_nimbat_async import sim

N, C, H, W = 1, 2, 3, 4
# A dynamic input's second shape, so that a run sets shapes other than the initial ones.
H2, W2 = 5, 2

STORED = {  # the dims the runtime stores an input of N, C, H, W in, per stored format
    "nhwc": lambda h, w: [N, h, w, C],
    "nchw": lambda h, w: [N, C, h, w],
    "undefined": lambda h, w: [N, C, h, w],
}
LAYOUTS = [None, "nchw", "original", "nchw_software", "original_software", "nhwc", "any"]
NCHW_CALLERS = {None, "nchw", "original", "nchw_software", "original_software"}


def caller_order(fmt: str, layout: str | None) -> str:
    """The axis order callers of `layout` give an input stored as `fmt` in."""
    if fmt == "undefined":
        return "stored"  # no layout applies: the runtime takes the data as they are
    return "nchw" if layout in NCHW_CALLERS else "nhwc"


def to_stored(x: np.ndarray, fmt: str, order: str) -> np.ndarray:
    """`x`, given in `order`, as the runtime stores it: what an output echoing the input holds."""
    if order == "nchw" and fmt == "nhwc":
        return x.transpose(0, 2, 3, 1)
    if order == "nhwc" and fmt == "nchw":
        return x.transpose(0, 3, 1, 2)
    return x


def caller_shape(fmt: str, order: str, h: int, w: int) -> tuple[int, ...]:
    if order == "nchw":
        return (N, C, h, w)
    if order == "nhwc":
        return (N, h, w, C)
    return tuple(STORED[fmt](h, w))


@pytest.mark.parametrize("dynamic", [False, True], ids=["fixed", "dynamic"])
@pytest.mark.parametrize("layout", LAYOUTS, ids=[str(layout) for layout in LAYOUTS])
@pytest.mark.parametrize("fmt", list(STORED))
def test_each_layout_reports_takes_and_delivers_each_stored_format(models, fmt, layout, dynamic):
    stored = STORED[fmt]
    if dynamic:
        image = sim.Input("image", "float32", shapes=[stored(H, W), stored(H2, W2)], fmt=fmt)
    else:
        image = sim.Input("image", "float32", stored(H, W), fmt=fmt)
    path = models.write([image], [output("echo"), output("total", ops=[sim.total()])])
    session = open_session(path, **({} if layout is None else {"layout": layout}))
    order = caller_order(fmt, layout)

    assert tuple(session.get_inputs()[0].shape) == caller_shape(fmt, order, H, W)
    for h, w in [(H, W), (H2, W2)] if dynamic else [(H, W)]:
        shape = caller_shape(fmt, order, h, w)
        x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
        for outputs in (session.run(None, x), session.run(None, x, {"vusk_vandor_dispatch_batch": True})):
            echo, total = outputs
            np.testing.assert_array_equal(echo, to_stored(x, fmt, order))
            np.testing.assert_array_equal(total.reshape(-1), [x.sum()])


@pytest.mark.parametrize("layout", LAYOUTS, ids=[str(layout) for layout in LAYOUTS])
def test_a_two_dimensional_input_is_the_same_under_every_layout(models, layout):
    path = models.write([sim.Input("table", "float32", [2, 3])], [output("echo")])
    session = open_session(path, **({} if layout is None else {"layout": layout}))
    assert list(session.get_inputs()[0].shape) == [2, 3]
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    np.testing.assert_array_equal(session.run(None, x)[0], x)
