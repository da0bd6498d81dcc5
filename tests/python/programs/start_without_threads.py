"""Sessions whose threads cannot all be started: each attempt raises, naming the thread, and a session
opened once threads may start again works.

    start_without_threads.py DIRECTORY STARTS...

For each STARTS, that many thread starts succeed and the next is refused while a session with one worker
per core of three is opened. Prints one line per attempt, then the result of a session opened after.
"""

import pathlib
import sys

import numpy as np
import thread_starts
from exit_support import directory_argument, say

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

model = sim.Model(
    inputs=[sim.Input("x", "float32", [1, 4])], outputs=[sim.Output("y", ops=[sim.scale(2.0, 1.0)])], cores=3
).save(pathlib.Path(directory_argument()) / "three_cores.rknn")
options = {"schedule": "0,1,2"}
for starts in map(int, sys.argv[2:]):
    thread_starts.fail_after(starts)
    try:
        nimbat.InferenceSession(str(model), provider_options=options)
    except RuntimeError as error:
        outcome = f"RuntimeError: {error}"
    else:
        outcome = "opened"
    finally:
        thread_starts.allow_all()
    say(f"after {starts} starts: {outcome}")
session = nimbat.InferenceSession(str(model), provider_options=options)
say(
    f"then {session.run(None, np.ones((1, 4), np.float32))[0][0].tolist()}; refused {thread_starts.refused()}"
)
