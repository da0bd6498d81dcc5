"""A run_async callback that calls a waiting request (run, batch dispatch or run_pipeline) on its own
session, which that very thread would have to deliver. The call must fail at once, the callback return,
and the session go on working; the program exits with status 0.
"""

import sys
import threading

import numpy as np
from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

CALLS = {
    "run": lambda s: s.run(None, feed(1.0)),
    "batch": lambda s: s.run(None, np.ones((2, 4), np.float32), {"vusk_vandor_dispatch_batch": True}),
    "run_pipeline": lambda s: s.run_pipeline(feed(1.0), depth=1),
}

arm_watchdog()
call = CALLS[sys.argv[2]]
session = open_session(slow_model(directory_argument(), latency_us=1000))
outcome = []
returned = threading.Event()


def on_done(results, user_data, err):
    try:
        call(session)
        outcome.append("accepted")
    except RuntimeError as error:
        outcome.append(str(error))
    returned.set()


session.run_async(None, feed(0.0), on_done)
if not returned.wait(40):
    say("the callback did not return")
    sys.exit(1)
say(f"in callback: {outcome[0]}")
say(f"after result {session.run(None, feed(1.0))[0].ravel().tolist()}")
