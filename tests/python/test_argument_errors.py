"""The mistakes a newcomer makes first get a one-line error that names what was given and says what to do,
and no error shows an array's contents, however large the argument."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import open_session, output, tensor

from vusk_tolvane_nimbat_async import InferenceSession

# A camera frame as an image library gives it: height, width, channels, without the batch axis. Its values
# differ, so that a message printing them would show them.
FRAME = (np.arange(64 * 64 * 3) % 251).astype(np.uint8).reshape(64, 64, 3)


@pytest.fixture
def detector(models):
    """A detector's input as the model stores it, NHWC uint8, opened with the NHWC layout."""
    path = models.write([tensor("images", "uint8", (1, 64, 64, 3), fmt="nhwc")], [output("scores")])
    with open_session(path, layout="nhwc") as session:
        yield session


FEED_MISTAKES = [
    (
        lambda: FRAME,
        "Input rank mismatch: expected 4, got 3 (shape (64, 64, 3)); add the batch axis: frame[None]",
    ),
    (
        lambda: FRAME[None].astype(np.float64),
        "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
    ),
    (lambda: {"image": FRAME[None]}, "unknown input 'image'; the model's inputs are ['images']"),
    (lambda: {"images": FRAME[0]}, "Input rank mismatch: expected 4, got 2 (shape (64, 3))"),
]


@pytest.mark.parametrize(("make_feed", "message"), FEED_MISTAKES, ids=["frame", "float64", "key", "rank"])
def test_a_wrong_feed_names_the_fix(detector, make_feed, message):
    with pytest.raises(RuntimeError) as raised:
        detector.run(None, make_feed())
    assert str(raised.value) == message
    # The fix the message gives works.
    fixed = {"frame": FRAME[None], "float64": FRAME[None].astype(np.float32), "key": {"images": FRAME[None]}}
    for feed in fixed.values():
        assert detector.run(None, feed)[0].shape == (1, 64, 64, 3)


RUN = "; call it as run(output_names, input_feed, run_options=None)"
CALL_MISTAKES = [
    (lambda s: s.run(None, inputs=[FRAME]), "run() got an unexpected keyword argument 'inputs'" + RUN),
    (lambda s: s.run(None, FRAME, None, FRAME), "run() takes at most 3 arguments (4 given)" + RUN),
    (
        lambda s: s.run_pipeline(FRAME, "3"),
        "run_pipeline() got arguments of the wrong type (numpy.ndarray of shape (64, 64, 3) and dtype uint8, "
        "'3'); call it as run_pipeline(input_feed, depth=3, reset=False)",
    ),
    (
        lambda s: s.run_async(None, FRAME),
        "run_async() missing required argument 'callback'; call it as "
        "run_async(output_names, input_feed, callback, user_data=None, run_options=None, *, block=True, "
        "timeout=10.0, latest=False)",
    ),
    (
        lambda s: s.submit(None, feed=FRAME),
        "submit() got an unexpected keyword argument 'feed'; call it as "
        "submit(output_names, input_feed, run_options=None, *, block=True, timeout=None, latest=False)",
    ),
    (
        lambda s: InferenceSession(FRAME.tobytes() * 4, None, None, None, [FRAME]),
        "InferenceSession() takes at most 4 arguments (5 given); call it as InferenceSession(path_or_bytes, "
        "sess_options=None, providers=None, provider_options=None, **kwargs)",
    ),
    (
        lambda s: s.run_pipeline([FRAME] * 3, depth=[1] * 1000),
        "run_pipeline() got arguments of the wrong type (list of length 3, depth=list of length 1000); "
        "call it as run_pipeline(input_feed, depth=3, reset=False)",
    ),
]


@pytest.mark.parametrize(
    ("call", "message"),
    CALL_MISTAKES,
    ids=["keyword", "too-many", "wrong-type", "missing", "submit-keyword", "constructor", "long-list"],
)
def test_a_wrong_call_is_one_line_without_the_arguments_contents(detector, call, message):
    with pytest.raises(TypeError) as raised:
        call(detector)
    assert str(raised.value) == message


def test_calls_that_need_a_conversion_still_run(detector):
    # NumPy integers and booleans convert to the int and bool parameters, as before the refusals were added.
    frame = FRAME[None]
    assert detector.run_pipeline(frame, np.int64(1), np.bool_(False)) is None
    assert len(detector.run_pipeline(frame, depth=np.int64(1))) == 1
    assert len(detector.drain_pipeline()) == 1
