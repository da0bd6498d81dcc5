"""The type stubs of _core agree with the installed module, and type checkers read them as intended."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vusk_tolvane_nimbat_async
from vusk_tolvane_nimbat_async import _core

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# run(output_names=None, input_feed, ...): no Python signature has a default in front of a required
# parameter, so its runtime signature leaves the default out, and stubtest would flag the stub for it.
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory outside the repository, so the tools see the installed package, with a shared cache."""
    return tmp_path_factory.mktemp("stubs")


def run_tool(workdir: Path, *args: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "MYPY_CACHE_DIR": str(workdir / ".mypy_cache")}
    env.pop("PYTHONPATH", None)
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=workdir, env=env, capture_output=True, text=True, timeout=300
    )


def test_package_ships_stubs_and_marker():
    package = Path(vusk_tolvane_nimbat_async.__file__).parent
    assert (package / "_core.pyi").is_file() and (package / "py.typed").is_file()


def test_stubtest_finds_no_difference(workdir):
    proc = run_tool(
        workdir, "mypy.stubtest", "--allowlist", str(ALLOWLIST), "vusk_tolvane_nimbat_async._core"
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_type_check(workdir):
    proc = run_tool(workdir, "mypy", "--no-error-summary", *map(str, sorted(EXAMPLES.glob("*.py"))))
    assert proc.returncode == 0, proc.stdout + proc.stderr


MISUSES = {
    "feed_as_first_argument": "session.run(feed)",
    "names_not_a_list": "session.run(3, feed)",
    "callback_not_callable": "session.run_async(None, feed, 3)",
    "depth_not_int": "session.run_pipeline(feed, '3')",
    "node_arg_constructed": "_core.NodeArg('x')",
    "read_only_name": "session.get_inputs()[0].name = 'x'",
    "read_only_names": "session.input_names = []",
    "outputs_are_float32": "wrong: npt.NDArray[np.int8] = session.run(None, feed)[0]",
}


def test_misuse_is_flagged_line_by_line(workdir):
    header = textwrap.dedent(
        """\
        import numpy as np
        import numpy.typing as npt
        from vusk_tolvane_nimbat_async import _core

        session = _core.InferenceSession("model.rknn", provider_options={"schedule": "0,1,2"})
        feed = np.zeros((1, 3, 16, 16), np.uint8)
        ok: list[npt.NDArray[np.float32]] = session.run(None, feed) + session.run(input_feed={"image": feed})
        maybe = session.run_pipeline(feed, 2, reset=True)
        session.run_async(["probs"], [feed], lambda results, user_data, err: None, user_data=1)
        """
    )
    first = header.count("\n") + 1
    (workdir / "misuse.py").write_text(header + "\n".join(MISUSES.values()) + "\n")
    proc = run_tool(workdir, "mypy", "--no-error-summary", "misuse.py")
    flagged = {int(line.split(":")[1]) for line in proc.stdout.splitlines() if ": error:" in line}
    expected = set(range(first, first + len(MISUSES)))
    assert flagged == expected, proc.stdout


def runtime_parameters(member) -> list[tuple[str, str | None]]:
    """(name, default text) of a bound member, as inspect.signature() reads them from its docstring."""
    parsed = []
    for param in list(inspect.signature(member).parameters.values())[1:]:  # [0] is self
        if param.kind is param.VAR_KEYWORD:
            parsed.append((f"**{param.name}", None))
        else:
            parsed.append((param.name, None if param.default is param.empty else repr(param.default)))
    return parsed


def stub_signatures(cls_name: str) -> dict[str, list[list[tuple[str, str | None]]]]:
    """Per method of a class in the installed stub: the (name, default text) lists of its definitions."""
    package = Path(vusk_tolvane_nimbat_async.__file__).parent
    tree = ast.parse((package / "_core.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls_name)
    found: dict[str, list[list[tuple[str, str | None]]]] = {}
    for fn in cls.body:
        if not isinstance(fn, ast.FunctionDef) or any(
            ast.unparse(d) == "property" for d in fn.decorator_list
        ):
            continue
        a = fn.args
        positional = a.posonlyargs + a.args
        defaults = [None] * (len(positional) - len(a.defaults)) + [ast.unparse(d) for d in a.defaults]
        params = list(zip([p.arg for p in positional], defaults, strict=True))[1:]
        kw_defaults = [None if d is None else ast.unparse(d) for d in a.kw_defaults]
        params += [(p.arg, d) for p, d in zip(a.kwonlyargs, kw_defaults, strict=True)]
        if a.kwarg:
            params.append((f"**{a.kwarg.arg}", None))
        found.setdefault(fn.name, []).append(params)
    return found


@pytest.mark.parametrize(
    "method",
    [
        "__init__",
        "run",
        "run_async",
        "run_pipeline",
        "get_inputs",
        "get_outputs",
        "get_providers",
        "get_provider_options",
        "submit",
        "wait",
        "close",
        "get_stats",
        "__exit__",
    ],
)
def test_stub_parameters_match_the_bound_methods(method):
    want = runtime_parameters(getattr(_core.InferenceSession, method))
    overloads = stub_signatures("InferenceSession")[method]
    for params in overloads:
        assert [n for n, _ in params] == [n for n, _ in want]
    # Defaults included: run's runtime signature is its positional form, the first of its overloads.
    assert want in overloads


def test_stubtest_is_excused_only_from_run():
    """The one member stubtest may not compare is the one whose signature Python cannot write."""
    entries = [line for line in ALLOWLIST.read_text().splitlines() if line and not line.startswith("#")]
    assert entries == ["vusk_tolvane_nimbat_async._core.InferenceSession.run"]
