"""A session opened on a FIFO: the loading thread blocks, the others go on, and the model is read whole.

The loader waits inside the constructor until a writer opens the FIFO, and only this program's main
thread opens it, after counting. Were the constructor to keep the interpreter lock, the main thread
could never count, and the watchdog would end the program with every thread's stack. The model written
is longer than a pipe holds, so the loader has to keep reading until the writer closes its end; a loader
that stopped early would leave the writer with a broken pipe.
"""

import os
import pathlib
import threading

import numpy as np
from exit_support import arm_watchdog, directory_argument, say

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

arm_watchdog()
fifo = pathlib.Path(directory_argument()) / "model.rknn"
os.mkfifo(fifo)
weights = np.arange(2 * 20000, dtype=np.float32).reshape(2, 20000) % 5
model = sim.Model(
    inputs=[sim.Input("x", "float32", [1, 20000])], outputs=[sim.Output("y", ops=[sim.dense(weights)])]
).to_bytes()
outcome = []
calling = threading.Event()


def load():
    calling.set()
    try:
        session = nimbat.InferenceSession(str(fifo))
    except RuntimeError as error:
        outcome.append(str(error))
    else:
        outcome.append(session.run(None, np.ones((1, 20000), np.float32))[0][0].tolist())


loader = threading.Thread(target=load)
loader.start()
calling.wait()
count = 0
while count < 200_000:
    count += 1
say(f"counted to {count}; loader blocked: {loader.is_alive() and not outcome}")
with open(fifo, "wb") as writer:  # the loader's open returns
    writer.write(model)
say(f"wrote {len(model)} bytes")
loader.join()
say(f"loader: {outcome}")
