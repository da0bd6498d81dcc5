"""Ctrl-C while a call waits: KeyboardInterrupt arrives while the awaited work is still held, and the session
stays usable. Each case runs tests/python/programs/interrupt_wait.py in a fresh interpreter, because the
signal goes to the whole process and only its main thread runs Python's handlers.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

from vusk_tolvane_nimbat_async import sim

PROGRAM = pathlib.Path(__file__).parent / "programs" / "interrupt_wait.py"
# Only against a hang: the program's own watchdog fires first and prints every thread's stack.
DEADLINE_S = 120
THEN = "then [[7.0, 7.0, 7.0, 7.0]]"
PIPELINE_AFRESH = "pipeline then None [[[11.0, 11.0, 11.0, 11.0]]]"

CASES = {
    "run_waiting_for_its_result": ("run", ["interrupted True", "input released True", THEN]),
    "batch_waiting_for_room_and_results": ("batch", ["interrupted True", "input released True", THEN]),
    "run_pipeline_waiting_for_the_oldest": (
        "pipeline",
        ["interrupted True", "input released True", PIPELINE_AFRESH, THEN],
    ),
    "drain_pipeline_waiting": ("drain", ["interrupted True", "input released True", PIPELINE_AFRESH, THEN]),
    "wait_for_a_held_request": ("wait", ["interrupted True", "input released True", THEN]),
    "run_async_waiting_for_room_behind_a_stalled_callback": (
        "run_async_behind_callbacks",
        ["interrupted True", "user data released True", "delivered 9", THEN],
    ),
    "run_waiting_for_room_behind_a_stalled_callback": (
        "run_behind_callbacks",
        ["interrupted True", "delivered 9", THEN],
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_ctrl_c_interrupts_the_wait(case: tuple[str, list[str]], tmp_path: pathlib.Path) -> None:
    if not sim.is_simulated():
        pytest.skip("the program holds runs with the simulator's gate")
    argument, lines = case
    done = subprocess.run(
        [sys.executable, str(PROGRAM), str(tmp_path), argument],
        capture_output=True,
        text=True,
        timeout=DEADLINE_S,
        cwd=tmp_path,
        env=dict(os.environ, PYTHONFAULTHANDLER="1"),
    )
    report = f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert done.returncode == 0, report
    assert done.stdout.splitlines() == lines, report
