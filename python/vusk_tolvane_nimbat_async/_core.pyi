# Types of the _core extension module; tests/python/test_stubs.py holds them to the built module.

import asyncio
import concurrent.futures
import os
import queue
from collections.abc import Callable, Mapping, Sequence
from types import TracebackType
from typing import Any, NoReturn, Protocol, TypedDict, TypeVar, overload

import numpy as np
import numpy.typing as npt

__version__: str

def runtime_offers_io_mem() -> bool: ...

# No room for a request in time (block=False, timeout=); a RuntimeError and a queue.Full.
class QueueFull(RuntimeError, queue.Full): ...

# A frame of latest=True let go unrun: replaced by a newer one, or the session closed while it waited.
class FrameDropped(RuntimeError): ...

FRAME_DROPPED: str
_RUN_ASYNC_TIMEOUT: float
_RUN_ASYNC_TIMED_OUT: str
_NO_ROOM_NOW: str

def _wait_for_future(engine: int, wait: Callable[[], _T]) -> _T: ...

# Each public method of InferenceSession by name, with its kind: "waits", "submits", "metadata" or "closes".
_CALL_KINDS: dict[str, str]

_T = TypeVar("_T")
_Array = npt.NDArray[Any]
_Output = npt.NDArray[np.float32]

# An array, a list or tuple of arrays in input order, or a dict keyed by input name.
_InputFeed = _Array | Sequence[_Array] | Mapping[str, _Array]

# A dict, or a sequence whose first element is a dict (or, beside providers, one dict per provider entry);
# values may be ints, bools, texts, paths, lists.
_ProviderOptions = Mapping[str, Any] | Sequence[Mapping[str, Any]]

# ONNX Runtime's forms: provider names, (name, options) pairs, or both mixed.
_Providers = Sequence[str | tuple[str, Mapping[str, Any]]]

# A model file's path, or the model itself in any buffer.
_Model = str | os.PathLike[str] | bytes | bytearray | memoryview | npt.NDArray[Any]

class _RunConfig(Protocol):
    def get_run_config_entry(self, key: str, /) -> Any: ...

_RunOptions = Mapping[str, Any] | _RunConfig

# callback(results, user_data, err): results is None and err non-empty when the request failed.
_Callback = Callable[[list[_Output] | None, Any, str], object]

class _WorkerStats(TypedDict):
    core: int | None
    runs: int
    busy_seconds: float

class _Percentiles(TypedDict):
    p50: float
    p90: float
    p99: float
    count: int

class _QuantizationParameters(TypedDict):
    scales: npt.NDArray[np.float32]
    zero_points: npt.NDArray[np.int32]
    quantized_dimension: int

class _TensorDetails(TypedDict):
    name: str
    index: int
    shape: npt.NDArray[np.int32]
    dtype: type[np.generic]
    quantization: tuple[float, int]  # (scale, zero_point); (0.0, 0) when not quantised
    quantization_parameters: _QuantizationParameters

class _InputDetails(_TensorDetails):
    mean: None  # the runtime does not report the normalisation folded into the model
    std: None

class _Stats(TypedDict):
    accepted: int
    completed: int
    failed: int
    dropped: int
    in_flight: int
    queued: int
    waiting_for_room: int
    refused: int
    timed_out: int
    replaced: int
    copied_outputs: int
    latency: _Percentiles
    queue_wait: _Percentiles
    workers: list[_WorkerStats]

# drain_pipeline() met a failed request ("Inference failed") or one a close dropped ("session is closed"):
# results are those of the requests before it, oldest first; the requests after it are dropped.
class DrainError(RuntimeError):
    results: list[list[_Output]]

_Session = TypeVar("_Session", bound=InferenceSession)

# The classes are pybind11 classes; their metaclass is not importable, this stands in for it.
class _pybind11_type(type): ...

class NodeArg(metaclass=_pybind11_type):
    # No constructor: NodeArg objects come only from get_inputs() and get_outputs().
    def __init__(self, *args: NoReturn, **kwargs: NoReturn) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def shape(self) -> list[int]: ...
    @property
    def type(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class InferenceSession(metaclass=_pybind11_type):
    def __init__(
        self,
        path_or_bytes: _Model,
        sess_options: object = None,
        providers: _Providers | None = None,
        provider_options: _ProviderOptions | None = None,
        **kwargs: object,
    ) -> None: ...
    @overload
    def run(
        self,
        output_names: Sequence[str] | None,
        input_feed: _InputFeed,
        run_options: _RunOptions | None = None,
    ) -> list[_Output]: ...
    @overload
    def run(
        self,
        output_names: Sequence[str] | None = None,
        *,
        input_feed: _InputFeed,
        run_options: _RunOptions | None = None,
    ) -> list[_Output]: ...
    def run_async(
        self,
        output_names: Sequence[str] | None,
        input_feed: _InputFeed,
        callback: _Callback,
        user_data: object = None,
        run_options: _RunOptions | None = None,
        *,
        block: bool = True,
        timeout: float | None = 10.0,
        latest: bool = False,
    ) -> None: ...
    def run_pipeline(
        self, input_feed: _InputFeed, depth: int = 3, reset: bool = False
    ) -> list[_Output] | None: ...
    def drain_pipeline(self) -> list[list[_Output]]: ...  # raises DrainError for a failed request
    def submit(
        self,
        output_names: Sequence[str] | None,
        input_feed: _InputFeed,
        run_options: _RunOptions | None = None,
        *,
        block: bool = True,
        timeout: float | None = None,
        latest: bool = False,
    ) -> concurrent.futures.Future[list[_Output]]: ...
    def wait(self, timeout: float | None = None) -> bool: ...
    def close(self, wait: bool = True) -> None: ...
    def __enter__(self: _Session) -> _Session: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...
    def get_stats(self) -> _Stats: ...
    # For aio.
    def _try_submit_for_loop(
        self,
        loop: asyncio.AbstractEventLoop,
        settle: Callable[[asyncio.Future[list[_Output]], list[_Output] | None, str], object],
        future: asyncio.Future[list[_Output]],
        output_names: Sequence[str] | None,
        input_feed: _InputFeed,
        run_options: _RunOptions | None,
    ) -> bool: ...
    def _room_fd(self) -> int: ...
    def _arm_room_fd(self, fd: int, waiting: int) -> float | None: ...
    def _room_timer_fd(self, fd: int) -> int: ...
    def _release_room_fd(self, fd: int) -> None: ...
    def _note_not_admitted(self, at_once: bool) -> None: ...
    def get_inputs(self) -> list[NodeArg]: ...
    def get_outputs(self) -> list[NodeArg]: ...
    def get_input_details(self) -> list[_InputDetails]: ...
    def get_output_details(self) -> list[_TensorDetails]: ...
    def get_providers(self) -> list[str]: ...
    # {"RknpuExecutionProvider": {key: value}}: texts, and custom_op_paths as a list of texts.
    def get_provider_options(self) -> dict[str, dict[str, str | list[str]]]: ...
    @property
    def input_names(self) -> list[str]: ...
    @property
    def output_names(self) -> list[str]: ...
