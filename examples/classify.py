"""Classify a few images with the synchronous ``session.run``.

Usage: python examples/classify.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory.
"""

import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        session = InferenceSession(model)
        image_input = session.get_inputs()[0]
        print(f"input {image_input.name}: {image_input.shape} {image_input.type}")
        # Images in NCHW order, as the default layout expects; the module transposes them itself.
        images = sample_images(4, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        for i, image in enumerate(images):
            # One request at a time: the call returns once the NPU has produced the outputs.
            *_, probs = session.run(None, {image_input.name: image[None]})
            top = int(probs[0].argmax())
            print(f"frame {i}: class {top} p={probs[0][top]:.6f}")

        # Only the outputs named, in the order named.
        (logits,) = session.run([session.output_names[0]], {image_input.name: images[:1]})
        print(f"{session.output_names[0]} of frame 0 has shape {logits.shape}")


if __name__ == "__main__":
    main()
