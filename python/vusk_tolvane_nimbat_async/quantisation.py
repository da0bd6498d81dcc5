"""Quantised outputs: codes as a session returns them under ``output_type="native"``, and their values.

A converted int8 model's tensors hold codes q of a real value r = (q - zero_point) * scale. A session with
``provider_options={"output_type": "native"}`` returns a quantised output's codes as they come from the
NPU, with no conversion; :func:`dequantize` turns any part of them into the float32 values the session
would have returned with ``output_type="float32"``, bit for bit. So a detector can threshold on the codes
and dequantise only its candidates, as the vendor's examples do.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["dequantize"]


def dequantize(codes: npt.ArrayLike, details: Mapping[str, Any]) -> npt.NDArray[np.float32]:
    """The float32 values of a quantised output's ``codes``: ``(codes - zero_point) * scale``.

    ``details`` is the output's entry of ``session.get_output_details()`` under ``output_type="native"``.
    ``codes`` is the array the session returned for it, or a part of it (a row, the candidates of a
    detector) with ``details["shape"]``'s element type: an array of the whole shape must match it, while a
    1-D array is taken as any selection of its elements. Refused: another dtype, another shape of the same
    rank, or details of an output that is not quantised.
    """
    scale, zero_point = details["quantization"]
    dtype = np.dtype(details["dtype"])
    name = details.get("name", "")
    if scale == 0.0 or dtype not in (np.dtype(np.int8), np.dtype(np.uint8)):
        raise ValueError(
            f"output {name!r} is not quantised codes ({dtype.name}, quantization {scale, zero_point}); "
            'dequantize takes the details of a quantised output under output_type="native"'
        )
    array = np.asarray(codes)
    if array.dtype != dtype:
        raise ValueError(f"codes of output {name!r} must be {dtype.name}, not {array.dtype.name}")
    shape = tuple(int(d) for d in details["shape"])
    if array.ndim > 1 and array.shape != shape:
        raise ValueError(
            f"codes of output {name!r} must have its shape {list(shape)}, not {list(array.shape)}"
        )
    return (array.astype(np.int32) - np.int32(zero_point)).astype(np.float32) * np.float32(scale)
