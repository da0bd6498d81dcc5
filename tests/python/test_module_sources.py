"""What the module's sources keep to, which no compiler checks: a thread takes the interpreter lock in one
place only (python_gate.hpp), behind the gate that interpreter exit closes, and a completion marks itself a
callback in one place only (python_completion.hpp). A completion that took the lock itself could enter an
interpreter that is shutting down, and one that did not mark itself would escape the callbacks' circle check.
"""

from __future__ import annotations

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
GATE = "pybind_module/python_gate.hpp"
COMPLETION = "pybind_module/python_completion.hpp"

# A construct, and the only files that may use it.
RULES = {
    "takes the interpreter lock": (
        r"gil_scoped_acquire|PyGILState_Ensure|PyEval_RestoreThread|PyEval_AcquireThread|PyEval_AcquireLock",
        {GATE},
    ),
    "passes the gate by hand": (r"\bPythonEntry\b", {GATE}),
    "marks a thread as running a callback": (
        r"\bInCallback\b",
        {COMPLETION, "pybind_module/callback_waits.hpp"},
    ),
}


def sources() -> dict[str, str]:
    files = [*SRC.rglob("*.hpp"), *SRC.rglob("*.cpp")]
    return {path.relative_to(SRC).as_posix(): path.read_text() for path in files}


def code_lines(text: str) -> list[tuple[int, str]]:
    """The lines with their numbers, each without its // comment, so that prose may name the constructs."""
    return [(number, line.split("//", 1)[0]) for number, line in enumerate(text.splitlines(), 1)]


@pytest.mark.parametrize("rule", RULES)
def test_only_its_own_files_use_the_construct(rule: str) -> None:
    pattern, allowed = RULES[rule]
    files = sources()
    assert set(allowed) <= set(files), f"{sorted(set(allowed) - set(files))} moved: update the rule"
    used = {
        name for name, text in files.items() if any(re.search(pattern, line) for _, line in code_lines(text))
    }
    assert used & allowed, f"no allowed file {rule}: the rule checks nothing"
    strays = [
        f"{name}:{number}: {line.strip()}"
        for name in sorted(used - allowed)
        for number, line in code_lines(files[name])
        if re.search(pattern, line)
    ]
    assert not strays, f"{rule} outside {sorted(allowed)}:\n" + "\n".join(strays)


# The layers of src/ and the layers each one's files may include: an include runs down, never up nor
# across, so the shared part needs neither the engine nor the module, and the plain part no engine.
LAYERS = {
    "nimbat_base": {"nimbat_base"},
    "nimbat_async": {"nimbat_base", "nimbat_async"},
    "module_plain": {"nimbat_base", "module_plain"},
    "pybind_module": {"nimbat_base", "nimbat_async", "module_plain", "pybind_module"},
}


def layer_of(name: str) -> str:
    """The layer of a file of src/: its folder, or for a top-level file the folder named like it."""
    return name.split("/", 1)[0].split(".", 1)[0]


def includes_in_src(name: str, text: str) -> list[str]:
    """The files of src/ that `name` includes by a quoted name, found as the compiler finds them."""
    found = []
    for target in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.MULTILINE):
        for base in (SRC / name).parent, SRC:
            path = (base / target).resolve()
            if path.is_file() and SRC in path.parents:
                found.append(path.relative_to(SRC).as_posix())
                break
    return found


def test_includes_run_from_a_layer_only_down():
    files = sources()
    assert {layer_of(name) for name in files} == set(LAYERS), "a folder of src/ with no layer: add it"
    edges = [(name, target) for name, text in files.items() for target in includes_in_src(name, text)]
    assert {layer_of(target) for _, target in edges} == set(LAYERS), "the check reads no include of a layer"
    upward = [
        f"{name} includes {target}"
        for name, target in edges
        if layer_of(target) not in LAYERS[layer_of(name)]
    ]
    assert not upward, "includes against the layers:\n" + "\n".join(upward)
