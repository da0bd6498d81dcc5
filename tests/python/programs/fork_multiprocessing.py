"""A session made in the parent, then a multiprocessing child started with the given start method.

A forked child inherits the session and is refused at once when it uses it; children started by spawn or
forkserver do not have it. In every child a new session on the same model file works, and the child ends
with status 0. The parent's session goes on working.
"""

import multiprocessing
import sys
import time

from exit_support import arm_fork_watchdog, directory_argument, feed, open_session, say, slow_model

# Inside the watchdog's 45 s, so a hung child is killed by the parent rather than left behind.
DEADLINE_S = 35


def child_task(path: str, connection) -> None:
    arm_fork_watchdog()
    report = {}
    inherited = globals().get("session")  # only a forked child has the parent's module globals
    if inherited is not None:
        try:
            inherited.run(None, feed(1.0))
            report["inherited"] = "accepted"
        except RuntimeError as error:
            report["inherited"] = str(error)
    fresh = open_session(path)
    report["fresh"] = fresh.run(None, feed(2.0))[0].ravel().tolist()
    connection.send(report)
    connection.close()


if __name__ == "__main__":
    arm_fork_watchdog()
    method = sys.argv[2]
    path = slow_model(directory_argument(), latency_us=2000)
    session = open_session(path, threads_per_core=2)
    session.run(None, feed(0.0))
    context = multiprocessing.get_context(method)
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=child_task, args=(str(path), sender))
    child.start()
    sender.close()
    deadline = time.monotonic() + DEADLINE_S
    if receiver.poll(DEADLINE_S):
        say(f"child report {receiver.recv()}")
    child.join(max(0.0, deadline - time.monotonic()))
    if child.exitcode is None:
        child.kill()
        child.join()
        say("child hung")
    say(f"child exit {child.exitcode}")
    say(f"parent result {session.run(None, feed(1.0))[0].ravel().tolist()}")
