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


CAMERA_LINE = re.compile(
    r"^(\w+): (\d+) ticks, (\d+) lost; producer blocked at most ([0-9.]+) ms; (\d+) handed over, "
    r"(\d+) skipped, "
    r"(\d+) dropped and told, (\d+) delivered; latency p50 ([0-9.]+) ms, p99 ([0-9.]+) ms$",
    re.M,
)
CAMERA_STATS = re.compile(r"^(\w+): stats refused (\d+), timed out (\d+), replaced (\d+), latency p50", re.M)


def test_every_example_is_covered():
    covered = [c[0] for c in CASES] + ["camera.py", "detect_int8.py"]
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(covered)


def test_camera_accounts_for_every_tick_and_tells_each_dropped_frame(tmp_path):
    """Both forms of a live source: every tick is handed over, skipped or lost, every frame handed over is
    delivered or told it was dropped, and the figures agree with get_stats(). The frames delivered carry
    their own frame's result."""
    stdout = run_example("camera.py", "--seconds", "2", "--stall-ms", "400", cwd=tmp_path)
    summaries = {m[0]: [float(x) for x in m[1:8]] for m in CAMERA_LINE.findall(stdout)}
    stats = {m[0]: [int(x) for x in m[1:]] for m in CAMERA_STATS.findall(stdout)}
    assert sorted(summaries) == sorted(stats) == ["latest", "timeout"], stdout
    for mode, (ticks, lost, _, handed_over, skipped, dropped, delivered) in summaries.items():
        assert handed_over + skipped + lost == ticks, mode
        assert delivered + dropped == handed_over, mode
        refused, timed_out, replaced = stats[mode]
        assert refused + timed_out == skipped and replaced == dropped, mode
    assert summaries["latest"][4] == 0, "latest=True never skips a frame"
    # The consumer stalls for longer than the camera's period: frames must have been dropped or skipped.
    assert summaries["latest"][5] > 0 and summaries["timeout"][4] > 0, stdout
    found = [(int(i), int(c), float(p)) for i, c, p in FRAME_LINE.findall(stdout)]
    assert found
    probs = demo.reference(demo.sample_images(8))[1]
    for i, cls, p in found:
        assert cls == int(np.argmax(probs[i % 8])), f"frame {i}"
        assert p == pytest.approx(float(probs[i % 8, cls]), abs=2e-6), f"frame {i}"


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
