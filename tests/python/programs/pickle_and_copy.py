"""Every way pickle and copy reach a session, a NodeArg and a session never initialised.

Prints one JSON object: for each object and each way, what it did ("ok", or the error's type and text).
"""

import copy
import json
import pickle

from exit_support import arm_watchdog, directory_argument, open_session, slow_model

import vusk_tolvane_nimbat_async as nimbat

arm_watchdog()
session = open_session(slow_model(directory_argument()))
OBJECTS = {
    "session": session,
    "node_arg": session.get_inputs()[0],
    "uninitialised": nimbat.InferenceSession.__new__(nimbat.InferenceSession),
}
WAYS = {
    **{f"pickle_{protocol}": lambda o, p=protocol: pickle.dumps(o, p) for protocol in range(6)},
    "__reduce__": lambda o: o.__reduce__(),
    "__reduce_ex__": lambda o: o.__reduce_ex__(0),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def outcome(way, obj) -> str:
    try:
        way(obj)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "ok"


print(json.dumps({name: {w: outcome(way, obj) for w, way in WAYS.items()} for name, obj in OBJECTS.items()}))
