"""A session opened on a FIFO nobody writes to: the loading thread blocks, the others must go on.

The loader waits inside the constructor until a writer opens the FIFO, and only this program's main
thread opens it, after counting. Were the constructor to keep the interpreter lock, the main thread
could never count, and the watchdog would end the program with every thread's stack.
"""

import os
import pathlib
import threading

from exit_support import arm_watchdog, directory_argument, say

import vusk_tolvane_nimbat_async as nimbat

arm_watchdog()
fifo = pathlib.Path(directory_argument()) / "model.rknn"
os.mkfifo(fifo)
outcome = []
calling = threading.Event()


def load():
    calling.set()
    try:
        nimbat.InferenceSession(str(fifo))
    except RuntimeError as error:
        outcome.append(str(error))
    else:
        outcome.append("loaded")


loader = threading.Thread(target=load)
loader.start()
calling.wait()
count = 0
while count < 200_000:
    count += 1
say(f"counted to {count}; loader blocked: {loader.is_alive() and not outcome}")
os.close(os.open(fifo, os.O_WRONLY))  # the loader's open returns; a FIFO has no size to read
loader.join()
say(f"loader: {outcome}")
