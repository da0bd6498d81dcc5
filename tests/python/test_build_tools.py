"""The build's front door: `make test`'s summary and exit status, `make help`, CMake's missing-JSON error."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKEFILE = ROOT / "Makefile"
FIND_PYTHON = ROOT / "scripts" / "find-python"
# The running interpreter's version, which the fake installs below link to.
V = f"{sys.version_info.major}.{sys.version_info.minor}"

# Stages that stand in for the real ones: the real Makefile with three quick targets of its own.
FAKE_STAGES = """\
include {makefile}
.PHONY: passes fails also-passes
passes: ; @echo passes ran
fails: ; @echo fails ran; exit 3
also-passes: ; @echo also-passes ran
"""


def make_env() -> dict[str, str]:
    """This process's environment without the flags of a make that may be running the tests."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def run_make(*args: str) -> subprocess.CompletedProcess:
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    return subprocess.run(
        ["make", "--no-print-directory", *args],
        cwd=ROOT,
        env=make_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def fake_makefile(tmp_path: Path) -> Path:
    path = tmp_path / "fake.mk"
    path.write_text(FAKE_STAGES.format(makefile=MAKEFILE))
    return path


@pytest.mark.parametrize(
    ("stages", "results", "status"),
    [
        ("passes also-passes", ["passes ok", "also-passes ok"], 0),
        ("passes fails also-passes", ["passes ok", "fails FAILED", "also-passes ok"], 2),
        ("fails", ["fails FAILED"], 2),
    ],
    ids=["all-pass", "one-fails", "only-failure"],
)
def test_make_test_runs_every_stage_and_ends_with_one_summary_line(fake_makefile, stages, results, status):
    proc = run_make("-f", str(fake_makefile), "test", f"TEST_STAGES={stages}")
    lines = proc.stdout.splitlines()
    # Every stage ran, a failed one included, each after the one before.
    assert [line for line in lines if line.endswith(" ran")] == [f"{s} ran" for s in stages.split()]
    summary = re.sub(r" \(\d+ s\)", "", lines[-1])
    assert summary == "make test: " + ", ".join(results), proc.stdout
    assert proc.returncode == status, proc.stderr


def documented_commands() -> set[str]:
    """The targets the development page's Commands section names as `make TARGET`."""
    text = (ROOT / "docs" / "development.md").read_text()
    section = text[text.index("## Commands") : text.index("\n## ", text.index("## Commands") + 1)]
    return set(re.findall(r"\bmake ([a-z0-9-]+)", section))


def test_make_help_lists_every_target_the_docs_name():
    proc = run_make("help")
    assert proc.returncode == 0, proc.stderr
    listed = {m.group(1) for m in re.finditer(r"^  ([a-z0-9-]+) +\S", proc.stdout, re.MULTILINE)}
    named = documented_commands()
    assert {"bench", "stress", "fuzz", "test-py", "test-cpp", "help", "test", "demo"} <= named
    assert named <= listed, proc.stdout


def test_cmake_names_the_debian_package_when_nlohmann_json_is_missing(tmp_path):
    cmake = shutil.which("cmake", path=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    if cmake is None:
        pytest.skip("cmake is not installed")
    proc = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVUSK_RKNN_RUNTIME=sim"]
        + ["-DVUSK_BUILD_TESTS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"],
        env={**make_env(), "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode != 0
    assert "nlohmann-json3-dev" in re.sub(r"\s+", " ", proc.stderr), proc.stderr


def executable(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.fixture
def shells(tmp_path: Path):
    """Runs scripts/find-python, which the install command and the Makefile use, with HOME at a directory
    of the test's and PATH at `bin` (and the system's tools); returns what it found, or the error status."""
    home, bin_dir = tmp_path / "home", tmp_path / "bin"
    home.mkdir()
    # Hermetic: a pyenv elsewhere on the system's PATH must not point the script at its own root.
    executable(bin_dir / "pyenv", "#!/bin/sh\nexit 1\n")

    def run() -> subprocess.CompletedProcess:
        env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin"}
        return subprocess.run([FIND_PYTHON, V], env=env, capture_output=True, text=True, timeout=60)

    return home, bin_dir, run


def test_find_python_finds_pyenvs_newest_behind_a_shim_with_no_version(shells):
    home, bin_dir, run = shells
    # pyenv's shim with no version selected, as the user met it; pyenv itself is not on PATH.
    shim = f"#!/bin/sh\necho 'pyenv: python{V}: command not found' >&2\nexit 127\n"
    executable(bin_dir / f"python{V}", shim)
    real = home / f".pyenv/versions/{V}.13/bin/python{V}"
    real.parent.mkdir(parents=True)
    real.symlink_to(sys.executable)
    older = home / f".pyenv/versions/{V}.2/bin/python{V}"
    older.parent.mkdir(parents=True)
    older.symlink_to(sys.executable)
    done = run()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(real)


def test_find_python_takes_a_working_python_on_path(shells):
    _, bin_dir, run = shells
    (bin_dir / f"python{V}").symlink_to(sys.executable)
    done = run()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(bin_dir / f"python{V}")


def test_find_python_stops_when_there_is_none(shells):
    _, bin_dir, run = shells
    executable(bin_dir / f"python{V}", "#!/bin/sh\nexit 127\n")
    done = run()
    assert done.returncode != 0
    assert f"CPython {V} not found" in done.stderr


def test_find_python_without_a_version_takes_the_first_of_310_to_313_it_finds(shells):
    home, bin_dir, _ = shells
    # Stand-ins that pass any check; 3.10 is pyenv's shim with no version selected.
    executable(bin_dir / "python3.10", "#!/bin/sh\nexit 127\n")
    for version in ("3.13", "3.11"):
        executable(bin_dir / f"python{version}", "#!/bin/sh\nexit 0\n")
    env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin"}
    done = subprocess.run([FIND_PYTHON], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(bin_dir / "python3.11")


def test_make_demo_installs_only_what_a_run_needs(tmp_path):
    proc = run_make("-n", "demo", f"VENV={tmp_path / 'venv'}")
    assert proc.returncode == 0, proc.stderr
    assert "requirements-run.txt" in proc.stdout and "requirements-dev.txt" not in proc.stdout, proc.stdout
    pinned = {line.split("==")[0] for line in (ROOT / "requirements-run.txt").read_text().splitlines()}
    assert not pinned & {"pytest", "mypy", "ruff", "clang-format", "hypothesis", "mkdocs", "sybil"}
    # Every pin is in one file only: the dev list takes the run list in by reference.
    dev = (ROOT / "requirements-dev.txt").read_text().splitlines()
    assert "-r requirements-run.txt" in dev
    assert not {line.split("==")[0] for line in dev if "==" in line} & pinned
