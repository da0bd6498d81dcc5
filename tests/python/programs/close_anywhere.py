"""A session closed from awkward places while calls of it are in progress. Each run tries one case, given as
the arguments after the directory, and prints one JSON object: what each call in progress returned ("ok") or
raised (its text), and the session's figures once everything was delivered. Any outcome but a crash or a hang
ends with status 0.

- `waiter CLOSER WAIT`: the main thread waits in WAIT (wait(5.0), drain_pipeline() or submit(...).result())
  while CLOSER closes the session: `callback`, a run_async callback that calls close() and goes on for 300 ms,
  or `signal`, a signal handler that calls close(wait=False) while a run is held at the simulator's gate.
- `hook CALL HOOK`: CALL (run, batch, run_async, submit, run_pipeline, aio) closes the session from Python
  code it runs itself: HOOK is an input's `__array__`, an item of `output_names` or the run options'
  `get_run_config_entry`.
- `inside CALL`: the session's own callback closes it while another thread is inside CALL (run, batch,
  run_async, submit, run_pipeline), held in its input's `__array__` until the close is done.
"""

from __future__ import annotations

import asyncio
import json
import os
import signal
import sys
import threading
import time

import numpy as np
from exit_support import arm_watchdog, directory_argument, feed, open_session, slow_model

from vusk_tolvane_nimbat_async import aio, sim

DEADLINE_S = 30
BATCH = {"vusk_vandor_dispatch_batch": True}


def outcome(call) -> str:
    try:
        call()
        return "ok"
    except RuntimeError as error:
        return str(error)


def wait_for(event: threading.Event, what: str) -> None:
    if not event.wait(DEADLINE_S):
        raise SystemExit(f"timed out waiting for {what}")


def wait_until(predicate, what: str) -> None:
    end = time.monotonic() + DEADLINE_S
    while not predicate():
        if time.monotonic() > end:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.001)


def settled_stats(session) -> dict:
    """The figures once every request accepted has been delivered, or as they stand at the deadline."""
    end = time.monotonic() + DEADLINE_S
    while True:
        stats = session.get_stats()
        if stats["in_flight"] == 0 and stats["queued"] == 0 or time.monotonic() > end:
            return {key: stats[key] for key in ("accepted", "completed", "failed", "dropped", "in_flight")}
        time.sleep(0.001)


# ---- waiter: the main thread waits while a callback or a signal handler closes ---------------------------


def main_thread_inside(name: str):
    """A predicate: whether the main thread is inside function `name`. Another thread sees it there once the
    main thread lets go of the interpreter lock, which it does as it waits."""
    main = threading.main_thread().ident

    def there() -> bool:
        frame = sys._current_frames().get(main)
        while frame is not None and frame.f_code.co_name != name:
            frame = frame.f_back
        return frame is not None

    return there


def waiting_call(session, kind: str):
    """The call the main thread waits in, prepared so that something is still to come when it begins."""
    if kind == "wait":
        return lambda: session.wait(5.0)
    if kind == "drain_pipeline":
        for i in range(3):
            session.run_pipeline(feed(float(i)), depth=4)
        return session.drain_pipeline
    if kind == "submit_result":
        future = session.submit(None, feed(7.0))
        return lambda: future.result(timeout=DEADLINE_S)
    raise SystemExit(f"unknown waiting call {kind}")


def main_thread_waits(call) -> str:
    return outcome(call)


def waiter(session, closer: str, kind: str) -> dict:
    at_the_wait = main_thread_inside("main_thread_waits")
    if closer == "callback":
        closed = threading.Event()

        def close_and_go_on(results, user_data, err):
            wait_until(at_the_wait, "the main thread to wait")
            session.close()
            closed.set()
            time.sleep(0.3)  # a callback that has more to do after the close

        session.run_async(None, feed(1.0), close_and_go_on)
        waiting = waiting_call(session, kind)
        result = main_thread_waits(waiting)
        wait_for(closed, "the callback's close")
    elif closer == "signal":
        closed = threading.Event()

        def close_in_handler(signum, frame):
            session.close(wait=False)
            closed.set()

        signal.signal(signal.SIGUSR1, close_in_handler)
        sim.clear_trace()
        sim.set_gate(True)
        session.run_async(None, feed(1.0), lambda *args: None)
        wait_until(lambda: any(line.startswith("run ") for line in sim.trace()), "a run held at the gate")
        waiting = waiting_call(session, kind)

        def send_once_waiting() -> None:
            wait_until(at_the_wait, "the main thread to wait")
            os.kill(os.getpid(), signal.SIGUSR1)
            # The held run goes on once the session is closed: a close outside any call of the session
            # waits for the run in hand.
            wait_until(lambda: repr(session).endswith(", closed)"), "the handler to close the session")
            sim.set_gate(False)

        threading.Thread(target=send_once_waiting, daemon=True).start()
        result = main_thread_waits(waiting)
        wait_for(closed, "the handler's close")
    else:
        raise SystemExit(f"unknown closer {closer}")
    return {"outcomes": {kind: result}}


# ---- hook: a call closes the session from Python code it runs itself -----------------------------------


class ClosingArray:
    """An input whose conversion to an array closes the session first."""

    def __init__(self, session, value: np.ndarray) -> None:
        self.session, self.value = session, value

    def __array__(self, dtype=None, copy=None):
        self.session.close()
        return self.value


class ClosingNames:
    """Output names whose items, as they are read, close the session."""

    def __init__(self, session) -> None:
        self.session = session

    def __len__(self) -> int:
        return 1

    def __getitem__(self, index: int) -> str:
        if index != 0:
            raise IndexError(index)
        self.session.close()
        return "y"


class ClosingRunOptions:
    """Run options whose lookup closes the session."""

    def __init__(self, session) -> None:
        self.session = session

    def get_run_config_entry(self, key: str) -> str:
        self.session.close()
        return "0"


def hook(session, call: str, where: str) -> dict:
    value = np.ones((2, 4), np.float32) if call == "batch" else feed(1.0)
    names, options = None, BATCH if call == "batch" else None
    if where == "array":
        value = ClosingArray(session, value)
    elif where == "output_names":
        names = ClosingNames(session)
    elif where == "run_options":
        options = ClosingRunOptions(session)
        if call == "batch":
            raise SystemExit("batch takes its flag from the run options")
    else:
        raise SystemExit(f"unknown hook {where}")
    done = threading.Event()
    calls = {
        "run": lambda: session.run(names, value, options),
        "batch": lambda: session.run(names, value, options),
        "run_async": lambda: session.run_async(names, value, lambda *args: done.set(), None, options),
        "submit": lambda: session.submit(names, value, options),
        "run_pipeline": lambda: session.run_pipeline(value, depth=1),
        "aio": lambda: asyncio.run(aio.run_async(session, names, value, options)),
    }
    return {"outcomes": {call: outcome(calls[call])}}


# ---- inside: the session's own callback closes it while another thread is inside a call -----------------


class HeldArray:
    """An input whose conversion waits until the session has been closed."""

    def __init__(self, value: np.ndarray, inside: threading.Event, closed: threading.Event) -> None:
        self.value, self.inside, self.closed = value, inside, closed

    def __array__(self, dtype=None, copy=None):
        self.inside.set()
        wait_for(self.closed, "the callback's close")
        return self.value


def inside(session, call: str) -> dict:
    entered, closed = threading.Event(), threading.Event()
    value = HeldArray(np.ones((2, 4), np.float32) if call == "batch" else feed(1.0), entered, closed)
    calls = {
        "run": lambda: session.run(None, value),
        "batch": lambda: session.run(None, value, BATCH),
        "run_async": lambda: session.run_async(None, value, lambda *args: None),
        "submit": lambda: session.submit(None, value).result(timeout=DEADLINE_S),
        "run_pipeline": lambda: (session.run_pipeline(value, depth=1), session.drain_pipeline()),
    }
    outcomes: dict[str, str] = {}
    caller = threading.Thread(target=lambda: outcomes.update({call: outcome(calls[call])}))
    caller.start()
    wait_for(entered, "the call to begin")

    def close_in_callback(results, user_data, err):
        session.close()
        closed.set()

    session.run_async(None, feed(2.0), close_in_callback)
    caller.join(DEADLINE_S)
    if caller.is_alive():
        raise SystemExit("the call did not return")
    return {"outcomes": outcomes}


CASES = {"waiter": waiter, "hook": hook, "inside": inside}


def main() -> None:
    arm_watchdog()
    case, *arguments = sys.argv[2:]
    session = open_session(slow_model(directory_argument(), latency_us=2000), threads_per_core=2)
    report = CASES[case](session, *arguments)
    report["stats"] = settled_stats(session)
    print(json.dumps(report), flush=True)
    sys.exit(0)


main()
