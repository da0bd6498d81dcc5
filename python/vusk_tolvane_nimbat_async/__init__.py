"""Run RKNN models on every NPU core of a Rockchip SoC from one Python process."""

from ._core import (
    FRAME_DROPPED,
    DrainError,
    FrameDropped,
    InferenceSession,
    NodeArg,
    QueueFull,
    __version__,
    runtime_offers_io_mem,
)
from .quantisation import dequantize

__all__ = [
    "FRAME_DROPPED",
    "DrainError",
    "FrameDropped",
    "InferenceSession",
    "NodeArg",
    "QueueFull",
    "__version__",
    "dequantize",
    "runtime_offers_io_mem",
]
