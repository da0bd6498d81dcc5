"""An exception escapes the main thread while a pipeline is full and run_async requests are pending.

The traceback is printed and the process exits with status 1 once the engine is shut down.
"""

from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

arm_watchdog()
session = open_session(slow_model(directory_argument()), threads_per_core=2)


def ignore(results, user_data, err):
    pass


for i in range(4):
    assert session.run_pipeline(feed(i), depth=4) is None
for i in range(8):
    session.run_async(None, feed(i), ignore, i)
say("pipeline full")
raise ValueError("escaped with the pipeline full")
