"""Drive one session in one mode for a number of calls, in a process of its own.

Used for the memory figures (resident memory at checkpoints, printed as JSON) and as the profiler's
target, where a run with --calls 0 gives the start-up cost to subtract.

    python bench/hot_loop.py MODEL --mode run --calls 100000 --checkpoint 1000
"""

import argparse
import gc
import json
import os
import threading

import numpy as np

from vusk_tolvane_nimbat_async import InferenceSession, sim
from vusk_tolvane_nimbat_async.feeds import random_feed

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class AsyncCounter:
    """Counts callbacks so the loop can wait until every request has been delivered."""

    def __init__(self):
        self.done = 0
        self.errors = 0
        self.cond = threading.Condition()

    def __call__(self, results, user_data, err):
        with self.cond:
            self.done += 1
            self.errors += bool(err)
            self.cond.notify_all()

    def wait_for(self, count):
        with self.cond:
            if not self.cond.wait_for(lambda: self.done >= count, timeout=300):
                raise RuntimeError(f"only {self.done} of {count} callbacks arrived")
        if self.errors:
            raise RuntimeError(f"{self.errors} requests failed")


def drive(session, mode, calls, checkpoints, clear_trace_every=0):
    feed = random_feed(session, np.random.default_rng(0))
    counter = AsyncCounter()
    marks = {}
    for call in range(1, calls + 1):
        if clear_trace_every and call % clear_trace_every == 0:
            sim.clear_trace()
        if mode == "run":
            session.run(None, feed)
        elif mode == "async":
            session.run_async(None, feed, counter, call)
        elif mode == "pipeline":
            session.run_pipeline(feed, 3)
        if call in checkpoints:
            if mode == "async":
                counter.wait_for(call)
            gc.collect()
            marks[call] = resident_bytes()
    if mode == "async":
        counter.wait_for(calls)
    return marks


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("model")
    parser.add_argument("--mode", choices=["run", "async", "pipeline"], default="run")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--checkpoint", type=int, action="append", default=[])
    parser.add_argument("--options", default="{}", help="provider options as JSON")
    parser.add_argument(
        "--clear-trace-every", type=int, default=0, help="empty the simulator's call trace every N calls"
    )
    args = parser.parse_args()
    session = InferenceSession(args.model, provider_options=json.loads(args.options))
    checkpoints = set(args.checkpoint) | {args.calls}
    marks = drive(
        session, args.mode, args.calls, checkpoints, args.clear_trace_every if sim.is_simulated() else 0
    )
    del session
    print(json.dumps({"mode": args.mode, "calls": args.calls, "rss": marks}))


if __name__ == "__main__":
    main()
