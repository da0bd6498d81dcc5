"""Many concurrent ``await``s on one session with the asyncio helper.

Usage: python examples/asyncio_stream.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory.
"""

import asyncio
import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession, aio
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

FRAMES = 16


async def classify(session, frame_index, frame):
    # Suspends this coroutine only; the event loop keeps running other tasks meanwhile.
    *_, probs = await aio.run_async(session, None, frame[None])
    top = int(probs[0].argmax())
    return f"frame {frame_index}: class {top} p={probs[0][top]:.6f}"


async def run(model):
    session = InferenceSession(model, provider_options={"schedule": "0,1,2"})
    image_input = session.get_inputs()[0]
    frames = sample_images(FRAMES, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))
    lines = await asyncio.gather(*(classify(session, i, f) for i, f in enumerate(frames)))
    print("\n".join(lines))


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        asyncio.run(run(model))


if __name__ == "__main__":
    main()
