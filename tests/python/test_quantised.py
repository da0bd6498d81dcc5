"""Quantised models: values in, the details lists with scale and zero point, and results as the runtime
quantises them."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest
from helpers import ModelFiles, codes_of, every_mode, npu_values, open_session, real_of

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

IMAGE = sim.Input(
    "images", "int8", [1, 2, 2, 3], fmt="nhwc", quant=(0.5, -10), mean=[10, 20, 30], std=[2, 4, 0.5]
)
CODES = sim.Input("codes", "uint8", [1, 3], quant=(0.25, 7))
PLAIN = sim.Input("plain", "float32", [1, 3])


def quantised_model(models: ModelFiles) -> Any:
    """Three inputs (a quantised image, a quantised uint8 vector, a float one) and one output of each."""
    return models.write(
        inputs=[IMAGE, CODES, PLAIN],
        outputs=[
            sim.Output("boxes", from_input=0, type="int8", quant=(0.5, -10)),
            sim.Output("scores", from_input=1, type="uint8", quant=(0.125, 3)),
            sim.Output("raw", from_input=2),
        ],
    )


def no_quantisation(shape: list[int], name: str, index: int, dtype: type) -> dict[str, Any]:
    return {
        "name": name,
        "index": index,
        "shape": shape,
        "dtype": dtype,
        "quantization": (0.0, 0),
        "scales": [],
        "zero_points": [],
    }


def comparable(details: dict[str, Any]) -> dict[str, Any]:
    parameters = details["quantization_parameters"]
    assert details["shape"].dtype == np.int32
    assert parameters["scales"].dtype == np.float32 and parameters["zero_points"].dtype == np.int32
    assert parameters["quantized_dimension"] == 0
    return {
        "name": details["name"],
        "index": details["index"],
        "shape": details["shape"].tolist(),
        "dtype": details["dtype"],
        "quantization": details["quantization"],
        "scales": parameters["scales"].tolist(),
        "zero_points": parameters["zero_points"].tolist(),
    }


def test_the_details_give_each_tensors_type_scale_and_zero_point(models: ModelFiles) -> None:
    session = open_session(quantised_model(models), layout="nhwc")
    inputs = session.get_input_details()
    assert [comparable(d) for d in inputs] == [
        {
            "name": "images",
            "index": 0,
            "shape": [1, 2, 2, 3],
            "dtype": np.int8,
            "quantization": (0.5, -10),
            "scales": [0.5],
            "zero_points": [-10],
        },
        {
            "name": "codes",
            "index": 1,
            "shape": [1, 3],
            "dtype": np.uint8,
            "quantization": (0.25, 7),
            "scales": [0.25],
            "zero_points": [7],
        },
        no_quantisation([1, 3], "plain", 2, np.float32),
    ]
    assert all(d["mean"] is None and d["std"] is None for d in inputs)
    assert [comparable(d) for d in session.get_output_details()] == [
        {
            "name": "boxes",
            "index": 0,
            "shape": [1, 2, 2, 3],
            "dtype": np.float32,
            "quantization": (0.5, -10),
            "scales": [0.5],
            "zero_points": [-10],
        },
        {
            "name": "scores",
            "index": 1,
            "shape": [1, 3],
            "dtype": np.float32,
            "quantization": (0.125, 3),
            "scales": [0.125],
            "zero_points": [3],
        },
        no_quantisation([1, 3], "raw", 2, np.float32),
    ]
    assert [o.type for o in session.get_outputs()] == ["tensor(float)"] * 3
    assert [i.type for i in session.get_inputs()] == ["tensor(int8)", "tensor(uint8)", "tensor(float)"]


def expected_outputs(image: np.ndarray, codes: np.ndarray, plain: np.ndarray) -> list[np.ndarray]:
    boxes = real_of(codes_of(npu_values(image, IMAGE), 0.5, -10), 0.5, -10)
    scores = real_of(codes_of(npu_values(codes, CODES), 0.125, 3, "uint8"), 0.125, 3)
    return [boxes, scores, plain.astype(np.float32)]


VALUE_DTYPES = ["uint8", "int8", "float32", "float16", "int16", "uint16", "int32", "uint32", "int64", "bool"]


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_arrays_of_every_dtype_are_values_on_the_normal_path(models: ModelFiles, dtype: str) -> None:
    session = open_session(quantised_model(models), layout="nhwc")
    rng = np.random.default_rng(5)
    high = 2 if dtype == "bool" else 100
    image = rng.integers(0, high, size=(1, 2, 2, 3)).astype(dtype)
    codes = rng.integers(0, high, size=(1, 3)).astype(dtype)
    plain = rng.standard_normal(size=(1, 3)).astype(np.float32)
    got = session.run(None, [image, codes, plain])
    for g, e in zip(got, expected_outputs(image, codes, plain), strict=True):
        np.testing.assert_array_equal(g, e)


PATHS = [{}, {"io_mem": "1"}]
PATH_IDS = ["normal", "io_mem"]


def image_model(models: ModelFiles) -> Any:
    """The quantised image input alone, its outputs quantised (one as the input is, one to uint8)."""
    return models.write(
        inputs=[IMAGE],
        outputs=[
            sim.Output("boxes", type="int8", quant=(0.5, -10)),
            sim.Output("scores", ops=[sim.scale(0.25)], type="uint8", quant=(0.125, 3)),
        ],
        cores=3,
    )


def frames(count: int) -> list[np.ndarray]:
    rng = np.random.default_rng(11)
    return [rng.integers(0, 256, size=(1, 2, 2, 3), dtype=np.uint8) for _ in range(count)]


@pytest.mark.parametrize("options", PATHS, ids=PATH_IDS)
def test_dequantized_codes_equal_the_float_outputs_in_every_mode(models: ModelFiles, options: dict) -> None:
    path = image_model(models)
    feeds = frames(4)
    as_float = every_mode(open_session(path, layout="nhwc", **options), feeds)
    native = open_session(path, layout="nhwc", output_type="native", **options)
    details = native.get_output_details()
    assert [d["dtype"] for d in details] == [np.int8, np.uint8]
    assert [o.type for o in native.get_outputs()] == ["tensor(int8)", "tensor(uint8)"]
    as_codes = every_mode(native, feeds)
    assert as_codes.keys() == as_float.keys()
    for mode, runs in as_codes.items():
        for codes, floats in zip(runs, as_float[mode], strict=True):
            for got, want, d in zip(codes, floats, details, strict=True):
                assert got.dtype == d["dtype"], mode
                dequantized = nimbat.dequantize(got, {**d, "shape": np.asarray(got.shape)})
                assert dequantized.dtype == np.float32
                np.testing.assert_array_equal(dequantized.view(np.int32), want.view(np.int32), err_msg=mode)


def test_dequantize_takes_candidates_and_refuses_what_does_not_match(models: ModelFiles) -> None:
    session = open_session(image_model(models), layout="nhwc", output_type="native")
    boxes, scores = session.run(None, frames(1)[0])
    boxes_details, scores_details = session.get_output_details()
    picked = boxes.reshape(-1)[[0, 5, 11]]
    np.testing.assert_array_equal(nimbat.dequantize(picked, boxes_details), real_of(picked, 0.5, -10))
    refusals = [
        (scores, boxes_details, "must be int8, not uint8"),
        (boxes.reshape(1, 12), boxes_details, r"must have its shape \[1, 2, 2, 3\], not \[1, 12\]"),
        (boxes.astype(np.float32), boxes_details, "must be int8, not float32"),
        (
            boxes,
            open_session(image_model(models), layout="nhwc").get_output_details()[0],
            "is not quantised codes",
        ),
    ]
    for codes, details, message in refusals:
        with pytest.raises(ValueError, match=message):
            nimbat.dequantize(codes, details)


@pytest.mark.parametrize("options", PATHS, ids=PATH_IDS)
def test_pass_through_hands_codes_over_as_they_are(models: ModelFiles, options: dict) -> None:
    session = open_session(image_model(models), layout="nhwc", pass_through=True, **options)
    codes = np.array([-128, -100, -50, -10, -1, 0, 1, 10, 50, 100, 126, 127], np.int8).reshape(1, 2, 2, 3)
    boxes, _ = session.run(None, codes)
    np.testing.assert_array_equal(boxes, real_of(codes, 0.5, -10))
    for wrong in (codes.astype(np.uint8), codes.astype(np.float32)):
        message = (
            f"input 'images' is {wrong.dtype}; with pass_through it must be int8, the model's quantised type"
        )
        with pytest.raises(RuntimeError, match=message):
            session.run(None, wrong)


def test_pass_through_leaves_inputs_that_are_not_quantised_values(models: ModelFiles) -> None:
    session = open_session(quantised_model(models), layout="nhwc", pass_through=True)
    image = np.zeros((1, 2, 2, 3), np.int8)
    codes = np.array([[0, 8, 255]], np.uint8)
    plain = np.array([[1, 2, 3]], np.int32)  # a value: converted, not taken as codes
    _, scores, raw = session.run(None, [image, codes, plain])
    np.testing.assert_array_equal(
        scores, real_of(codes_of(real_of(codes, 0.25, 7), 0.125, 3, "uint8"), 0.125, 3)
    )
    np.testing.assert_array_equal(raw, [[1.0, 2.0, 3.0]])


def test_pass_through_refuses_a_layout_that_would_mix_the_codes_axes(models: ModelFiles) -> None:
    with pytest.raises(
        RuntimeError, match="pass_through: input 'images' takes its codes in the model's own layout, NHWC"
    ):
        open_session(image_model(models), layout="nchw", pass_through=True)


def test_under_io_mem_values_into_code_memory_are_refused_with_what_to_do(models: ModelFiles) -> None:
    session = open_session(quantised_model(models), layout="nhwc", io_mem=True)
    feed = [np.zeros((1, 2, 2, 3), np.uint8), np.zeros((1, 3), np.uint8), np.zeros((1, 3), np.float32)]
    refusals = [
        (
            feed,
            "io_mem: input 'codes' is quantised uint8, and its memory takes codes, not values (got uint8); "
            "open the session without io_mem, where the runtime quantises, or with pass_through to give "
            "uint8 codes",
        ),
        (
            [np.zeros((1, 2, 2, 3), np.float32)] + feed[1:],
            "io_mem: input 'images' is a quantised image input bound as uint8; got float32: give uint8 "
            "frames, or open the session without io_mem to pass values of any dtype",
        ),
    ]
    for given, message in refusals:
        with pytest.raises(RuntimeError) as raised:
            session.run(None, given)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"output_type": "int8"}, "output_type must be float32 or native, not 'int8'"),
        ({"pass_through": "maybe"}, "pass_through must be a boolean"),
    ],
)
def test_the_options_refuse_values_they_do_not_know(models: ModelFiles, options: dict, message: str) -> None:
    with pytest.raises(RuntimeError, match=message):
        open_session(image_model(models), **options)


def test_the_options_read_back(models: ModelFiles) -> None:
    session = open_session(image_model(models), output_type="NATIVE", pass_through=1)
    (options,) = session.get_provider_options().values()
    assert (options["output_type"], options["pass_through"]) == ("native", "true")


# Under io_mem the image input's memory is uint8: what it holds exactly goes in, anything else is refused.
HELD_BY_UINT8 = {"uint8", "bool"}


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_under_io_mem_every_dtype_gives_the_normal_paths_results_or_a_clear_refusal(
    models: ModelFiles, dtype: str
) -> None:
    path = image_model(models)
    high = 2 if dtype == "bool" else 100
    image = np.random.default_rng(9).integers(0, high, size=(1, 2, 2, 3)).astype(dtype)
    normal = open_session(path, layout="nhwc").run(None, image)
    zero_copy = open_session(path, layout="nhwc", io_mem=True)
    if dtype in HELD_BY_UINT8:
        for got, want in zip(zero_copy.run(None, image), normal, strict=True):
            np.testing.assert_array_equal(got, want)
        return
    message = (
        f"io_mem: input 'images' is a quantised image input bound as uint8; got {dtype}: give uint8 "
        "frames, or open the session without io_mem to pass values of any dtype"
    )
    with pytest.raises(RuntimeError) as raised:
        zero_copy.run(None, image)
    assert str(raised.value) == message
