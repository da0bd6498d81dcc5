"""Drive one session in one mode for a number of calls, in a process of its own.

Used for the memory figures (resident memory at checkpoints, printed as JSON) and as the profiler's
target, where a run with --calls 0 gives the start-up cost to subtract.

    python bench/hot_loop.py MODEL --mode run --calls 100000 --checkpoint 1000
"""

import argparse
import gc
import json
import os

import numpy as np
import rates

from vusk_tolvane_nimbat_async import InferenceSession, sim
from vusk_tolvane_nimbat_async.feeds import random_feed

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


# The package's mode behind each --mode, and the most calls one driver run makes: each run keeps its
# latencies until it ends, and the figures are about what the engine and the module keep.
MODES = {"run": "sync", "async": "async", "pipeline": "pipeline"}
CHUNK = 1000


def drive(session, mode, calls, checkpoints, clear_trace_every=0):
    """Resident bytes at each checkpoint of `calls` calls in `mode`; async results have all arrived then."""
    feed = random_feed(session, np.random.default_rng(0))
    stops = set(checkpoints) | set(range(CHUNK, calls, CHUNK))
    if clear_trace_every:
        stops |= set(range(clear_trace_every, calls, clear_trace_every))
    marks = {}
    done = 0
    for stop in sorted(s for s in stops if 0 < s <= calls):
        rates.timed(MODES[mode], [session], feed, stop - done)
        done = stop
        if clear_trace_every and stop % clear_trace_every == 0:
            sim.clear_trace()
        if stop in checkpoints:
            gc.collect()
            marks[stop] = resident_bytes()
    return marks


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("model")
    parser.add_argument("--mode", choices=sorted(MODES), default="run")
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
