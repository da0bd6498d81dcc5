"""Decode a detector's int8 outputs as the vendor's examples do: threshold on the codes, dequantise only
the candidates. The same frames are decoded from the float32 outputs too; the boxes must agree.

Usage: python examples/detect_int8.py [FRAMES]

The detector is the simulator's yolov5s_relu profile (an int8 model with the real output sizes), written
to a temporary directory; its outputs repeat the frame's pixels, so the boxes mean nothing, but the work of
decoding them is a real detector's.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from vusk_tolvane_nimbat_async import InferenceSession, dequantize, sim

ANCHORS = ((10, 13, 16, 30, 33, 23), (30, 61, 62, 45, 59, 119), (116, 90, 156, 198, 373, 326))
STRIDES = (8, 16, 32)
OBJECTNESS = 0.95  # candidates: boxes at least this sure there is an object


def boxes_of(values, cells, anchors, stride):
    """Boxes [x0, y0, x1, y1], class and score of candidates: `values` (n, 85) at `cells` (anchor, y, x)."""
    anchor, y, x = cells
    wh_anchor = np.asarray(anchors, np.float32).reshape(3, 2)[anchor]
    centre = (values[:, 0:2] * 2 - 0.5 + np.stack([x, y], axis=1)) * stride
    size = (values[:, 2:4] * 2) ** 2 * wh_anchor
    classes = values[:, 5:].argmax(axis=1)
    scores = values[:, 4] * values[np.arange(len(values)), 5 + classes]
    return np.concatenate([centre - size / 2, centre + size / 2], axis=1), classes, scores


def decode_float(outputs, threshold):
    found = []
    for out, anchors, stride in zip(outputs, ANCHORS, STRIDES, strict=True):
        grid = out.reshape(3, 85, *out.shape[2:])  # anchor, channel, y, x
        cells = np.nonzero(grid[:, 4] >= threshold)
        found.append(boxes_of(grid[cells[0], :, cells[1], cells[2]], cells, anchors, stride))
    return found


def decode_codes(outputs, details, threshold_code):
    found = []
    for out, d, anchors, stride in zip(outputs, details, ANCHORS, STRIDES, strict=True):
        grid = out.reshape(3, 85, *out.shape[2:])
        cells = np.nonzero(grid[:, 4] >= threshold_code)  # compared as int8: no conversion
        picked = grid[cells[0], :, cells[1], cells[2]]  # the candidates' codes only
        found.append(
            boxes_of(dequantize(picked.reshape(-1), d).reshape(picked.shape), cells, anchors, stride)
        )
    return found


def main() -> None:
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rng = np.random.default_rng(0)
    images = [rng.integers(0, 256, size=(1, 640, 640, 3), dtype=np.uint8) for _ in range(frames)]
    with tempfile.TemporaryDirectory() as tmp:
        model = str(sim.profile("yolov5s_relu").save(Path(tmp) / "yolov5s_relu.rknn"))
        as_float = InferenceSession(model, provider_options={"layout": "nhwc"})
        as_codes = InferenceSession(model, provider_options={"layout": "nhwc", "output_type": "native"})
    details = as_codes.get_output_details()
    scale, zero_point = details[0]["quantization"]
    # The threshold as a code, and the value of that code: the two decodes then pick the same cells.
    threshold_code = np.int8(np.clip(round(OBJECTNESS / scale) + zero_point, -128, 127))
    threshold = dequantize(np.array([threshold_code]), details[0])[0]
    print(f"objectness threshold {threshold:.6f}, code {int(threshold_code)}", end=" ")
    print(f"(scale {scale:.9g}, zero point {zero_point})")

    float_s = codes_s = 0.0
    total = 0
    for i, image in enumerate(images):
        floats = as_float.run(None, image)
        codes = as_codes.run(None, image)
        start = time.perf_counter()
        from_floats = decode_float(floats, threshold)
        float_s += time.perf_counter() - start
        start = time.perf_counter()
        from_codes = decode_codes(codes, details, threshold_code)
        codes_s += time.perf_counter() - start
        for (fb, fc, fs), (cb, cc, cs) in zip(from_floats, from_codes, strict=True):
            if not (np.array_equal(fb, cb) and np.array_equal(fc, cc) and np.array_equal(fs, cs)):
                sys.exit(f"frame {i}: the boxes from the codes differ from those of the float outputs")
        count = sum(len(scores) for _, _, scores in from_codes)
        total += count
        print(f"frame {i}: {count} boxes, the same from the int8 codes as from the float32 outputs")
    print(f"{total} boxes in {frames} frames")
    per_frame = f"float32 outputs {float_s / frames * 1e3:.2f} ms, int8 codes {codes_s / frames * 1e3:.2f} ms"
    print(f"decode per frame: {per_frame}")


if __name__ == "__main__":
    main()
