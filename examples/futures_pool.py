"""A thread-pool program ported to ``session.submit``: one future per frame, collected as they complete.

Usage: python examples/futures_pool.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory. Where a
pool would run ``pool.submit(session.run, None, frame)``, ``session.submit(None, frame)`` returns the same
kind of future without a thread per request: the session's workers run the requests on every NPU core.
"""

import concurrent.futures
import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

FRAMES = 20


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        with InferenceSession(model, provider_options={"schedule": "0,1,2"}) as session:
            image_input = session.get_inputs()[0]
            frames = sample_images(FRAMES, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))
            futures = {session.submit(["probs"], frame[None]): i for i, frame in enumerate(frames)}

            lines = {}
            for future in concurrent.futures.as_completed(futures, timeout=60):
                (probs,) = future.result()  # raises RuntimeError("Inference failed") for a failed run
                top = int(probs[0].argmax())
                lines[futures[future]] = f"frame {futures[future]}: class {top} p={probs[0][top]:.6f}"
            print("\n".join(lines[i] for i in range(FRAMES)))

            stats = session.get_stats()
            runs = [worker["runs"] for worker in stats["workers"]]
            print(f"{stats['completed']} futures resolved; runs per core: {runs}, {sum(runs)} in all")


if __name__ == "__main__":
    main()
