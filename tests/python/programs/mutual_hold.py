"""Sessions A and B whose pending callbacks hold each other, then both names deleted.

Each session's last reference goes on the other's engine threads, each of which would have to join the
other's. Both sessions must be torn down, a fresh session work, and the program exit with status 0.
"""

import gc
import threading
import weakref

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model


class Holder:
    """A callback (and its user data) that keeps another session alive until the request ends."""

    def __init__(self, other):
        self.other = other

    def __call__(self, results, user_data, err):
        pass


arm_watchdog()
path = slow_model(directory_argument(), latency_us=3000)
a = open_session(path, threads_per_core=2)
b = open_session(path, threads_per_core=2)
gone = {"a": threading.Event(), "b": threading.Event()}
weakref.finalize(a, gone["a"].set)
weakref.finalize(b, gone["b"].set)
for i in range(8):
    holds_b, holds_a = Holder(b), Holder(a)
    a.run_async(None, feed(i), holds_b, holds_b)
    b.run_async(None, feed(i), holds_a, holds_a)
del a, b, holds_a, holds_b
gc.collect()
for name, event in gone.items():
    say(f"session {name} dropped: {event.wait(40)}")
fresh = open_session(path)
say(f"fresh result {fresh.run(None, feed(1.0))[0].ravel().tolist()}")
