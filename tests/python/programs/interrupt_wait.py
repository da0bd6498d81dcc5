"""Ctrl-C while the main thread waits inside the module: KeyboardInterrupt arrives, and the session goes on.

The argument names the wait. A helper thread sends SIGINT once the main thread sleeps inside the call while
nothing it waits for can finish: the simulator's run gate holds every run, or a callback stalls the
callback thread. Then the program lets the work go, reports what the interruption left behind and runs once
more.
"""

from __future__ import annotations

import gc
import os
import signal
import sys
import threading
import time
import weakref

import numpy as np
from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

from vusk_tolvane_nimbat_async import sim

arm_watchdog()
# A shell starting us in the background leaves SIGINT ignored, and Python then keeps it so; this program
# is about what Ctrl-C does, so it takes Python's own handler whatever it inherited.
signal.signal(signal.SIGINT, signal.default_int_handler)
case = sys.argv[2]
session = open_session(slow_model(directory_argument(), latency_us=0), max_queue_size=3)
calling = threading.Event()  # set by the main thread right before the call that is to be interrupted


def main_thread_asleep() -> bool:
    with open(f"/proc/self/task/{threading.main_thread().native_id}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"


def interrupt_once_asleep() -> None:
    # Asleep at several looks in a row: a wait inside the call, not a moment's wait for the interpreter lock.
    looks = 0
    while looks < 5:
        looks = looks + 1 if calling.is_set() and main_thread_asleep() else 0
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)


def interrupted(call, *args) -> bool:
    threading.Thread(target=interrupt_once_asleep, daemon=True).start()
    calling.set()
    try:
        call(*args)
    except KeyboardInterrupt:
        return True
    finally:
        calling.clear()
    return False


def wait_for(predicate) -> None:
    while not predicate():
        time.sleep(0.001)


class Stall:
    """A run_async callback that holds the callback thread in its first call until released."""

    def __init__(self) -> None:
        self.release = threading.Event()
        self.delivered = 0

    def __call__(self, results, user_data, err) -> None:
        if user_data == "stall":
            self.release.wait()
        self.delivered += 1


def runs_started() -> int:
    return sum(line.startswith("run ") for line in sim.trace())


def behind_gate() -> None:
    """The wait is for runs the gate holds; the input array must be let go once the call is over."""
    sim.set_gate(True)
    probe = feed(1.0)
    probe_ref = weakref.ref(probe)
    if case in ("pipeline", "drain"):
        assert session.run_pipeline(probe, depth=1) is None
    if case == "wait":
        session.run_async(None, probe, lambda results, user_data, err: None)
    calls = {
        "run": (session.run, None, probe),
        "batch": (session.run, None, np.ones((9, 4), np.float32), {"vusk_vandor_dispatch_batch": True}),
        "pipeline": (session.run_pipeline, probe, 1),
        "drain": (session.drain_pipeline,),
        "wait": (session.wait,),
    }
    say(f"interrupted {interrupted(*calls[case])}")
    sim.set_gate(False)
    del probe, calls
    gc.collect()
    say(f"input released {probe_ref() is None}")
    if case in ("pipeline", "drain"):
        # Nothing of the interrupted pipeline comes back: the next request starts it afresh.
        first = session.run_pipeline(feed(5.0), depth=1)
        say(f"pipeline then {first} {[r[0].tolist() for r in session.drain_pipeline()]}")


def behind_callbacks() -> None:
    """The wait is for room: the callback thread stalls with eight completions waiting behind it."""
    stall = Stall()
    session.run_async(None, feed(0), stall, "stall")
    for i in range(8):
        session.run_async(None, feed(i), stall, i)
    wait_for(lambda: runs_started() >= 9)
    token = type("Token", (), {})()
    token_ref = weakref.ref(token)
    calls = {
        "run_async_behind_callbacks": (session.run_async, None, feed(9.0), stall, token),
        "run_behind_callbacks": (session.run, None, feed(9.0)),
    }
    say(f"interrupted {interrupted(*calls[case])}")
    del token, calls
    gc.collect()
    if case == "run_async_behind_callbacks":
        say(f"user data released {token_ref() is None}")
    stall.release.set()
    wait_for(lambda: stall.delivered == 9)
    say(f"delivered {stall.delivered}")


sim.clear_trace()
if case in ("run", "batch", "pipeline", "drain", "wait"):
    behind_gate()
else:
    behind_callbacks()
say(f"then {session.run(None, feed(3.0))[0].tolist()}")
