"""Where the host time of a request goes, from valgrind's callgrind.

A target runs twice under callgrind, once with no requests and once with many; the difference of the
two profiles, divided by the request count, is the cost of one request without start-up and import.
Costs are instructions (Ir), all threads together, so waiting and thread hand-overs do not show.
"""

import collections
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

NAMED = re.compile(r"^(c?(?:fn|ob))=\((\d+)\)(?: (.*))?$")


def self_costs(path):
    """Self cost in Ir per (object, function) from a callgrind output file."""
    names = {"fn": {}, "ob": {}}
    costs = collections.Counter()
    obj = fn = ""
    after_calls = False
    with open(path, errors="replace") as data:
        for line in data:
            match = NAMED.match(line.rstrip("\n"))
            if match:
                kind, ident, name = match.groups()
                table = names[kind.lstrip("c")]
                if name is not None:
                    table[ident] = name
                if kind == "ob":
                    obj = table.get(ident, "?")
                elif kind == "fn":
                    fn = table.get(ident, "?")
                continue
            if line.startswith("calls="):
                after_calls = True  # the next cost line is the callee's inclusive cost
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                if after_calls:
                    after_calls = False
                    continue
                fields = line.split()
                if len(fields) > 1:
                    costs[(object_name(obj), fn)] += int(fields[1])
    return costs


def callgrind(command, out_file):
    # NumPy's OpenBLAS threads spin while idle, which callgrind would count as work of the request.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *command],
        check=True,
        capture_output=True,
        env=env,
    )
    return self_costs(out_file)


def available():
    return shutil.which("valgrind") is not None


def per_request(full, empty, requests):
    """Per-request self cost by function: the profile of `requests` requests minus one of none."""
    return {key: (full[key] - empty.get(key, 0)) / requests for key in full if full[key] > empty.get(key, 0)}


def profiles(commands):
    """Self costs of each command, by the command's key in `commands`."""
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as tmp:
        return {
            key: callgrind(command, Path(tmp) / f"{n}.out")
            for n, (key, command) in enumerate(commands.items())
        }


def object_name(path):
    """libpython3.10.so.1.0 -> libpython3.10, _core.cpython-310-x86_64-linux-gnu.so -> _core."""
    name = os.path.basename(path)
    name = re.sub(r"\.cpython-[^.]*\.so$", "", name)
    return re.sub(r"\.so(\.[0-9]+)*$", "", name)


def short_name(function, limit=60):
    function = re.sub(r"\(.*\)$", "", function)  # drop C++ parameter lists
    return function if len(function) <= limit else function[: limit - 1] + "…"


def summary(costs, top=6):
    """Total Ir per request, the share of each object file, and the top functions by self cost."""
    total = sum(costs.values())
    by_object = collections.Counter()
    for (obj, _), cost in costs.items():
        by_object[obj] += cost
    objects = [(obj, cost / total) for obj, cost in by_object.most_common(5)]
    functions = [
        (short_name(fn), obj, cost / total) for (obj, fn), cost in collections.Counter(costs).most_common(top)
    ]
    return {"ir_per_request": total, "objects": objects, "functions": functions}


def describe(summary_):
    objects = ", ".join(f"{obj} {share:.0%}" for obj, share in summary_["objects"])
    functions = "; ".join(f"{fn} {share:.0%}" for fn, _, share in summary_["functions"][:4])
    return f"{summary_['ir_per_request']:,.0f} Ir/req — by object: {objects} — top: {functions}"
