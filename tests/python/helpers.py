"""Helpers of the module tests: simulated models, the simulator's trace and gate, waiting for effects.

Tests import them from here; ``conftest`` holds the fixtures built on them.
"""

from __future__ import annotations

import itertools
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
import pytest

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

# An API version the engine does not warn about; tests that want the warning name an older one.
API_VERSION = "2.3.2 (simulated)"
DEADLINE_S = 60.0


def own_callback_refusal(call: str) -> str:
    """What a call that waits raises on its session's own callback thread; `call` is the method's name."""
    return f"{call} cannot be called from this session's own callback thread; use run_async"


def callback_circle_refusal(call: str) -> str:
    """What a call that waits raises in a callback that the session called is itself waiting for."""
    return (
        f"{call} cannot be called from this callback: the session called is waiting in its own callback for "
        "this callback's session; use run_async"
    )


def tensor(name: str = "x", type: str = "float32", dims: Sequence[int] = (1, 4), **extra: Any) -> sim.Input:
    """An input of a simulated model (`fmt`, `shapes` may be given as extra keys)."""
    return sim.Input(name, type, list(dims), **extra)


def output(name: str = "y", ops: Iterable[dict] = (), from_input: int = 0, **extra: Any) -> sim.Output:
    """An output computed from input `from_input` by `ops` (none: the input itself as float32)."""
    return sim.Output(name, ops=list(ops), from_input=from_input, **extra)


def run_fault(value: float) -> sim.Fault:
    """rknn_run fails for every request whose first input value is `value`."""
    return sim.Fault("rknn_run", -1, when_first_value=value)


class ModelFiles:
    """Writes simulated model files into one test's temporary directory."""

    def __init__(self, directory: pathlib.Path) -> None:
        self._directory = directory
        self._names = itertools.count()

    def write(
        self,
        inputs: Sequence[sim.Input] = (),
        outputs: Sequence[sim.Output] = (),
        **model: Any,
    ) -> pathlib.Path:
        model.setdefault("api_version", API_VERSION)
        described = sim.Model(inputs=list(inputs) or [tensor()], outputs=list(outputs) or [output()], **model)
        return described.save(self._directory / f"model_{next(self._names)}.rknn")


class SimRuntime:
    """The simulated runtime's trace and gate, as the sessions of one test see them."""

    def __init__(self) -> None:
        if not sim.is_simulated():
            pytest.skip("the package was built against the vendor runtime, not the simulator")

    trace = staticmethod(sim.trace)
    clear_trace = staticmethod(sim.clear_trace)
    set_gate = staticmethod(sim.set_gate)

    def events(self, kind: str) -> list[dict[str, str]]:
        """The trace lines of one kind, each as its key=value fields."""
        found = []
        for line in self.trace():
            name, *fields = line.split()
            if name == kind:
                found.append(dict(field.split("=", 1) for field in fields))
        return found

    def wait_for_runs(self, count: int) -> None:
        wait_until(lambda: len(self.events("run")) >= count, f"{count} runs to start")


def wait_until(predicate: Callable[[], bool], what: str, deadline_s: float = DEADLINE_S) -> None:
    """Polls `predicate` until it holds; the deadline only guards against a hang."""
    end = time.monotonic() + deadline_s
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.001)


class Callbacks:
    """A run_async callback that records every call and lets a test wait for a number of them."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, Any, str]] = []
        self.thread_ids: list[int] = []
        self.most_at_once = 0
        self._running = 0
        self._cond = threading.Condition()

    def __call__(self, results: Any, user_data: Any, err: str) -> None:
        with self._cond:
            self._running += 1
            self.most_at_once = max(self.most_at_once, self._running)
        with self._cond:
            self.calls.append((results, user_data, err))
            self.thread_ids.append(threading.get_ident())
            self._running -= 1
            self._cond.notify_all()

    def wait_for(self, count: int, deadline_s: float = DEADLINE_S) -> list[tuple[Any, Any, str]]:
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.calls) >= count, timeout=deadline_s):
                raise AssertionError(f"{len(self.calls)} of {count} callbacks arrived")
            return list(self.calls)


def engine_threads(prefix: str = "Nimbat_") -> int:
    """Threads of this process whose names begin as the engine names its own (workers: "Nimbat_W")."""
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            count += (task / "comm").read_text().startswith(prefix)
        except FileNotFoundError:  # a thread that ended while the list was read
            pass
    return count


def open_session(path: pathlib.Path, **options: Any) -> nimbat.InferenceSession:
    return nimbat.InferenceSession(str(path), provider_options=options)


def contexts_made(runtime: SimRuntime) -> list[str]:
    """How each context since the last clear came to be: 'init' or 'dup'."""
    return [line.split()[0] for line in runtime.trace() if re.match(r"(init|dup) ", line)]


def feed_value(value: float, dims: Sequence[int] = (1, 4), dtype: Any = np.float32) -> np.ndarray:
    return np.full(dims, value, dtype=dtype)


def under_asan() -> bool:
    """Whether this process runs with AddressSanitizer's runtime loaded (make test-asan)."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def thread_start_failures() -> pathlib.Path:
    """The library that makes thread starts fail on demand (tests/cpp/thread_start_failures.c), as the C++
    build made it; the test is skipped without it."""
    path = os.environ.get("VUSK_TEST_THREAD_STARTS", "")
    if not path or not pathlib.Path(path).is_file():
        pytest.skip(
            "VUSK_TEST_THREAD_STARTS does not name the C++ test build's thread_start_failures library"
        )
    return pathlib.Path(path)


def preloading(library: pathlib.Path) -> dict[str, str]:
    """The environment for a program that runs with `library` preloaded, after what is preloaded already
    (a sanitizer's runtime must stay first)."""
    preloaded = os.environ.get("LD_PRELOAD", "")
    return dict(os.environ, LD_PRELOAD=f"{preloaded} {library}".strip())


PROGRAMS = pathlib.Path(__file__).parent / "programs"
PROGRAM_DEADLINE_S = 120  # the programs' own watchdog fires at 45 s
# What a crashed or aborted native thread leaves on standard error.
CRASH_MARKS = ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:")


def run_program(name: str, *args: str, env: dict[str, str] | None = None) -> tuple[str, str]:
    """Runs tests/python/programs/NAME; its standard output and error once it exited with status 0."""
    try:
        done = subprocess.run(
            [sys.executable, str(PROGRAMS / name), *args],
            capture_output=True,
            text=True,
            timeout=PROGRAM_DEADLINE_S,
            env=dict(env or os.environ, PYTHONFAULTHANDLER="1"),
        )
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(
            f"no exit within {PROGRAM_DEADLINE_S} s: {expired.stdout!r} {expired.stderr!r}"
        ) from None
    report = f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.returncode == 0, report
    for mark in CRASH_MARKS:
        assert mark not in done.stderr, report
    return done.stdout, done.stderr


def program_report(name: str, *args: str) -> dict:
    """Runs tests/python/programs/NAME as run_program does; the JSON report on its last line of output."""
    out, _ = run_program(name, *args)
    return json.loads(out.splitlines()[-1])


# The user documentation's table of provider options is the tests' one list of keys: the code is held to
# its names, order and defaults, so a new key is added to the table and to the code, and the tests follow.
OPTIONS_PAGE = pathlib.Path(__file__).parents[2] / "docs" / "options.md"


def option_table() -> list[tuple[tuple[str, ...], str]]:
    """(names, default) of each row of the provider options table, in its order; aliases come first."""
    text = OPTIONS_PAGE.read_text()
    table = re.search(r"^\| Key \| Default \| Meaning \|\n\|[-|]+\|\n((?:\|.*\n)+)", text, re.MULTILINE)
    assert table is not None, f"{OPTIONS_PAGE}: no Key | Default | Meaning table"
    rows = []
    for line in table.group(1).splitlines():
        names, default = (cell.strip() for cell in line.split("|")[1:3])
        # `"auto"` (when `schedule` is not given) reads auto; none stays none.
        default = default.split(" (")[0].strip('`"')
        rows.append((tuple(name.strip("` ") for name in names.split(",")), default))
    return rows


OPTION_ROWS = option_table()
# Every key the option parser takes, in the order its message for an unknown key lists them.
OPTION_KEYS = [name for names, _ in OPTION_ROWS for name in names]
# alias: the key under which get_provider_options() reports it.
OPTION_ALIASES = {name: names[-1] for names, _ in OPTION_ROWS for name in names[:-1]}
BOOLEAN_OPTION_KEYS = [
    name for names, default in OPTION_ROWS if default in ("true", "false") for name in names
]


BATCH = {"vusk_vandor_dispatch_batch": True}


def every_mode(session: nimbat.InferenceSession, feeds: list[np.ndarray]) -> dict[str, list[np.ndarray]]:
    """Each feed through run, run_async and run_pipeline, and all of them as one batch-dispatched call."""
    results = {"run": [session.run(None, feed) for feed in feeds]}
    got = {}

    def done(outputs, index, err):
        got[index] = outputs if not err else err

    for index, feed in enumerate(feeds):
        session.run_async(None, feed, done, index)
    session.run(None, feeds[0])  # completions are delivered in order: the last came before this one
    results["run_async"] = [got[i] for i in range(len(feeds))]
    piped = [session.run_pipeline(feed, depth=2) for feed in feeds]
    results["run_pipeline"] = [out for out in piped if out is not None] + session.drain_pipeline()
    results["batch dispatch"] = [session.run(None, np.concatenate(feeds), BATCH)]
    return results


# ---- quantisation as the runtime applies it, worked out independently in NumPy --------------------------

CODE_RANGES = {"int8": (-128, 127), "uint8": (0, 255)}


def codes_of(real: Any, scale: float, zero_point: int, type_name: str = "int8") -> np.ndarray:
    """round(real / scale) + zero_point in float32 arithmetic, ties away from zero, saturated."""
    steps = np.asarray(real, dtype=np.float32) / np.float32(scale)
    rounded = np.trunc(steps.astype(np.float64) + np.copysign(0.5, steps))
    low, high = CODE_RANGES[type_name]
    return np.clip(rounded + zero_point, low, high).astype(type_name)


def real_of(codes: Any, scale: float, zero_point: int) -> np.ndarray:
    """(code - zero_point) * scale in float32."""
    return (np.asarray(codes).astype(np.int32) - zero_point).astype(np.float32) * np.float32(scale)


def npu_values(values: Any, model_input: sim.Input) -> np.ndarray:
    """A quantised NHWC input's values as the NPU computes with them: normalised, quantised, dequantised."""
    x = np.asarray(values).astype(np.float32)
    mean = np.asarray(model_input.mean if model_input.mean is not None else 0.0, dtype=np.float32)
    std = np.asarray(model_input.std if model_input.std is not None else 1.0, dtype=np.float32)
    scale, zero_point = model_input.quant
    return real_of(codes_of((x - mean) / std, scale, zero_point, str(model_input.type)), scale, zero_point)
