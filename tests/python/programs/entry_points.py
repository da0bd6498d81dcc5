"""Every public method of a session, called where the session cannot serve everything: in a forked child, in
the session's own callback, in a callback of another session while this session's callback waits for that
one, and on an instance made with __new__ and never initialised. Prints one JSON object: the members
InferenceSession has, the member each call uses, and what each call did in each situation ("ok" or the
error's text); exits with status 0. The calls that close the session are each made on a fresh pair of
sessions, so that the other calls find theirs open.
"""

import json
import os
import pathlib
import sys
import threading
import time

import numpy as np
from exit_support import arm_fork_watchdog, directory_argument, feed, two_sessions, wait_for_child

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

DEADLINE_S = 30

# The call's name: the member it uses and how it calls it.
CALLS = {
    "run": ("run", lambda s: s.run(None, feed(1.0))),
    "batch": (
        "run",
        lambda s: s.run(None, np.ones((2, 4), np.float32), {"vusk_vandor_dispatch_batch": True}),
    ),
    "run_async": ("run_async", lambda s: s.run_async(None, feed(1.0), lambda *args: None)),
    "run_async_at_once": (
        "run_async",
        lambda s: s.run_async(None, feed(1.0), lambda *args: None, block=False),
    ),
    "run_async_latest": (
        "run_async",
        lambda s: s.run_async(None, feed(1.0), lambda *args: None, latest=True),
    ),
    "run_pipeline": ("run_pipeline", lambda s: s.run_pipeline(feed(1.0), depth=1)),
    "drain_pipeline": ("drain_pipeline", lambda s: s.drain_pipeline()),
    "get_inputs": ("get_inputs", lambda s: s.get_inputs()),
    "get_outputs": ("get_outputs", lambda s: s.get_outputs()),
    "get_input_details": ("get_input_details", lambda s: s.get_input_details()),
    "get_output_details": ("get_output_details", lambda s: s.get_output_details()),
    "input_names": ("input_names", lambda s: s.input_names),
    "output_names": ("output_names", lambda s: s.output_names),
    "get_providers": ("get_providers", lambda s: s.get_providers()),
    "get_provider_options": ("get_provider_options", lambda s: s.get_provider_options()),
    "repr": ("__repr__", repr),
    "submit": ("submit", lambda s: s.submit(None, feed(1.0))),
    "submit_within": ("submit", lambda s: s.submit(None, feed(1.0), timeout=5.0)),
    "submit_latest": ("submit", lambda s: s.submit(None, feed(1.0), latest=True)),
    "wait": ("wait", lambda s: s.wait()),
    "get_stats": ("get_stats", lambda s: s.get_stats()),
    "enter": ("__enter__", lambda s: s.__enter__()),
    "try_submit_for_loop": (
        "_try_submit_for_loop",
        lambda s: s._try_submit_for_loop(Loop(), lambda *args: None, None, None, feed(1.0), None),
    ),
    "room_fd": ("_room_fd", lambda s: s._room_fd()),
    "arm_room_fd": ("_arm_room_fd", lambda s: s._arm_room_fd(s._room_fd(), 1)),
    "room_timer_fd": ("_room_timer_fd", lambda s: s._room_timer_fd(s._room_fd())),
    "release_room_fd": ("_release_room_fd", lambda s: s._release_room_fd(-1)),
    "note_not_admitted": ("_note_not_admitted", lambda s: s._note_not_admitted(False)),
}
# Calls that close the session, each made on sessions of its own.
CLOSING_CALLS = {
    "close": ("close", lambda s: s.close()),
    "exit": ("__exit__", lambda s: s.__exit__(None, None, None)),
}


class Loop:
    """Stands in for an event loop: takes the outcome and drops it."""

    def call_soon_threadsafe(self, *args) -> None:
        pass


# What pybind11 adds to every class it binds, and the refusals of pickle and copy (test_module.py).
MACHINERY = {"__init__", "_pybind11_conduit_v1_", "__reduce__", "__reduce_ex__"}


def members() -> list[str]:
    cls = nimbat.InferenceSession
    return sorted(
        name
        for name, value in vars(cls).items()
        if (callable(value) or isinstance(value, property)) and name not in MACHINERY
    )


def try_every_call(session, calls) -> dict[str, str]:
    outcomes = {}
    for name, (_, call) in calls.items():
        try:
            call(session)
            outcomes[name] = "ok"
        except (RuntimeError, TypeError) as error:
            outcomes[name] = str(error)
    return outcomes


def in_forked_child(session, other, calls) -> dict[str, str]:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        arm_fork_watchdog()
        os.close(read_end)
        os.write(write_end, json.dumps(try_every_call(session, calls)).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        report = reader.read()
    if wait_for_child(pid) != 0:
        raise SystemExit("the forked child failed")
    return json.loads(report)


def in_own_callback(session, other, calls) -> dict[str, str]:
    outcomes: dict[str, str] = {}
    returned = threading.Event()

    def on_done(results, user_data, err):
        outcomes.update(try_every_call(session, calls))
        returned.set()

    session.run_async(None, feed(0.0), on_done)
    if not returned.wait(DEADLINE_S):
        raise SystemExit("the callback did not return")
    return outcomes


def wait_for_a_run() -> None:
    end = time.monotonic() + DEADLINE_S
    while not any(line.startswith("run ") for line in sim.trace()):
        if time.monotonic() > end:
            raise SystemExit("no run started")
        time.sleep(0.001)


def in_callback_waited_for(session, other, calls) -> dict[str, str]:
    """`other`'s callback calls into `session` while `session`'s callback waits in other.run."""
    outcomes: dict[str, str] = {}
    other_in_callback = threading.Event()
    waiting_soon = threading.Event()
    returned = threading.Semaphore(0)

    def on_other_done(results, user_data, err):
        other_in_callback.set()
        try:
            waiting_soon.wait(DEADLINE_S)
            wait_for_a_run()  # the run `session`'s callback waits for: its wait is recorded by now
            outcomes.update(try_every_call(session, calls))
        finally:
            returned.release()

    def on_done(results, user_data, err):
        try:
            other_in_callback.wait(DEADLINE_S)
            sim.clear_trace()
            waiting_soon.set()
            other.run(None, feed(2.0))
        finally:
            returned.release()

    other.run_async(None, feed(0.0), on_other_done)
    session.run_async(None, feed(0.0), on_done)
    for _ in range(2):
        if not returned.acquire(timeout=DEADLINE_S):
            raise SystemExit("a callback did not return")
    return outcomes


def not_initialised(session, other, calls) -> dict[str, str]:
    """On an instance made with __new__ alone, which has no session in it."""
    return try_every_call(nimbat.InferenceSession.__new__(nimbat.InferenceSession), calls)


SITUATIONS = {
    "forked_child": in_forked_child,
    "own_callback": in_own_callback,
    "callback_waited_for": in_callback_waited_for,
    "not_initialised": not_initialised,
}


def main() -> None:
    arm_fork_watchdog()
    root = pathlib.Path(directory_argument())
    session, other = two_sessions(str(root))
    outcomes = {name: situation(session, other, CALLS) for name, situation in SITUATIONS.items()}
    for name, situation in SITUATIONS.items():
        for call in CLOSING_CALLS:
            directory = root / f"{name}_{call}"
            directory.mkdir()
            outcomes[name].update(situation(*two_sessions(str(directory)), {call: CLOSING_CALLS[call]}))
    # Both sessions still serve, and every completion of theirs has been delivered once these return.
    after = [s.run(None, feed(1.0))[0].ravel().tolist() for s in (session, other)]
    report = {
        "members": members(),
        "calls": {name: member for name, (member, _) in {**CALLS, **CLOSING_CALLS}.items()},
        "outcomes": outcomes,
        "after": after,
    }
    print(json.dumps(report), flush=True)
    sys.exit(0)


main()
