"""A capture loop with ``session.run_pipeline``: several frames in flight, no callbacks.

Usage: python examples/pipeline_loop.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory.
"""

import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

FRAMES = 12
DEPTH = 3


def report(frame_index, outputs):
    probs = outputs[-1][0]
    top = int(probs.argmax())
    print(f"frame {frame_index}: class {top} p={probs[top]:.6f}")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        session = InferenceSession(model, provider_options={"schedule": "0,1,2"})
        image_input = session.get_inputs()[0]
        frames = sample_images(FRAMES, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        for i, frame in enumerate(frames):
            # Submits this frame; once DEPTH frames are in flight, returns the oldest one's result.
            outputs = session.run_pipeline(frame[None], DEPTH)
            if outputs is not None:
                report(i - DEPTH, outputs)

        # The last DEPTH results come out only when more frames go in; repeat the last frame and
        # ignore what those extra requests return.
        for k in range(DEPTH):
            report(FRAMES - DEPTH + k, session.run_pipeline(frames[-1][None], DEPTH))

        # reset=True drops whatever is in flight and starts again with this frame.
        assert session.run_pipeline(frames[0][None], DEPTH, reset=True) is None
        print("pipeline reset")


if __name__ == "__main__":
    main()
