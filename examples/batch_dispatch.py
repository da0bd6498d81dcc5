"""One ``session.run`` call for a whole batch, split into single-sample requests across the cores.

Usage: python examples/batch_dispatch.py [MODEL]

The model's input must have a batch dimension of 1. Without MODEL the sample classifier (for the
simulated runtime) is written to a temporary directory.
"""

import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

BATCH = 8


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        session = InferenceSession(model, provider_options={"schedule": "0,1,2"})
        image_input = session.get_inputs()[0]
        images = sample_images(BATCH, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        # Each of the BATCH samples becomes its own request; the outputs are stacked back in order.
        outputs = session.run(None, {image_input.name: images}, {"vusk_vandor_dispatch_batch": True})
        for name, out in zip(session.output_names, outputs, strict=True):
            print(f"{name}: shape {out.shape}")
        probs = outputs[-1]
        for i, row in enumerate(probs):
            top = int(row.argmax())
            print(f"frame {i}: class {top} p={row[top]:.6f}")


if __name__ == "__main__":
    main()
