"""A module-level session with run_async requests still pending when the interpreter exits normally.

Callbacks keep arriving while the interpreter finalises; none may be delivered on a half-torn-down
interpreter, and the exit must be clean (status 0).
"""

import threading

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

arm_watchdog()
session = open_session(slow_model(directory_argument(), latency_us=2000), threads_per_core=2)
delivered = []
first_delivered = threading.Event()


def on_done(results, user_data, err):
    # Longer than the interpreter's switch interval, so at exit the main thread has to take the lock
    # away from a callback that is still running Python code.
    busy = sum(range(200000))
    delivered.append((user_data, err, busy, [float(v) for v in results[0].ravel()] if results else None))
    first_delivered.set()


for i in range(40):
    session.run_async(None, feed(i), on_done, i)
# Exit while callbacks are being delivered, not before the first one.
first_delivered.wait(40)
say("exiting")
