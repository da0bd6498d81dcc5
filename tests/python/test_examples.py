"""Every program in examples/ runs as a user would run it and prints what the NumPy reference says."""

import re
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from vusk_tolvane_nimbat_async import demo

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
FRAME_LINE = re.compile(r"^frame (\d+): class (\d+) p=([0-9.]+)$", re.M)

# (program, frames it classifies, further lines it must print)
CASES = [
    ("classify.py", 4, ["input image: [1, 3, 16, 16] tensor(uint8)", "logits of frame 0 has shape (1, 10)"]),
    ("stream_async.py", 24, ["24 callbacks, in submission order"]),
    ("pipeline_loop.py", 12, ["pipeline reset"]),
    ("batch_dispatch.py", 8, ["logits: shape (8, 10)", "probs: shape (8, 10)"]),
    ("asyncio_stream.py", 16, []),
    ("serve_asyncio.py", 32, ["served 32 requests, 0 failed, 0 in flight"]),
    ("futures_pool.py", 20, ["20 futures resolved; runs per core: [7, 7, 6], 20 in all"]),
]


def run_example(program: str, *args: str, cwd: Path) -> str:
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / program), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"{program} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def check_frames(stdout: str, frames: int) -> None:
    """The frames come in order, each with the class and probability the reference computes."""
    found = [(int(i), int(c), float(p)) for i, c, p in FRAME_LINE.findall(stdout)]
    assert [i for i, _, _ in found] == list(range(frames)), stdout
    probs = demo.reference(demo.sample_images(frames))[1]
    for i, cls, p in found:
        assert cls == int(np.argmax(probs[i])), f"frame {i}"
        assert p == pytest.approx(float(probs[i, cls]), abs=2e-6), f"frame {i}"


def test_every_example_is_covered():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted([c[0] for c in CASES] + ["detect_int8.py"])


def test_the_int8_detector_decodes_the_same_boxes_from_codes_as_from_floats(tmp_path):
    stdout = run_example("detect_int8.py", "2", cwd=tmp_path)
    frames = re.findall(
        r"^frame (\d+): (\d+) boxes, the same from the int8 codes as from the float32 outputs$", stdout, re.M
    )
    assert [int(i) for i, _ in frames] == [0, 1], stdout
    assert all(int(n) > 0 for _, n in frames), stdout
    assert re.search(
        r"^decode per frame: float32 outputs [0-9.]+ ms, int8 codes [0-9.]+ ms$", stdout, re.M
    ), stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("program", "frames", "lines"), CASES, ids=[c[0] for c in CASES])
def test_example_on_its_own_sample_model(program, frames, lines, tmp_path):
    stdout = run_example(program, cwd=tmp_path)
    check_frames(stdout, frames)
    for line in lines:
        assert line in stdout.splitlines()
    assert list(tmp_path.iterdir()) == []  # the sample model went into a temporary directory


def test_example_takes_a_model_path(tmp_path):
    model = demo.make_sample_model(tmp_path / "given.rknn", latency_us=200)
    check_frames(run_example("classify.py", str(model), cwd=tmp_path), 4)


def test_example_fails_on_a_missing_model(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / "classify.py"), str(tmp_path / "missing.rknn")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode != 0
    assert "Failed to open model file" in proc.stderr


def test_the_service_closes_on_ctrl_c_without_a_traceback(tmp_path):
    """Ctrl-C while a client's requests are in flight ends the service with status 130 and one line."""
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "serve_asyncio.py"), "--serve"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # A watchdog, so that a program that never prints or never ends fails the test instead of hanging it.
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        ready = next(line for line in proc.stdout if line.startswith("serving on "))
        port = int(re.match(r"serving on 127\.0\.0\.1:(\d+);", ready).group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
            connection.sendall(b"".join(b"%d\n" % (i % 32) for i in range(3000)))
            connection.shutdown(socket.SHUT_WR)
            # The first answer is back, so the service is busy with the others when Ctrl-C comes.
            assert FRAME_LINE.match(connection.makefile().readline().rstrip("\n"))
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
    finally:
        watchdog.cancel()
        proc.kill()
    assert proc.returncode == 130, err
    assert err == ""
    assert out.splitlines()[-1] == "interrupted: the session closed once its requests were delivered"
