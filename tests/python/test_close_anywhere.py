"""A close from anywhere never frees what a call in progress uses: from a callback or a signal handler while
the main thread waits, from the Python code a call runs itself (an input's __array__, an item of
output_names, the run options' lookup), and from the session's own callback while another thread is inside
a call. Every call then ends in a result or "session is closed", and once everything is delivered the
figures add up. Each case is a run of tests/python/programs/close_anywhere.py, in a process of its own under
a watchdog, so that a crash is seen as one.
"""

from __future__ import annotations

import pytest
from helpers import program_report

from vusk_tolvane_nimbat_async import sim

CLOSED = "session is closed"

WAITING_CALLS = ["wait", "drain_pipeline", "submit_result"]
CASES = (
    [("waiter", "callback", kind) for kind in WAITING_CALLS]
    + [("waiter", "signal", kind) for kind in WAITING_CALLS]
    + [
        ("hook", call, where)
        for call in ("run", "batch", "run_async", "submit", "run_pipeline", "aio")
        for where in ("array", "output_names", "run_options")
        # run_pipeline takes neither names nor options; batch dispatch is itself a run option.
        if not (call == "run_pipeline" and where != "array")
        and not (call == "batch" and where == "run_options")
    ]
    + [("inside", call) for call in ("run", "batch", "run_async", "submit", "run_pipeline")]
)


@pytest.mark.parametrize("case", CASES, ids=["-".join(case) for case in CASES])
def test_a_close_from_anywhere_ends_each_call_in_a_result_or_a_clear_refusal(tmp_path, case):
    if not sim.is_simulated():
        pytest.skip("the program builds its models for the simulated runtime")
    report = program_report("close_anywhere.py", str(tmp_path), *case)
    assert set(report["outcomes"].values()) <= {"ok", CLOSED}, report
    stats = report["stats"]
    assert stats["in_flight"] == 0, report
    assert stats["accepted"] == stats["completed"] + stats["failed"] + stats["dropped"], report
