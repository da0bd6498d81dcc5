"""The last reference to a session is dropped on its own engine's threads.

Mode "callback": the callback itself deletes the session while later requests are still queued.
Mode "holder": the session is reachable only through the callback and user data of its pending
requests, so whichever engine thread lets go of them last drops the session.
Mode "callback_without_threads": as "callback", for two sessions in turn, while no thread can be started
(run with the thread_start_failures library preloaded): the helper that would shut each down cannot start.
Either way the process must go on and exit with status 0.
"""

import gc
import sys
import threading
import weakref

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

arm_watchdog()
mode = sys.argv[2]
model = slow_model(directory_argument(), latency_us=5000)


def drop_in_own_callback(refuse_threads: bool) -> tuple[threading.Event, threading.Event]:
    """A session that its callback drops while later requests are queued. The first event is set once it is
    gone, the second once that callback has let threads start again."""
    holder = {"session": open_session(model, threads_per_core=2)}
    gone = threading.Event()
    settled = threading.Event()
    weakref.finalize(holder["session"], gone.set)

    def on_done(results, user_data, err):
        if user_data == 1:
            if refuse_threads:
                thread_starts.fail_after(0)
            try:
                holder.pop("session")
            finally:
                if refuse_threads:
                    thread_starts.allow_all()
                settled.set()

    for i in range(8):
        holder["session"].run_async(None, feed(i), on_done, i)
    return gone, settled


if mode == "callback_without_threads":
    import thread_starts

    dropped = []
    for _ in range(2):
        gone, settled = drop_in_own_callback(refuse_threads=True)
        dropped.append(gone)
        # The session is gone before its callback allows thread starts again, and the next one needs them.
        if not (gone.wait(40) and settled.wait(40)):
            break
    say(f"helper starts refused: {thread_starts.refused()}")
elif mode == "callback":
    dropped = [drop_in_own_callback(refuse_threads=False)[0]]
else:

    class Owner:
        """Keeps the session alive from inside the requests' callback and user data."""

        def __init__(self, session):
            self.session = session

        def __call__(self, results, user_data, err):
            pass

    owner = Owner(open_session(model, threads_per_core=2))
    dropped = [threading.Event()]
    weakref.finalize(owner.session, dropped[0].set)
    for i in range(8):
        owner.session.run_async(None, feed(i), owner, owner)
    del owner

gc.collect()
if not all(gone.wait(40) for gone in dropped):
    say("session still alive")
    sys.exit(1)
say("session dropped")
# The process goes on working with a fresh session after the first was torn down from its own thread.
fresh = open_session(slow_model(directory_argument(), latency_us=100))
out = fresh.run(None, feed(1.0))[0]
say(f"fresh result {out.ravel().tolist()}")
