"""Thread starts that fail on demand, for programs run with the thread_start_failures library preloaded
(tests/cpp/thread_start_failures.c; ``helpers.preloading`` gives the environment).

    import thread_starts
    thread_starts.fail_after(2)  # two more threads start, every later one fails with EAGAIN
    ...
    thread_starts.allow_all()
"""

import ctypes

# The preloaded library's functions are found among the whole process's symbols.
_process = ctypes.CDLL(None)
try:
    _fail_after = _process.thread_starts_fail_after
    _refused = _process.thread_starts_refused
except AttributeError:
    raise SystemExit("run this program with the thread_start_failures library in LD_PRELOAD") from None
_fail_after.argtypes = [ctypes.c_long]
_fail_after.restype = None
_refused.argtypes = []
_refused.restype = ctypes.c_long


def fail_after(starts: int) -> None:
    """The next `starts` thread starts of the process succeed; every one after them fails."""
    _fail_after(starts)


def allow_all() -> None:
    """Every thread start succeeds again."""
    _fail_after(-1)


def refused() -> int:
    """Thread starts refused since the program began."""
    return int(_refused())
