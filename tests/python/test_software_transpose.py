"""The software NCHW to NHWC transpose for every element size, batch and channel count."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import open_session, output, tensor

from vusk_tolvane_nimbat_async.feeds import ELEMENT_TYPES

# Every element type: the transpose copies each element size (1, 2, 4 and 8 bytes) as bits.
DTYPES = [t.dtype for t in ELEMENT_TYPES]
SHAPES = [(1, 3, 4, 5), (2, 1, 3, 2), (1, 5, 2, 7), (3, 2, 1, 1)]


def numbered(shape, dtype):
    """Distinct values where the type allows, exact in float32, so a misplaced element shows."""
    values = np.arange(np.prod(shape)).reshape(shape)
    if dtype == np.bool_:
        return (values % 3 == 0).astype(dtype)
    if np.dtype(dtype).kind == "i":
        return (values % 120 - 60).astype(dtype)
    return (values % 250).astype(dtype)


@pytest.mark.parametrize("shape", SHAPES, ids=["x".join(map(str, s)) for s in SHAPES])
@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
def test_default_layout_delivers_each_image_transposed(models, dtype, shape):
    n, c, h, w = shape
    path = models.write([tensor("images", dims=(n, h, w, c))], [output("nhwc")])
    x = numbered(shape, dtype)
    (y,) = open_session(path).run(None, x)
    np.testing.assert_array_equal(y, x.transpose(0, 2, 3, 1).astype(np.float32))
    np.testing.assert_array_equal(x, numbered(shape, dtype))  # the caller's array is left as it was


def test_an_object_image_is_refused_by_its_dtype(models):
    path = models.write([tensor("images", dims=(1, 2, 2, 3))], [output("nhwc")])
    x = np.empty((1, 3, 2, 2), dtype=object)
    x[...] = 1.0
    with pytest.raises(
        RuntimeError,
        match=r"^Unsupported numpy dtype for RKNN input: object; convert with \.astype\(np\.float32\)$",
    ):
        open_session(path).run(None, x)
