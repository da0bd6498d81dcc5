"""Daemon threads still waiting inside run, batch dispatch and run_pipeline when the interpreter exits.

They wait without the interpreter lock; taking it back once the interpreter finalises would end them
inside a destructor and abort the process. Each has finished one call before the exit, as threads of a
long-lived process have. The exit must be clean (status 0).
"""

import threading

import numpy as np
from exit_support import arm_watchdog, directory_argument, feed, open_session, say, slow_model

arm_watchdog()
session = open_session(slow_model(directory_argument(), latency_us=2000), threads_per_core=2)
running = threading.Barrier(7)


def keep_running():
    session.run(None, feed(1.0))
    running.wait()
    while True:
        session.run(None, feed(1.0))


def keep_dispatching():
    batch = np.ones((3, 4), dtype=np.float32)
    session.run(None, batch, {"vusk_vandor_dispatch_batch": True})
    running.wait()
    while True:
        session.run(None, batch, {"vusk_vandor_dispatch_batch": True})


def keep_pipelining():
    own = open_session(slow_model(directory_argument(), latency_us=2000))
    own.run_pipeline(feed(2.0), depth=2)
    running.wait()
    while True:
        own.run_pipeline(feed(2.0), depth=2)


for target in [keep_running] * 3 + [keep_dispatching] * 2 + [keep_pipelining]:
    threading.Thread(target=target, daemon=True).start()
running.wait()
say("exiting")
