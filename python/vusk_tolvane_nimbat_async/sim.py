"""Models for the simulated NPU runtime, and access to its call trace.

The simulated runtime reads JSON model files (the ``.rknn`` name is kept). This module writes them from
plain Python values and NumPy arrays, so a model takes a line or two::

    from vusk_tolvane_nimbat_async import sim

    m = sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.dense(w, b), sim.softmax()])],
        latency_us=2000,
    )
    path = m.save(tmp_path / "m.rknn")

A model may charge host time for the two calls that convert on a board's CPU: ``rknn_inputs_set``
takes ``inputs_set_ns_per_byte`` for every byte it is given, ``rknn_outputs_get`` takes
``outputs_get_ns_per_element`` for every float32 element it fetches. The runtime waits that time out
from the start of the call, without using CPU, so its own conversion counts toward it. Runs through the
runtime's memory (``rknn_set_io_mem``) have no host time: the NPU converts.

:func:`profile` gives models of real networks, with their shapes, NPU time and host time on an RK3588
(:data:`PROFILES` lists them)::

    session = InferenceSession(sim.profile("yolov5s_relu").save(tmp_path / "y.rknn"), ...)

When the package was built against the simulated runtime, :func:`trace`, :func:`clear_trace`,
:func:`set_gate` and :func:`totals` reach the runtime library that ``_core`` itself uses, so a test sees
every context, core mask, run and memory of its sessions.
"""

from __future__ import annotations

import ctypes
import json
import math
import os
import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from .feeds import TYPE_NAMES

__all__ = [
    "PROFILES",
    "Fault",
    "Input",
    "Model",
    "Output",
    "Totals",
    "add",
    "clear_trace",
    "custom",
    "dense",
    "fill",
    "is_simulated",
    "library_path",
    "mul",
    "profile",
    "relu",
    "reshape",
    "scale",
    "set_gate",
    "softmax",
    "total",
    "totals",
    "trace",
]

TYPES = TYPE_NAMES
FORMATS = ("nhwc", "nchw", "undefined")
CALLS = (
    "rknn_init",
    "rknn_dup_context",
    "rknn_destroy",
    "rknn_query",
    "rknn_inputs_set",
    "rknn_set_input_shapes",
    "rknn_set_core_mask",
    "rknn_run",
    "rknn_outputs_get",
    "rknn_outputs_release",
    "rknn_register_custom_ops",
    "rknn_create_mem",
    "rknn_destroy_mem",
    "rknn_set_io_mem",
    "rknn_mem_sync",
)

LIBRARY_NAME = "librknnrt_sim.so"
MAX_HOST_NS_PER_UNIT = 1e6  # the most host time per byte or element a model file may ask for
MAX_HOST_NS_PER_CALL = 1e9  # the most host time per call a model file may ask for

Op = dict[str, Any]


def _type_name(type_: Any) -> str:
    """Accepts a type name such as ``"uint8"`` or anything NumPy takes as a dtype."""
    name = type_ if isinstance(type_, str) and type_ in TYPES else np.dtype(type_).name
    if name not in TYPES:
        raise ValueError(f"unsupported element type {type_!r}; use one of {', '.join(TYPES)}")
    return name


def _dims(dims: Iterable[int], what: str) -> list[int]:
    out = [int(d) for d in dims]
    if any(d < 0 for d in out):
        raise ValueError(f"{what} must not be negative: {out}")
    return out


def _floats(values: Any) -> list[float]:
    return [float(v) for v in np.asarray(values, dtype=np.float64).reshape(-1)]


# ---- operators ------------------------------------------------------------------------------------------


def scale(mul: float = 1.0, add: float = 0.0) -> Op:
    """Element-wise ``x * mul + add``."""
    return {"op": "scale", "mul": float(mul), "add": float(add)}


def add(input: int) -> Op:
    """Element-wise sum with input number ``input`` (same shape)."""
    return {"op": "add", "input": int(input)}


def mul(input: int) -> Op:
    """Element-wise product with input number ``input`` (same shape)."""
    return {"op": "mul", "input": int(input)}


def relu() -> Op:
    """Element-wise ``max(x, 0)``."""
    return {"op": "relu"}


def softmax() -> Op:
    """Softmax over the last axis."""
    return {"op": "softmax"}


def total() -> Op:
    """Sum of all elements, to shape [1]."""
    return {"op": "sum"}


def reshape(dims: Iterable[int]) -> Op:
    """A new shape with the same element count."""
    return {"op": "reshape", "dims": _dims(dims, "reshape dims")}


def dense(weights: Any, bias: Any = None) -> Op:
    """A dense layer: ``weights`` is a (units, n) array, ``bias`` has ``units`` values (zeros if None).

    The tensor [d0, ...] is taken as d0 rows of n values (the product of the other dims) and becomes
    [d0, units].
    """
    w = np.asarray(weights, dtype=np.float64)
    if w.ndim != 2:
        raise ValueError(f"dense weights must be a (units, n) array, not of shape {w.shape}")
    units = int(w.shape[0])
    op: Op = {"op": "dense", "units": units, "weights": _floats(w)}
    if bias is not None:
        b = _floats(bias)
        if len(b) != units:
            raise ValueError(f"dense bias must hold {units} values, not {len(b)}")
        op["bias"] = b
    return op


def fill(dims: Iterable[int]) -> Op:
    """A tensor of ``dims`` holding the input's values over and over, in order, as ``numpy.resize`` does
    (zeros for an empty input). Cheap: one pass over the output, none over the input beyond that."""
    return {"op": "fill", "dims": _dims(dims, "fill dims")}


def custom(type: str) -> Op:
    """A custom operator: the compute registered under ``type`` on the context runs element-wise."""
    if not type:
        raise ValueError("custom operator type must not be empty")
    return {"op": "custom", "type": str(type)}


# ---- model description ------------------------------------------------------------------------------------


@dataclass
class Input:
    """A model input: ``dims`` in the runtime's order (NHWC for 4-D unless ``fmt`` says ``"nchw"``).

    ``quant`` = ``(scale, zero_point)`` makes an int8 or uint8 input quantised: the runtime normalises the
    values it is given, ``(x - mean) / std`` (``mean`` and ``std`` one value or one per channel, default 0
    and 1), and quantises them, ``round(r / scale) + zero_point`` with ties away from zero, saturated.

    ``shapes`` lists the shapes a dynamic input accepts; the first is the initial one and ``dims`` may then
    be left out. ``w_stride`` (fixed 4-D inputs only) pads the rows of the input's runtime memory: pixels
    from one row's start to the next, at least the width (the default).
    """

    name: str
    type: Any = "float32"
    dims: Sequence[int] | None = None
    fmt: str | None = None
    shapes: Sequence[Sequence[int]] | None = None
    w_stride: int | None = None
    quant: tuple[float, int] | None = None
    mean: float | Sequence[float] | None = None
    std: float | Sequence[float] | None = None

    def to_json(self) -> dict[str, Any]:
        """The input's entry of the model file."""
        out: dict[str, Any] = {"name": self.name, "type": _type_name(self.type)}
        if self.quant is not None:
            out["quant"] = _quant(self.quant, out["type"], f"input {self.name!r}")
        for key in ("mean", "std"):
            value = getattr(self, key)
            if value is not None:
                out[key] = _floats(value)
        if self.dims is None and not self.shapes:
            raise ValueError(f"input {self.name!r} needs dims or shapes")
        if self.dims is not None:
            out["dims"] = _dims(self.dims, f"input {self.name!r} dims")
        if self.fmt is not None:
            if self.fmt not in FORMATS:
                raise ValueError(f"input {self.name!r} fmt must be one of {', '.join(FORMATS)}")
            out["fmt"] = self.fmt
        if self.shapes is not None:
            out["shapes"] = [_dims(s, f"input {self.name!r} shape") for s in self.shapes]
        if self.w_stride is not None:
            out["w_stride"] = self._checked_w_stride(out)
        return out

    def _checked_w_stride(self, entry: dict[str, Any]) -> int:
        dims = entry.get("dims")
        if self.shapes is not None or dims is None or len(dims) != 4:
            raise ValueError(f"input {self.name!r} w_stride needs 4-D dims and no shapes")
        width = dims[3] if entry.get("fmt") == "nchw" else dims[2]
        stride = int(self.w_stride)
        if stride < width:
            raise ValueError(f"input {self.name!r} w_stride must be at least the width, {width}")
        return stride


@dataclass
class Output:
    """A model output: input number ``from_input`` as float32, put through ``ops`` in order.

    ``quant`` = ``(scale, zero_point)`` (with ``type`` int8 or uint8) quantises the computed values by the
    inputs' rule: ``rknn_outputs_get`` gives their codes with ``want_float`` 0, ``(code - zero_point) *
    scale`` as float32 with ``want_float`` 1.
    """

    name: str
    ops: Sequence[Op] = ()
    from_input: int = 0
    type: Any = None
    quant: tuple[float, int] | None = None

    def to_json(self) -> dict[str, Any]:
        """The output's entry of the model file."""
        out: dict[str, Any] = {
            "name": self.name,
            "from": int(self.from_input),
            "ops": [dict(o) for o in self.ops],
        }
        if self.type is not None:
            out["type"] = _type_name(self.type)
        if self.quant is not None:
            out["quant"] = _quant(self.quant, out.get("type", "float32"), f"output {self.name!r}")
        return out


@dataclass
class Fault:
    """A failure the runtime injects: ``call`` returns ``code`` instead of doing its work.

    ``after`` matching calls succeed first, then it fires ``times`` times (always if None). ``cmd`` and
    ``index`` narrow an ``rknn_query`` rule to one command and record index; ``when_first_value`` narrows
    an ``rknn_run`` rule to runs whose input 0 starts with that value. Counters are shared by every context
    of the same model file.
    """

    call: str
    code: int = -1
    cmd: int | None = None
    index: int | None = None
    after: int | None = None
    times: int | None = None
    when_first_value: float | None = None

    def to_json(self) -> dict[str, Any]:
        """The rule's entry of the model file."""
        if self.call not in CALLS:
            raise ValueError(f"unknown runtime call {self.call!r}; use one of {', '.join(CALLS)}")
        if self.code >= 0:
            raise ValueError("a fault code must be negative")
        out: dict[str, Any] = {"call": self.call, "code": int(self.code)}
        for key in ("cmd", "index", "after", "times"):
            value = getattr(self, key)
            if value is not None:
                out[key] = int(value)
        if self.when_first_value is not None:
            out["when_first_value"] = float(self.when_first_value)
        return out


_CODE_RANGES = {"int8": (-128, 127), "uint8": (0, 255)}


def _quant(value: tuple[float, int], type_name: str, what: str) -> dict[str, Any]:
    """A ``quant`` entry, refused for what the runtime would refuse."""
    scale, zero_point = value
    if type_name not in _CODE_RANGES:
        raise ValueError(f"{what} quant needs type int8 or uint8, not {type_name}")
    scale = float(scale)
    if not (math.isfinite(scale) and 0 < scale <= float(np.finfo(np.float32).max)):
        raise ValueError(f"{what} quant scale must be finite and above 0, not {value[0]!r}")
    low, high = _CODE_RANGES[type_name]
    if int(zero_point) != zero_point or not low <= zero_point <= high:
        raise ValueError(
            f"{what} quant zero_point must be an integer from {low} to {high}, not {zero_point!r}"
        )
    return {"scale": scale, "zero_point": int(zero_point)}


def _host_rate(value: float, what: str, limit: float = MAX_HOST_NS_PER_UNIT) -> float:
    rate = float(value)
    if not (math.isfinite(rate) and 0 <= rate <= limit):
        raise ValueError(f"{what} must be from 0 to {limit:g}, not {value!r}")
    return rate


@dataclass
class Model:
    """A whole simulated model: inputs, outputs, NPU cores, the NPU time of one run and fault rules.

    ``inputs_set_ns_per_byte`` and ``outputs_get_ns_per_element`` are the host time a board's CPU spends
    converting: per byte given to ``rknn_inputs_set``, per float32 element fetched by ``rknn_outputs_get``
    (0, the default, costs nothing). ``set_io_mem_ns_per_call``, ``set_input_shapes_ns_per_call`` and
    ``mem_sync_ns_per_call`` are the host time of each such call.

    The cores belong to the process: every context of every model shares them (core 0 of one model is
    core 0 of every other). ``multi_core_speedup`` maps a number of cores (2 up to ``cores``) to how much
    faster a run on that many is (more than 0, at most that number; 1.0 when not given): such a run holds
    its cores for ``latency_us`` divided by it. ``auto_core`` says how the automatic core mask picks:
    ``"random"`` (the vendor's rule: any core, busy or not, then waits for it) or ``"idle"`` (the lowest
    idle core).

    ``npu_float`` is what the NPU computes float tensors in: ``"float32"`` (the default: values exactly as
    given) or ``"float16"``, as a board runs a model converted without quantisation: every float input and
    output is rounded to float16 (to nearest, ties to even) on both paths, and the native attributes that
    zero-copy memory follows report float16.
    """

    inputs: Sequence[Input]
    outputs: Sequence[Output]
    cores: int = 3
    latency_us: int = 0
    faults: Sequence[Fault] = field(default_factory=list)
    api_version: str = "2.3.2 (simulated)"
    driver_version: str = "0.9.8"
    inputs_set_ns_per_byte: float = 0.0
    outputs_get_ns_per_element: float = 0.0
    set_io_mem_ns_per_call: float = 0.0
    set_input_shapes_ns_per_call: float = 0.0
    mem_sync_ns_per_call: float = 0.0
    multi_core_speedup: dict[int, float] = field(default_factory=dict)
    auto_core: str = "random"
    npu_float: str = "float32"

    def to_json(self) -> dict[str, Any]:
        """The model file's content as a dict."""
        out = {
            "format": "rknn-sim",
            "version": 1,
            "api_version": self.api_version,
            "driver_version": self.driver_version,
            "cores": int(self.cores),
            "latency_us": int(self.latency_us),
            "inputs": [i.to_json() for i in self.inputs],
            "outputs": [o.to_json() for o in self.outputs],
            "faults": [f.to_json() for f in self.faults],
        }
        for key in ("inputs_set_ns_per_byte", "outputs_get_ns_per_element"):
            rate = _host_rate(getattr(self, key), key)
            if rate:
                out[key] = rate
        for key in ("set_io_mem_ns_per_call", "set_input_shapes_ns_per_call", "mem_sync_ns_per_call"):
            cost = _host_rate(getattr(self, key), key, MAX_HOST_NS_PER_CALL)
            if cost:
                out[key] = cost
        if self.multi_core_speedup:
            out["multi_core_speedup"] = {str(int(n)): float(x) for n, x in self.multi_core_speedup.items()}
        if self.auto_core != "random":
            out["auto_core"] = self.auto_core
        if self.npu_float != "float32":
            out["npu_float"] = self.npu_float
        return out

    def to_bytes(self) -> bytes:
        """The model file's bytes."""
        return json.dumps(self.to_json(), separators=(",", ":")).encode("utf-8")

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the model file and returns its path."""
        path = Path(path)
        path.write_bytes(self.to_bytes())
        return path


# ---- profiles of real models ------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Conversion:
    """What converting a network to int8 fixed: the input's normalisation and quantisation, the outputs'."""

    mean: tuple[float, ...]
    std: tuple[float, ...]
    input_quant: tuple[float, int]
    output_quant: tuple[float, int]


# Pixels scaled to [0, 1] (mean 0, std 255) and quantised with the steps of 1/255 from -128; outputs in
# [0, 1] (after a sigmoid) the same way: what a detector's conversion gives.
_DETECTOR = _Conversion((0.0,), (255.0,), (1 / 255, -128), (1 / 255, -128))
# ImageNet's mean and std per channel (RGB); the normalised range [-2.118, 2.640] in 255 steps. The outputs
# repeat the input (see profile()), so they keep its range.
_IMAGENET = _Conversion((123.675, 116.28, 103.53), (58.395, 57.12, 57.375), (0.018658, -14), (0.018658, -14))


@dataclass(frozen=True)
class _Profile:
    """A real int8 network on one RK3588 NPU core: one NHWC image input, outputs of the real sizes."""

    input_name: str
    input_dims: tuple[int, int, int, int]
    latency_us: int
    outputs: tuple[tuple[str, tuple[int, ...]], ...]
    inputs_set_us: float  # what rknn_inputs_set takes for the uint8 input
    outputs_get_us: float  # what rknn_outputs_get takes for all outputs as float32
    conversion: _Conversion
    multi_core_speedup: tuple[tuple[int, float], ...] = ()  # published, or derived from what is

    def model(self) -> Model:
        in_bytes = math.prod(self.input_dims)
        out_elements = sum(math.prod(dims) for _, dims in self.outputs)
        c = self.conversion
        return Model(
            inputs=[
                Input(
                    self.input_name,
                    "int8",
                    list(self.input_dims),
                    fmt="nhwc",
                    quant=c.input_quant,
                    mean=list(c.mean),
                    std=list(c.std),
                )
            ],
            outputs=[
                Output(name, ops=[fill(dims)], type="int8", quant=c.output_quant)
                for name, dims in self.outputs
            ],
            cores=3,
            latency_us=self.latency_us,
            inputs_set_ns_per_byte=self.inputs_set_us * 1000 / in_bytes,
            outputs_get_ns_per_element=self.outputs_get_us * 1000 / out_elements,
            set_io_mem_ns_per_call=_SET_IO_MEM_NS,
            set_input_shapes_ns_per_call=_SET_INPUT_SHAPES_NS,
            mem_sync_ns_per_call=_MEM_SYNC_NS,
            multi_core_speedup=dict(self.multi_core_speedup),
        )


# Estimates, not published figures (the vendor gives none for these calls): binding a memory maps it for
# the NPU and rewrites the task's addresses, 50 us; a shape change re-plans the graph's buffers, 200 us; a
# sync is a dma-buf ioctl with cache maintenance of one tensor, 20 us.
_SET_IO_MEM_NS = 50_000.0
_SET_INPUT_SHAPES_NS = 200_000.0
_MEM_SYNC_NS = 20_000.0
# yolov5s took 9.86 ms on three cores against 18.84 ms on one (1.91x, a published third-party run). Taking
# the part that splits as Amdahl's law does (1/1.91 = s + (1 - s)/3, so 28.5 % stays on one core) gives
# 1.56x on two.
_YOLO_SPEEDUP = ((2, 1.56), (3, 1.91))


_YOLOV5S_OUTPUTS = (
    ("output0", (1, 255, 80, 80)),
    ("output1", (1, 255, 40, 40)),
    ("output2", (1, 255, 20, 20)),
)
# Host time per float32 output element that yolov5s_relu's large outputs give (1.23 ms for 2,142,000).
_LARGE_OUTPUT_NS_PER_ELEMENT = 1230e3 / sum(math.prod(d) for _, d in _YOLOV5S_OUTPUTS)
_INPUT_NS_PER_BYTE = 12.0  # what both measured input conversions come to
_YOLOV8N_OUTPUTS = (("output0", (1, 84, 8400)),)

_PROFILES = {
    # Figures measured with the vendor's normal API on RK3588 (its model zoo).
    "mobilenet_v2": _Profile("input", (1, 224, 224, 3), 2650, (("output", (1, 1000)),), 1800, 30, _IMAGENET),
    "yolov5s_relu": _Profile(
        "images", (1, 640, 640, 3), 17490, _YOLOV5S_OUTPUTS, 14850, 1230, _DETECTOR, _YOLO_SPEEDUP
    ),
    # 13.6 ms per run; host time by the per-byte rule and yolov5s's rate per output element.
    "yolov8n": _Profile(
        "images",
        (1, 640, 640, 3),
        13600,
        _YOLOV8N_OUTPUTS,
        _INPUT_NS_PER_BYTE * 640 * 640 * 3 / 1000,
        _LARGE_OUTPUT_NS_PER_ELEMENT * 84 * 8400 / 1000,
        _DETECTOR,
    ),
}

PROFILES: tuple[str, ...] = tuple(_PROFILES)
"""The names :func:`profile` knows."""


def profile(name: str) -> Model:
    """A model of a real int8 network on RK3588, with its input, output sizes, NPU and host time.

    ============  ===================  ==========  ===============  ================
    name          outputs (int8)       run time    rknn_inputs_set  rknn_outputs_get
    ============  ===================  ==========  ===============  ================
    mobilenet_v2  [1, 1000]            2.65 ms     1.80 ms          0.03 ms
    yolov5s_relu  [1, 255, 80, 80],    17.49 ms    14.85 ms         1.23 ms
                  [1, 255, 40, 40],
                  [1, 255, 20, 20]
    yolov8n       [1, 84, 8400]        13.6 ms     14.75 ms         0.41 ms
    ============  ===================  ==========  ===============  ================

    Each is quantised as a conversion to int8 leaves it: an int8 NHWC image input ([1, 224, 224, 3] for
    mobilenet_v2, [1, 640, 640, 3] for the others) that takes uint8 pixels, and int8 outputs.

    ============  ===============================  ========================  ====================
    name          input mean; std (per channel)    input scale, zero point   outputs' scale, zp
    ============  ===============================  ========================  ====================
    mobilenet_v2  123.675, 116.28, 103.53;         0.018658, -14             0.018658, -14
                  58.395, 57.12, 57.375
    yolov5s_relu  0; 255                           1/255, -128               1/255, -128
    yolov8n       0; 255                           1/255, -128               1/255, -128
    ============  ===============================  ========================  ====================

    ``rknn_outputs_get`` takes its time for float32 outputs (``want_float`` 1, dequantised on the CPU);
    codes (``want_float`` 0) cost a copy. yolov8n's host time follows the per-byte rule of the others'
    measurements: 12 ns per input byte, and yolov5s's 0.574 ns per output element. Three cores, as on
    RK3588. A run on several cores: yolov5s_relu 1.91x on three (published), 1.56x on two (derived from
    it); the others 1.0x, as no figure is published for them and a multi-core mask "may even lead to
    performance degradation" (a YOLO-NAS detector took the same 60 ms with either mask). Host time per
    call, estimated: rknn_set_io_mem 50 us, rknn_set_input_shapes 200 us, rknn_mem_sync 20 us. Each output
    is its input as the NPU computes with it (normalised and quantised), repeated to its size
    (:func:`fill`) and quantised again, so results can be checked and cost the simulator little.
    Returns a new :class:`Model` each call, free to change.
    """
    try:
        return _PROFILES[name].model()
    except KeyError:
        raise ValueError(f"unknown profile {name!r}; use one of {', '.join(PROFILES)}") from None


# ---- the simulated runtime library ----------------------------------------------------------------------


class _CTotals(ctypes.Structure):
    _fields_ = [("host_time_ns", ctypes.c_ulonglong), ("sim_cpu_ns", ctypes.c_ulonglong)]


class Totals(NamedTuple):
    """The runtime's running totals of the process (see :func:`totals`)."""

    host_time_ns: int  # host time charged by rknn_inputs_set and rknn_outputs_get
    sim_cpu_ns: int  # CPU the simulator used for work a board does within that time or on the NPU


_lock = threading.Lock()  # guards _library while it is first loaded
_library: ctypes.CDLL | None = None


def library_path() -> Path | None:
    """The simulated runtime next to ``_core``, or None when the package uses the vendor's runtime."""
    path = Path(__file__).resolve().with_name(LIBRARY_NAME)
    return path if path.is_file() else None


def is_simulated() -> bool:
    """True when the package runs on the simulated runtime."""
    return library_path() is not None


def _lib() -> ctypes.CDLL:
    global _library
    with _lock:
        if _library is None:
            path = library_path()
            if path is None:
                raise RuntimeError("the package was built against the vendor runtime; there is no simulator")
            lib = ctypes.CDLL(str(path))
            lib.rknn_sim_trace.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
            lib.rknn_sim_trace.restype = ctypes.c_size_t
            lib.rknn_sim_trace_clear.argtypes = []
            lib.rknn_sim_trace_clear.restype = None
            lib.rknn_sim_set_gate.argtypes = [ctypes.c_int]
            lib.rknn_sim_set_gate.restype = None
            lib.rknn_sim_get_totals.argtypes = [ctypes.POINTER(_CTotals)]
            lib.rknn_sim_get_totals.restype = None
            _library = lib
        return _library


def trace() -> list[str]:
    """The runtime's call trace so far, one entry per line (``"run ctx=2 core=1"`` and the like)."""
    lib = _lib()
    while True:
        need = lib.rknn_sim_trace(None, 0)
        buf = ctypes.create_string_buffer(need + 1)
        got = lib.rknn_sim_trace(buf, need + 1)
        if got <= need:
            return buf.value.decode("utf-8").splitlines()


def clear_trace() -> None:
    """Empties the runtime's call trace."""
    _lib().rknn_sim_trace_clear()


def set_gate(closed: bool) -> None:
    """Closes or opens the run gate: while it is closed, runs take their cores and then wait."""
    _lib().rknn_sim_set_gate(1 if closed else 0)


def totals() -> Totals:
    """The runtime's totals so far. A board would spend about the process's CPU time ``- sim_cpu_ns +
    host_time_ns`` on its CPU: there the host time is CPU work, and the simulator's work is the NPU's.

    ``sim_cpu_ns`` counts from the process's first call of this function on (reading a thread's CPU clock
    costs a system call, which processes that never ask do not pay), so call it once before measuring.
    """
    raw = _CTotals()
    _lib().rknn_sim_get_totals(ctypes.byref(raw))
    return Totals(int(raw.host_time_ns), int(raw.sim_cpu_ns))


def _runtime_call_names() -> list[str]:
    """The runtime calls the simulator itself knows, for fault rules: to hold :data:`CALLS` against."""
    lib = _lib()
    try:
        names = lib.rknn_sim_call_names
    except AttributeError:
        raise RuntimeError(f"{library_path()} does not export rknn_sim_call_names") from None
    names.argtypes = []
    names.restype = ctypes.c_char_p
    return [line for line in names().decode("utf-8").splitlines() if line]
