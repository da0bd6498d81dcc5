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

When the package was built against the simulated runtime, :func:`trace`, :func:`clear_trace` and
:func:`set_gate` reach the runtime library that ``_core`` itself uses, so a test sees every context,
core mask and run of its sessions.
"""

from __future__ import annotations

import ctypes
import json
import os
import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .feeds import TYPE_NAMES

__all__ = [
    "Fault",
    "Input",
    "Model",
    "Output",
    "add",
    "clear_trace",
    "custom",
    "dense",
    "is_simulated",
    "library_path",
    "mul",
    "relu",
    "reshape",
    "scale",
    "set_gate",
    "softmax",
    "total",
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


def custom(type: str) -> Op:
    """A custom operator: the compute registered under ``type`` on the context runs element-wise."""
    if not type:
        raise ValueError("custom operator type must not be empty")
    return {"op": "custom", "type": str(type)}


# ---- model description ------------------------------------------------------------------------------------


@dataclass
class Input:
    """A model input: ``dims`` in the runtime's order (NHWC for 4-D unless ``fmt`` says ``"nchw"``).

    ``shapes`` lists the shapes a dynamic input accepts; the first is the initial one and ``dims`` may then
    be left out.
    """

    name: str
    type: Any = "float32"
    dims: Sequence[int] | None = None
    fmt: str | None = None
    shapes: Sequence[Sequence[int]] | None = None

    def to_json(self) -> dict[str, Any]:
        """The input's entry of the model file."""
        out: dict[str, Any] = {"name": self.name, "type": _type_name(self.type)}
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
        return out


@dataclass
class Output:
    """A model output: input number ``from_input`` as float32, put through ``ops`` in order."""

    name: str
    ops: Sequence[Op] = ()
    from_input: int = 0
    type: Any = None

    def to_json(self) -> dict[str, Any]:
        """The output's entry of the model file."""
        out: dict[str, Any] = {
            "name": self.name,
            "from": int(self.from_input),
            "ops": [dict(o) for o in self.ops],
        }
        if self.type is not None:
            out["type"] = _type_name(self.type)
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


@dataclass
class Model:
    """A whole simulated model: inputs, outputs, NPU cores, the NPU time of one run and fault rules."""

    inputs: Sequence[Input]
    outputs: Sequence[Output]
    cores: int = 3
    latency_us: int = 0
    faults: Sequence[Fault] = field(default_factory=list)
    api_version: str = "2.3.2 (simulated)"
    driver_version: str = "0.9.8"

    def to_json(self) -> dict[str, Any]:
        """The model file's content as a dict."""
        return {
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

    def to_bytes(self) -> bytes:
        """The model file's bytes."""
        return json.dumps(self.to_json(), separators=(",", ":")).encode("utf-8")

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the model file and returns its path."""
        path = Path(path)
        path.write_bytes(self.to_bytes())
        return path


# ---- the simulated runtime library ----------------------------------------------------------------------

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
