"""sys.exit called inside a run_async callback.

SystemExit raised on the callback thread cannot end the process: like any exception of a callback it
is reported as unraisable, later callbacks still arrive, and the program exits with its own status.
"""

import sys
import threading

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

EXPECTED_STATUS = 5
arm_watchdog()
reported = []
sys.unraisablehook = lambda unraisable: reported.append(unraisable.exc_type.__name__)
session = open_session(slow_model(directory_argument()))
done = threading.Event()
seen = []


def on_done(results, user_data, err):
    seen.append(user_data)
    if user_data == 2:
        sys.exit(3)
    if user_data == 5:
        done.set()


for i in range(6):
    session.run_async(None, feed(i), on_done, i)
if not done.wait(40):
    say("callbacks stopped")
    sys.exit(1)
say(f"seen {seen} reported {reported}")
sys.exit(EXPECTED_STATUS)
