"""The ten element types of model inputs, and random inputs of the right kind for a session.

The examples, the CLI's ``bench`` and ``demo``, the simulated models of :mod:`.sim` and the benchmarks in
``bench/`` all take their types and random inputs from here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from . import _core


@dataclass(frozen=True)
class ElementType:
    """One element type: its name in a model file, its ``NodeArg.type`` text and its NumPy dtype."""

    name: str
    text: str
    dtype: np.dtype

    @property
    def size(self) -> int:
        """Bytes per element."""
        return self.dtype.itemsize


ELEMENT_TYPES = tuple(
    ElementType(name, text, np.dtype(dtype))
    for name, text, dtype in (
        ("float32", "tensor(float)", np.float32),
        ("float16", "tensor(float16)", np.float16),
        ("int8", "tensor(int8)", np.int8),
        ("uint8", "tensor(uint8)", np.uint8),
        ("int16", "tensor(int16)", np.int16),
        ("uint16", "tensor(uint16)", np.uint16),
        ("int32", "tensor(int32)", np.int32),
        ("uint32", "tensor(uint32)", np.uint32),
        ("int64", "tensor(int64)", np.int64),
        ("bool", "tensor(bool)", np.bool_),
    )
)
TYPE_NAMES = tuple(t.name for t in ELEMENT_TYPES)

_BY_TEXT = {t.text: t for t in ELEMENT_TYPES}


def numpy_dtype(type_text: str) -> np.dtype:
    """The NumPy dtype of a ``NodeArg.type`` text such as 'tensor(float)'."""
    try:
        return _BY_TEXT[type_text].dtype
    except KeyError:
        raise ValueError(f"no NumPy dtype for tensor type {type_text!r}") from None


def random_array(shape: Sequence[int], dtype: np.dtype, rng: np.random.Generator) -> np.ndarray:
    """Random values that are valid and unremarkable for the dtype (bytes 0..255, small ints, unit floats)."""
    shape = tuple(int(d) for d in shape)
    if dtype == np.bool_:
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    if np.issubdtype(dtype, np.floating):
        return rng.standard_normal(size=shape).astype(dtype)
    info = np.iinfo(dtype)
    low, high = max(info.min, -128), min(info.max, 255)
    return rng.integers(low, high, size=shape, endpoint=True).astype(dtype)


def random_feed(session: _core.InferenceSession, rng: np.random.Generator, batch: int | None = None):
    """One random array per model input, in input order; with ``batch`` the first axis becomes ``batch``.

    A quantised input gets uint8 values, pixels as a camera gives them, which the runtime (or the NPU,
    under ``io_mem``) normalises and quantises.
    """
    feed = []
    for node, details in zip(session.get_inputs(), session.get_input_details(), strict=True):
        shape = list(node.shape)
        if batch is not None:
            shape = [batch] + shape[1:]
        quantised = details["quantization"] != (0.0, 0)
        feed.append(random_array(shape, np.dtype(np.uint8) if quantised else numpy_dtype(node.type), rng))
    return feed
