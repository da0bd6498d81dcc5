"""Programs that end while requests are in flight, fork, or call back into a session from its callbacks:
each must exit with its own status, never crash or hang.

Every program runs in a fresh interpreter (tests/python/programs), several times at once, because the
faults these guard against are races between the engine's threads and the interpreter's shutdown.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from dataclasses import dataclass

import pytest
from helpers import callback_circle_refusal, own_callback_refusal, preloading, thread_start_failures

from vusk_tolvane_nimbat_async import sim

PROGRAMS = pathlib.Path(__file__).parent / "programs"
# Generous: a healthy program ends in well under a second; the programs' own watchdog fires at 45 s.
DEADLINE_S = 120
# What a crashed or aborted native thread leaves on standard error.
CRASH_MARKS = (
    "terminate called",
    "FATAL: exception not rethrown",
    "Fatal Python error",
    "Segmentation fault",
    "AddressSanitizer",
    "runtime error:",
    "Thread 0x",  # faulthandler's dump: the program's watchdog saw a hang
)


@dataclass(frozen=True)
class ExitCase:
    program: str
    args: tuple[str, ...]
    status: int
    stdout: tuple[str, ...]
    stderr: tuple[str, ...] = ()  # each appears once
    rounds: int = 4
    refuses_thread_starts: bool = False  # runs with the thread_start_failures library preloaded


FORKED_REFUSAL = "Session was created in another process; create a new InferenceSession after fork"
PARENT_GOES_ON = "parent result [3.0, 3.0, 3.0, 3.0]"
CHILD_REFUSED = tuple(
    f"child {name}: {FORKED_REFUSAL}"
    for name in ("run", "batch", "run_async", "run_pipeline", "drain_pipeline")
)
FORK_CASES = {
    "forked_child_is_refused_on_the_inherited_session": ExitCase(
        "fork_child.py",
        ("requests",),
        0,
        (*CHILD_REFUSED, "child inputs ['x']", "child exit 0", PARENT_GOES_ON),
    ),
    **{
        f"forked_child_with_{workers}_workers_{what}": ExitCase(
            "fork_child.py", (case, workers), 0, (*expected, "child exit 0", PARENT_GOES_ON)
        )
        for workers in ("1", "2")
        for what, case, expected in (
            ("drops_the_inherited_session", "drop", ("child fresh result [3.0, 3.0, 3.0, 3.0]",)),
            ("exits_without_touching_it", "untouched", ()),
        )
    },
    "fork_while_requests_are_in_flight": ExitCase(
        "fork_child.py",
        ("in_flight",),
        0,
        (
            *CHILD_REFUSED,
            "child future: RuntimeError: a future of submit cannot be waited for in a forked child: it is "
            "resolved in the process that made it",
            "child fresh result [3.0, 3.0, 3.0, 3.0]",
            "child exit 0",
            "parent callbacks 4",
            "parent future [3.0, 3.0, 3.0, 3.0]",
            PARENT_GOES_ON,
        ),
    ),
    # The parent's run holds the model's simulated core at the fork; the child's new session needs it.
    "fork_while_a_run_is_in_flight_then_a_new_session_on_the_same_file": ExitCase(
        "fork_child.py",
        ("in_flight_same_file",),
        0,
        ("child fresh result [3.0, 3.0, 3.0, 3.0]", "child exit 0", "parent callbacks 4", PARENT_GOES_ON),
    ),
    # Children forked while the parent's callback thread waits for the interpreter lock: a race.
    "fork_while_callbacks_are_delivered": ExitCase(
        "fork_child.py",
        ("delivering",),
        0,
        ("forked while delivering: True", "children exits {0}", "parent callbacks 40", PARENT_GOES_ON),
    ),
    **{
        f"multiprocessing_{method}": ExitCase(
            "fork_multiprocessing.py",
            (method,),
            0,
            (f"child report {report}", "child exit 0", PARENT_GOES_ON),
        )
        for method, report in (
            ("fork", {"inherited": FORKED_REFUSAL, "fresh": [5.0] * 4}),
            ("forkserver", {"fresh": [5.0] * 4}),
            ("spawn", {"fresh": [5.0] * 4}),
        )
    },
}

CALLBACK_CASES = {
    **{
        f"{call}_inside_a_callback_of_the_same_session": ExitCase(
            "call_in_callback.py",
            (call,),
            0,
            (f"in callback: {own_callback_refusal(member)}", "after result [3.0, 3.0, 3.0, 3.0]"),
        )
        for call, member in (("run", "run"), ("batch", "run"), ("run_pipeline", "run_pipeline"))
    },
    "sessions_whose_callbacks_hold_each_other": ExitCase(
        "mutual_hold.py",
        (),
        0,
        (
            "session a dropped: True",
            "session b dropped: True",
            "engines shut down: True",
            "fresh result [3.0, 3.0, 3.0, 3.0]",
        ),
    ),
    "two_sessions_whose_callbacks_call_each_others_run": ExitCase(
        "callbacks_wait_on_each_other.py",
        (),
        0,
        (
            "refused 1, answered 1",
            "answered with result [3.0, 3.0, 3.0, 3.0]",
            f"refused: {callback_circle_refusal('run')}",
            "after a [3.0, 3.0, 3.0, 3.0], b [3.0, 3.0, 3.0, 3.0]",
        ),
    ),
    "run_async_after_the_modules_exit_hook": ExitCase(
        "late_run_async.py",
        (),
        0,
        ("late run_async: interpreter is shutting down", "late run result [3.0, 3.0, 3.0, 3.0]"),
    ),
}

CASES = {
    # Callbacks are being delivered while the interpreter finalises: a race, so many rounds.
    "pending_run_async_at_normal_exit": ExitCase("pending_at_exit.py", (), 0, ("exiting",), rounds=24),
    "sys_exit_inside_a_callback": ExitCase(
        "exit_in_callback.py", (), 5, ("seen [0, 1, 2, 3, 4, 5] reported ['SystemExit']",)
    ),
    "exception_escapes_main_with_full_pipeline": ExitCase(
        "raise_with_full_pipeline.py",
        (),
        1,
        ("pipeline full",),
        ("ValueError: escaped with the pipeline full",),
    ),
    "daemon_threads_waiting_at_exit": ExitCase("daemon_threads_at_exit.py", (), 0, ("exiting",), rounds=8),
    "session_dropped_by_its_own_callback": ExitCase(
        "drop_in_callback.py", ("callback",), 0, ("session dropped", "fresh result [3.0, 3.0, 3.0, 3.0]")
    ),
    # No helper thread can shut the sessions down: each engine is left running, said once for both.
    "session_dropped_by_its_own_callback_when_no_thread_can_start": ExitCase(
        "drop_in_callback.py",
        ("callback_without_threads",),
        0,
        ("helper starts refused: 2", "session dropped", "fresh result [3.0, 3.0, 3.0, 3.0]"),
        (
            "vusk_tolvane_nimbat_async: a session dropped on an engine thread is left running and is not "
            "freed: no thread could be started to shut it down (Resource temporarily unavailable)",
        ),
        refuses_thread_starts=True,
    ),
    "session_dropped_by_its_requests_holders": ExitCase(
        "drop_in_callback.py", ("holder",), 0, ("session dropped", "fresh result [3.0, 3.0, 3.0, 3.0]")
    ),
    **FORK_CASES,
    **CALLBACK_CASES,
}


def start(case: ExitCase, directory: pathlib.Path) -> subprocess.Popen[str]:
    env = preloading(thread_start_failures()) if case.refuses_thread_starts else dict(os.environ)
    env["PYTHONFAULTHANDLER"] = "1"
    return subprocess.Popen(
        [sys.executable, str(PROGRAMS / case.program), str(directory), *case.args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        cwd=directory,
    )


def finish(process: subprocess.Popen[str]) -> tuple[int | None, str, str]:
    """Status (None after a hang, when the program is killed), standard output and standard error."""
    try:
        out, err = process.communicate(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return None, out, err
    return process.returncode, out, err


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_program_exits_cleanly(case: ExitCase, tmp_path: pathlib.Path) -> None:
    if not sim.is_simulated():
        pytest.skip("the programs build their models for the simulated runtime")
    directories = [tmp_path / f"round_{i}" for i in range(case.rounds)]
    for directory in directories:
        directory.mkdir()
    processes = [start(case, directory) for directory in directories]
    outcomes = [finish(process) for process in processes]  # every round ends before the first check
    for round_, (status, out, err) in enumerate(outcomes):
        report = f"round {round_}: status {status}\nstdout:\n{out}\nstderr:\n{err}"
        assert status is not None, f"no exit within {DEADLINE_S} s; {report}"
        assert status == case.status, report
        for mark in CRASH_MARKS:
            assert mark not in err, report
        for text in case.stdout:
            assert text in out, report
        for text in case.stderr:
            assert err.count(text) == 1, report
