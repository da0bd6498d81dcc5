"""A session made before os.fork(), as the forked child sees it, and the parent after the fork.

The child may read the inherited session's metadata, but every request on it is refused at once, and
dropping it or exiting joins no thread of the parent's. A new session in the child works. The parent goes
on as if nothing had happened. The case names what the parent is doing when it forks and what the child
does; the program exits with status 0 once the children have ended.
"""

import gc
import os
import sys
import threading
import time

import numpy as np
from exit_support import (
    arm_fork_watchdog,
    directory_argument,
    feed,
    open_session,
    other_model,
    say,
    slow_model,
    wait_for_child,
)

from vusk_tolvane_nimbat_async import sim

REQUESTS = {
    "run": lambda s: s.run(None, feed(1.0)),
    "batch": lambda s: s.run(None, np.ones((2, 4), np.float32), {"vusk_vandor_dispatch_batch": True}),
    "run_async": lambda s: s.run_async(None, feed(1.0), lambda *args: None),
    "run_pipeline": lambda s: s.run_pipeline(feed(1.0), depth=1),
    "drain_pipeline": lambda s: s.drain_pipeline(),
}


def try_requests(session) -> None:
    for name, request in REQUESTS.items():
        try:
            request(session)
            say(f"child {name}: accepted")
        except RuntimeError as error:
            say(f"child {name}: {error}")
    say(f"child inputs {session.input_names}")


def wait_for_future(future) -> None:
    try:
        say(f"child future: {future.result(timeout=40)}")
    except Exception as error:  # the wait's own error, whatever its type, is what is reported
        say(f"child future: {type(error).__name__}: {error}")


def run_fresh(path) -> None:
    fresh = open_session(path)
    say(f"child fresh result {fresh.run(None, feed(1.0))[0].ravel().tolist()}")


def fork(child_body) -> int:
    pid = os.fork()
    if pid == 0:
        arm_fork_watchdog()
        child_body()
        sys.exit(0)  # the interpreter's own exit: atexit hooks, then the inherited session is dropped
    return pid


def report_child(pid: int) -> None:
    say(f"child exit {wait_for_child(pid)}")


class Delivered:
    """Counts run_async callbacks; the parent waits for all of its own."""

    def __init__(self, busy: int = 0) -> None:
        self.count = 0
        self.busy = busy
        self.first = threading.Event()
        self.cond = threading.Condition()
        self.hold: threading.Event | None = None  # when set up, callbacks after the first wait for it

    def __call__(self, results, user_data, err) -> None:
        if self.hold is not None and self.count >= 1:
            self.hold.wait(40)
        sum(range(self.busy))  # holds the interpreter lock across several switch intervals
        with self.cond:
            self.count += 1
            self.cond.notify_all()
        self.first.set()

    def wait_for(self, count: int) -> int:
        with self.cond:
            self.cond.wait_for(lambda: self.count >= count, timeout=40)
            return self.count


def wait_for_a_run() -> None:
    """Returns once the simulated runtime has started a run (it holds a core until the run ends)."""
    end = time.monotonic() + 40
    while not any(line.startswith("run ") for line in sim.trace()):
        if time.monotonic() > end:
            raise SystemExit("no run started")
        time.sleep(0.001)


def main() -> None:
    arm_fork_watchdog()
    directory = directory_argument()
    case = sys.argv[2]
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    latency_us = 200000 if case.startswith("in_flight") else 2000
    path = slow_model(directory, latency_us=latency_us)
    session = open_session(path, threads_per_core=workers)
    session.run(None, feed(0.0))
    delivered = Delivered(busy=200000)

    if case == "requests":
        report_child(fork(lambda: try_requests(session)))
    elif case == "drop":

        def drop() -> None:
            nonlocal session
            del session
            gc.collect()
            say("child dropped the session")
            run_fresh(other_model(directory))

        report_child(fork(drop))
    elif case == "untouched":
        report_child(fork(lambda: None))
    elif case in ("in_flight", "in_flight_same_file"):
        sim.clear_trace()
        for i in range(4):
            session.run_async(None, feed(i), delivered, i)
        future = session.submit(None, feed(1.0))  # pending at the fork: only the parent can resolve it
        wait_for_a_run()
        fresh_path = path if case == "in_flight_same_file" else other_model(directory)
        report_child(fork(lambda: (try_requests(session), wait_for_future(future), run_fresh(fresh_path))))
        say(f"parent callbacks {delivered.wait_for(4)}")
        say(f"parent future {future.result(timeout=40)[0].ravel().tolist()}")
    elif case == "delivering":
        # The second callback waits for the first fork, so that one fork at least falls amid deliveries
        # however the threads are scheduled; the rest go on while more children are forked.
        delivered.hold = threading.Event()
        for i in range(40):
            session.run_async(None, feed(i), delivered, i)
        delivered.first.wait(40)
        amid = delivered.count < 40
        children = [fork(lambda: None)]
        delivered.hold.set()
        while delivered.count < 40 and len(children) < 10:
            children.append(fork(lambda: None))
        say(f"forked while delivering: {amid}")
        say(f"children exits {set(wait_for_child(pid) for pid in children)}")
        say(f"parent callbacks {delivered.wait_for(40)}")
    else:
        raise SystemExit(f"unknown case {case}")
    say(f"parent result {session.run(None, feed(1.0))[0].ravel().tolist()}")


main()
