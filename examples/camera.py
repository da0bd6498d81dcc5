"""A live camera at 30 frames/s whose consumer stalls: frames are dropped, never the camera's ticks.

Usage: python examples/camera.py [--mode timeout|latest|blocking|all] [--profile NAME] [--seconds S]

A camera cannot wait: a tick it misses is a frame lost for good. So the producer below hands each frame
over in one of two ways that never hold it up for longer than it can afford:

- ``timeout``: ``run_async(..., timeout=T)`` waits at most T seconds for room, then raises ``QueueFull``
  and the producer skips that frame;
- ``latest``: ``run_async(..., latest=True)`` never waits: while the engine is full the frame waits in the
  session's slot for live sources, a newer frame replaces it, and the replaced frame's callback is told
  (``err == FRAME_DROPPED``).

``blocking`` is plain ``run_async``, which waits for room for up to 10 s, for comparison. The consumer (the
callback) stalls on every 5th result, as a display or an uploader does. Without --profile the sample
classifier is used and each delivered frame's class is printed; with one (say yolov5s_relu) the session
runs that simulated network on three cores. Each mode ends with one line of figures.
"""

import argparse
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from vusk_tolvane_nimbat_async import FRAME_DROPPED, InferenceSession, QueueFull, sim
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

MODES = ("timeout", "latest", "blocking")


def run_camera(session, frames, mode, fps, seconds, stall_every, stall_s, timeout_s, show):
    period = 1.0 / fps
    ticks = max(1, round(seconds * fps))
    lock = threading.Lock()
    latencies = []  # capture to result, per delivered frame
    told_dropped = []
    results_seen = [0]
    settled = threading.Semaphore(0)  # one release per frame handed over, whatever became of it

    def consume(results, tick, err):
        captured = tick_times[tick]
        with lock:
            if err == FRAME_DROPPED:
                told_dropped.append(tick)
            elif err:
                print(f"frame {tick}: failed: {err}")
            else:
                latencies.append(time.perf_counter() - captured)
                results_seen[0] += 1
                if show:
                    probs = results[-1][0]
                    top = int(probs.argmax())
                    print(f"frame {tick}: class {top} p={probs[top]:.6f}")
            stall = not err and results_seen[0] % stall_every == 0
        settled.release()
        if stall:
            time.sleep(stall_s)  # the consumer stalls; the camera must not

    tick_times = [0.0] * ticks
    handed_over = skipped = lost = 0
    longest_block = 0.0
    start = time.perf_counter()
    tick = 0
    while tick < ticks:
        tick_times[tick] = now = time.perf_counter()
        frame = frames[tick % len(frames)]
        try:
            if mode == "timeout":
                session.run_async(None, frame, consume, tick, timeout=timeout_s)
            elif mode == "latest":
                session.run_async(None, frame, consume, tick, latest=True)
            else:
                session.run_async(None, frame, consume, tick)
            handed_over += 1
        except QueueFull:
            skipped += 1
        longest_block = max(longest_block, time.perf_counter() - now)
        # The next tick; the ones that passed while the producer was held up are lost.
        tick += 1
        due = start + tick * period
        behind = time.perf_counter() - due
        if behind > 0:
            missed = min(int(behind / period) + 1, ticks - tick)
            lost += missed
            tick += missed
        else:
            time.sleep(-behind)
    for _ in range(handed_over):
        if not settled.acquire(timeout=60):
            sys.exit(f"{mode}: a frame handed over was never settled")
    dropped = len(told_dropped)
    p50, p99 = (np.percentile(latencies, [50, 99]) * 1000) if latencies else (float("nan"),) * 2
    print(
        f"{mode}: {ticks} ticks, {lost} lost; producer blocked at most {longest_block * 1000:.1f} ms; "
        f"{handed_over} handed over, {skipped} skipped, {dropped} dropped and told, "
        f"{len(latencies)} delivered; latency p50 {p50:.1f} ms, p99 {p99:.1f} ms"
    )
    return lost, longest_block, skipped, dropped, len(latencies)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=(*MODES, "all"), default="all")
    parser.add_argument("--profile", choices=sim.PROFILES, help="a simulated network instead of the sample")
    parser.add_argument("--seconds", type=float, default=1.5, help="how long each mode's camera runs")
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--stall-every", type=int, default=5, help="the consumer stalls on every Nth result")
    parser.add_argument("--stall-ms", type=float, default=200.0, help="how long each stall lasts")
    parser.add_argument("--timeout-ms", type=float, default=10.0, help="the timeout mode's limit")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        if args.profile:
            model = sim.profile(args.profile).save(Path(tmp) / f"{args.profile}.rknn")
            options = {"schedule": "0,1,2", "layout": "nhwc"}
        else:
            model = make_sample_model(Path(tmp) / "classifier.rknn")
            options = {"schedule": "0,1,2"}
        modes = MODES[:2] if args.mode == "all" else (args.mode,)
        for mode in modes:
            with InferenceSession(model, provider_options=options) as session:
                shape = session.get_inputs()[0].shape
                dtype = numpy_dtype(session.get_inputs()[0].type)
                if args.profile:
                    rng = np.random.default_rng(0)
                    frames = [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(4)]
                else:
                    frames = [image[None] for image in sample_images(8, shape=shape[1:], dtype=dtype)]
                run_camera(
                    session,
                    frames,
                    mode,
                    args.fps,
                    args.seconds,
                    args.stall_every,
                    args.stall_ms / 1000,
                    args.timeout_ms / 1000,
                    show=not args.profile,
                )
                stats = session.get_stats()
            print(
                f"{mode}: stats refused {stats['refused']}, timed out {stats['timed_out']}, "
                f"replaced {stats['replaced']}, latency p50 {stats['latency']['p50'] * 1000:.1f} ms"
            )


if __name__ == "__main__":
    main()
