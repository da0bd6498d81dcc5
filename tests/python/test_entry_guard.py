"""Every public method of InferenceSession passes the same guard first. Where a session cannot serve a call,
each method that waits for a result or submits one is refused at once with the guard's message, and the
metadata keeps working wherever there is a session:

- in a forked child, every request is refused;
- in the session's own callback, and in a callback of another session while this session's own callback
  waits for that one, what waits is refused, and run_async is still taken;
- on an instance made with InferenceSession.__new__ and never initialised, every call is refused with a
  TypeError, the metadata too;
- close is taken everywhere else, without waiting where a wait would be refused.

One program (tests/python/programs/entry_points.py) calls every method in the four situations.
"""

from __future__ import annotations

import pathlib
import re

import pytest
from helpers import callback_circle_refusal, own_callback_refusal, program_report

from vusk_tolvane_nimbat_async import _core, sim

FORKED = "Session was created in another process; create a new InferenceSession after fork"
# A refusal of a call that waits names the method called.
OWN_THREAD = own_callback_refusal
CYCLE = callback_circle_refusal

NOT_INITIALISED = (
    "InferenceSession object is not initialised; create it with InferenceSession(path_or_bytes, ...)"
)

# Every call the program makes, by the kind of call its method is. A new public method must be added here.
KINDS = {
    "run": "waits",
    "batch": "waits",
    "run_pipeline": "waits",
    "drain_pipeline": "waits",
    "run_async": "submits",
    "run_async_at_once": "submits",
    "run_async_latest": "submits",
    "get_inputs": "metadata",
    "get_outputs": "metadata",
    "get_input_details": "metadata",
    "get_output_details": "metadata",
    "input_names": "metadata",
    "output_names": "metadata",
    "get_providers": "metadata",
    "get_provider_options": "metadata",
    "repr": "metadata",
    "submit": "submits",
    "submit_within": "submits",
    "submit_latest": "submits",
    "wait": "waits",
    "get_stats": "metadata",
    "enter": "metadata",
    "try_submit_for_loop": "submits",
    "room_fd": "submits",
    "arm_room_fd": "submits",
    "room_timer_fd": "submits",
    "release_room_fd": "metadata",
    "note_not_admitted": "metadata",
    "close": "closes",
    "exit": "closes",
}
# Per situation and kind, the refusal; "ok" where the call is served.
# A close is never refused: where it cannot wait, it closes without waiting.
EXPECTED = {
    "forked_child": {"waits": FORKED, "submits": FORKED, "metadata": "ok", "closes": "ok"},
    "own_callback": {"waits": OWN_THREAD, "submits": "ok", "metadata": "ok", "closes": "ok"},
    "callback_waited_for": {"waits": CYCLE, "submits": "ok", "metadata": "ok", "closes": "ok"},
    "not_initialised": {
        "waits": NOT_INITIALISED,
        "submits": NOT_INITIALISED,
        "metadata": NOT_INITIALISED,
        "closes": NOT_INITIALISED,
    },
}


@pytest.fixture(scope="module")
def report(tmp_path_factory: pytest.TempPathFactory) -> dict:
    if not sim.is_simulated():
        pytest.skip("the program builds its models for the simulated runtime")
    return program_report("entry_points.py", str(tmp_path_factory.mktemp("entry_points")))


def test_every_public_member_is_called_and_has_a_kind(report: dict) -> None:
    assert set(report["calls"]) == set(KINDS)
    assert set(report["calls"].values()) == set(report["members"])


@pytest.mark.parametrize("situation", EXPECTED)
@pytest.mark.parametrize("call", KINDS)
def test_each_call_is_refused_or_served_as_its_kind_says(report: dict, situation: str, call: str) -> None:
    expected = EXPECTED[situation][KINDS[call]]
    if callable(expected):
        expected = expected(report["calls"][call])
    assert report["outcomes"][situation][call] == expected


def test_the_module_lists_each_method_under_the_kind_it_behaves_as(report: dict) -> None:
    # __exit__ is close(wait=True), which opens the guard as close.
    kinds = {member: KINDS[call] for call, member in report["calls"].items() if member != "__exit__"}
    assert _core._CALL_KINDS == kinds


def test_the_docs_name_every_call_that_waits() -> None:
    text = " ".join((pathlib.Path(__file__).parents[2] / "docs" / "callbacks.md").read_text().split())
    listed = re.search(r"The calls that wait, (.*?), raise on the session whose callback is running", text)
    assert listed is not None
    waiting = {name for name, kind in _core._CALL_KINDS.items() if kind == "waits"}
    assert set(re.findall(r"`(\w+)`", listed.group(1))) == waiting


def test_both_sessions_serve_afterwards(report: dict) -> None:
    assert report["after"] == [[3.0] * 4, [3.0] * 4]
