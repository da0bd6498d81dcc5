"""Sessions A and B whose pending callbacks hold each other, then both names deleted.

Each session's last reference goes on the other's engine threads, each of which would have to join the
other's. Both engines must shut down (their runtime contexts destroyed: a deadlock among engine threads
alone would not keep the process from exiting), a fresh session work, and the program exit with status 0.
"""

import gc
import re
import threading
import time
import weakref

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

from vusk_tolvane_nimbat_async import sim


class Holder:
    """A callback that keeps another session alive until its request ends. Both sessions' callbacks are
    running at once before either returns, so each lets go of the other on its own callback thread."""

    def __init__(self, other):
        self.other = other

    def __call__(self, results, user_data, err):
        both_running.wait()


both_running = threading.Barrier(2, timeout=30)


def contexts_left() -> set[str]:
    """Contexts the simulated runtime made and has not destroyed yet."""
    made, destroyed = set(), set()
    for line in sim.trace():
        if found := re.match(r"(init|dup) ctx=(\d+)", line):
            made.add(found[2])
        elif found := re.match(r"destroy ctx=(\d+)", line):
            destroyed.add(found[1])
    return made - destroyed


def engines_shut_down() -> bool:
    while contexts_left():
        if time.monotonic() > end:
            return False
        time.sleep(0.001)
    return True


arm_watchdog()
path = slow_model(directory_argument(), latency_us=3000)
sim.clear_trace()
a = open_session(path, threads_per_core=2)
b = open_session(path, threads_per_core=2)
gone = {"a": threading.Event(), "b": threading.Event()}
weakref.finalize(a, gone["a"].set)
weakref.finalize(b, gone["b"].set)
a.run_async(None, feed(1.0), Holder(b))
b.run_async(None, feed(2.0), Holder(a))
del a, b
gc.collect()
end = time.monotonic() + 35  # one deadline for every wait, inside the watchdog's
for name, event in gone.items():
    say(f"session {name} dropped: {event.wait(max(0.0, end - time.monotonic()))}")
say(f"engines shut down: {engines_shut_down()}")
fresh = open_session(path)
say(f"fresh result {fresh.run(None, feed(1.0))[0].ravel().tolist()}")
