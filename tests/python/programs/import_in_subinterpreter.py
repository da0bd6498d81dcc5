"""The module imported in a sub-interpreter: refused with ImportError there, and the main interpreter goes on.

Prints what the import did in the sub-interpreter, then the result of a session in the main interpreter.
"""

import pathlib

import numpy as np
from exit_support import arm_watchdog, directory_argument, say

from vusk_tolvane_nimbat_async import sim

# A sub-interpreter of the legacy kind, which CPython lets import any extension, so that the import reaches
# the module's own refusal (an isolated one is refused by CPython first, from 3.12).
try:
    import _interpreters as interpreters  # 3.13

    def create():
        return interpreters.create("legacy")
except ImportError:
    import _xxsubinterpreters as interpreters

    def create():
        try:
            return interpreters.create(isolated=False)  # 3.12
        except TypeError:
            return interpreters.create()


arm_watchdog()
IN_SUBINTERPRETER = """
try:
    import vusk_tolvane_nimbat_async._core
except ImportError as error:
    print(f"sub-interpreter: ImportError: {error}", flush=True)
else:
    print("sub-interpreter: imported", flush=True)
"""
sub = create()
interpreters.run_string(sub, IN_SUBINTERPRETER)
interpreters.destroy(sub)

import vusk_tolvane_nimbat_async as nimbat  # noqa: E402 - after the sub-interpreter, which comes first

model = sim.Model(
    inputs=[sim.Input("x", "float32", [1, 4])], outputs=[sim.Output("y", ops=[sim.scale(2.0, 1.0)])]
).save(pathlib.Path(directory_argument()) / "model.rknn")
session = nimbat.InferenceSession(str(model))
say(f"main: {session.run(None, np.ones((1, 4), np.float32))[0].ravel().tolist()}")
