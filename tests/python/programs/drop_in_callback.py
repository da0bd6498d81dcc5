"""The last reference to a session is dropped on its own engine's threads.

Mode "callback": the callback itself deletes the session while later requests are still queued.
Mode "holder": the session is reachable only through the callback and user data of its pending
requests, so whichever engine thread lets go of them last drops the session.
Either way the process must go on and exit with status 0.
"""

import gc
import sys
import threading
import weakref

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

arm_watchdog()
mode = sys.argv[2]
session = open_session(slow_model(directory_argument(), latency_us=5000), threads_per_core=2)
gone = threading.Event()
weakref.finalize(session, gone.set)
holder = {"session": session}
del session

if mode == "callback":

    def on_done(results, user_data, err):
        if user_data == 1:
            holder.pop("session")

    for i in range(8):
        holder["session"].run_async(None, feed(i), on_done, i)
else:

    class Owner:
        """Keeps the session alive from inside the requests' callback and user data."""

        def __init__(self, session):
            self.session = session

        def __call__(self, results, user_data, err):
            pass

    owner = Owner(holder.pop("session"))
    for i in range(8):
        owner.session.run_async(None, feed(i), owner, owner)
    del owner

gc.collect()
if not gone.wait(40):
    say("session still alive")
    sys.exit(1)
say("session dropped")
# The process goes on working with a fresh session after the first was torn down from its own thread.
fresh = open_session(slow_model(directory_argument(), latency_us=100))
out = fresh.run(None, feed(1.0))[0]
say(f"fresh result {out.ravel().tolist()}")
