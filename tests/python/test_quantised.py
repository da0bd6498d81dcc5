"""Quantised models: values in, the details lists with scale and zero point, and results as the runtime
quantises them."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest
from helpers import ModelFiles, codes_of, npu_values, open_session, real_of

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
