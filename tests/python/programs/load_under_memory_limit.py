"""A model of some 50 MB of weights loaded under an address-space limit with a little to a lot of room:
each load either works or raises, and the process lives to try the next.

    load_under_memory_limit.py DIRECTORY MEGABYTES...

Prints one line per room given (MEGABYTES above the address space in use), then "done".
"""

import json
import os
import pathlib
import resource
import sys

from exit_support import directory_argument, say

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

INPUTS, UNITS = 4000, 3000  # 12 million weights of four characters each


def write_model(path: pathlib.Path) -> pathlib.Path:
    """The writer's own list of 12 million floats would take longer than the loads: splice in the text."""
    model = sim.Model(
        inputs=[sim.Input("x", "float32", [1, INPUTS])],
        outputs=[sim.Output("y", ops=[sim.dense([[0.0] * INPUTS])])],
    ).to_json()
    model["outputs"][0]["ops"][0]["units"] = UNITS
    model["outputs"][0]["ops"][0]["weights"] = "WEIGHTS"
    head, tail = json.dumps(model, separators=(",", ":")).split('"WEIGHTS"')
    path.write_text(head + "[" + "0.5," * (INPUTS * UNITS - 1) + "0.5]" + tail)
    return path


def address_space_in_use() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


path = write_model(pathlib.Path(directory_argument()) / "big.rknn")
say(f"model of {os.path.getsize(path) / 2**20:.0f} MB")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for megabytes in map(int, sys.argv[2:]):
    session = None
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + (megabytes << 20), hard))
    try:
        session = nimbat.InferenceSession(str(path))
    except MemoryError:
        outcome = "MemoryError"
    except RuntimeError as error:
        outcome = f"RuntimeError: {error}"
    else:
        outcome = "loaded"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    del session
    say(f"{megabytes} MB: {outcome}")
say("done")
