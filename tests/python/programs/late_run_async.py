"""Requests made from an atexit handler that runs after the module's own hook has closed the way into
the interpreter: run_async is refused (its callback could never be delivered), run still works, and the
program exits with status 0.
"""

import atexit


def late() -> None:
    try:
        session.run_async(None, feed(1.0), lambda *args: say("late callback delivered"))
        say("late run_async accepted")
    except RuntimeError as error:
        say(f"late run_async: {error}")
    say(f"late run result {session.run(None, feed(1.0))[0].ravel().tolist()}")


# Registered before the package is imported, so it runs after the module's hook (atexit is last in, first
# out).
atexit.register(late)

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model  # noqa: E402

arm_watchdog()
session = open_session(slow_model(directory_argument(), latency_us=1000))
say(f"early result {session.run(None, feed(0.0))[0].ravel().tolist()}")
