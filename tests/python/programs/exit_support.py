"""Shared by the exit-path programs: a slow simulated model and a watchdog against hangs."""

from __future__ import annotations

import faulthandler
import os
import pathlib
import select
import signal
import sys

import numpy as np

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

# Well inside the test's own deadline, so a hang shows every thread's stack before the test gives up.
WATCHDOG_S = 45


def arm_watchdog() -> None:
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)


def arm_fork_watchdog() -> None:
    """A watchdog that survives fork: faulthandler's timer thread does not, and a child that inherits it
    armed hangs at exit cancelling it. On SIGALRM every thread's stack is shown, then the process ends.
    Children re-arm it (a pending alarm is not inherited)."""
    faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
    signal.alarm(WATCHDOG_S)


def wait_for_child(pid: int) -> int | None:
    """The forked child's exit code (negative: the signal that ended it), or None after a hang, when the
    child is killed."""
    pidfd = os.pidfd_open(pid)
    try:
        ended, _, _ = select.select([pidfd], [], [], WATCHDOG_S - 10)
    finally:
        os.close(pidfd)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) if ended else None


def slow_model(directory: str, latency_us: int = 20000) -> pathlib.Path:
    """Input x of dims [1, 4]; output y = 2x + 1; every run takes `latency_us` on one NPU core."""
    model = sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.scale(2.0, 1.0)])],
        cores=1,
        latency_us=latency_us,
    )
    return model.save(pathlib.Path(directory) / "slow.rknn")


def other_model(directory: str) -> pathlib.Path:
    """Like slow_model, in a file of its own and without latency: y = 3x."""
    model = sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.scale(3.0, 0.0)])],
        cores=1,
    )
    return model.save(pathlib.Path(directory) / "other.rknn")


def open_session(path: pathlib.Path, **options: object) -> nimbat.InferenceSession:
    options.setdefault("max_queue_size", 64)
    return nimbat.InferenceSession(str(path), provider_options=options)


def two_sessions(directory: str) -> tuple[nimbat.InferenceSession, nimbat.InferenceSession]:
    """Two sessions on slow models in files of their own (subdirectories a and b), runs of 1 ms."""
    root = pathlib.Path(directory)
    sessions = []
    for name in ("a", "b"):
        (root / name).mkdir()
        sessions.append(open_session(slow_model(str(root / name), latency_us=1000)))
    return sessions[0], sessions[1]


def feed(value: float) -> np.ndarray:
    return np.full((1, 4), value, dtype=np.float32)


def say(text: str) -> None:
    print(text, flush=True)


def directory_argument() -> str:
    return sys.argv[1]
