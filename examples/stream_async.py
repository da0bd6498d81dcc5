"""A stream of frames through ``session.run_async``: every NPU core busy, callbacks in frame order.

Usage: python examples/stream_async.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory.
"""

import sys
import tempfile
import threading
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

FRAMES = 24


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        # One worker per core, tasks dealt round-robin; callbacks still arrive in submission order.
        session = InferenceSession(model, provider_options={"schedule": "0,1,2"})
        image_input = session.get_inputs()[0]
        frames = sample_images(FRAMES, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        delivered = []
        all_done = threading.Event()

        def on_result(results, frame_index, err):
            # Runs on the engine's callback thread, one completion at a time.
            if err:
                print(f"frame {frame_index}: failed: {err}")
            else:
                probs = results[-1][0]
                top = int(probs.argmax())
                print(f"frame {frame_index}: class {top} p={probs[top]:.6f}")
            delivered.append(frame_index)
            if len(delivered) == FRAMES:
                all_done.set()

        for i, frame in enumerate(frames):
            # Returns as soon as the engine has queued the request; waits only when the queue is full.
            session.run_async(None, frame[None], on_result, i)

        if not all_done.wait(timeout=60):
            sys.exit(f"only {len(delivered)} of {FRAMES} callbacks arrived")
        in_order = delivered == sorted(delivered)
        print(f"{FRAMES} callbacks, {'in' if in_order else 'NOT in'} submission order")


if __name__ == "__main__":
    main()
