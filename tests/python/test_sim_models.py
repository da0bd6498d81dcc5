"""The model writer's host time, row pitch and fill fields, and the profiles of real models."""

from __future__ import annotations

import math
import pathlib
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import pytest
from helpers import SimRuntime, codes_of, npu_values, real_of, tensor

from vusk_tolvane_nimbat_async import InferenceSession, sim


@dataclass(frozen=True)
class ProfileCase:
    name: str
    input_dims: tuple[int, ...]  # NHWC
    output_dims: tuple[tuple[int, ...], ...]
    run_ms: float
    inputs_set_ms: float
    outputs_get_ms: float


PROFILE_CASES = (
    ProfileCase("mobilenet_v2", (1, 224, 224, 3), ((1, 1000),), 2.65, 1.80, 0.03),
    ProfileCase(
        "yolov5s_relu",
        (1, 640, 640, 3),
        ((1, 255, 80, 80), (1, 255, 40, 40), (1, 255, 20, 20)),
        17.49,
        14.85,
        1.23,
    ),
    # 12 ns per input byte; yolov5s_relu's 1.23 ms per 2,142,000 output elements.
    ProfileCase("yolov8n", (1, 640, 640, 3), ((1, 84, 8400),), 13.6, 14.7456, 0.405176),
)


def host_ms(model: sim.Model, case: ProfileCase) -> tuple[float, float]:
    """What the model's rates give rknn_inputs_set (uint8 input) and rknn_outputs_get (every output)."""
    in_bytes = math.prod(case.input_dims)
    out_elements = sum(math.prod(d) for d in case.output_dims)
    return (
        model.inputs_set_ns_per_byte * in_bytes / 1e6,
        model.outputs_get_ns_per_element * out_elements / 1e6,
    )


@pytest.mark.parametrize("case", PROFILE_CASES, ids=lambda c: c.name)
def test_a_profile_has_the_real_models_sizes_and_times(case: ProfileCase) -> None:
    assert case.name in sim.PROFILES
    model = sim.profile(case.name)
    assert [(i.type, list(i.dims), i.fmt) for i in model.inputs] == [("int8", list(case.input_dims), "nhwc")]
    assert model.inputs[0].quant is not None and all(o.quant is not None for o in model.outputs)
    assert model.cores == 3
    assert model.latency_us == pytest.approx(case.run_ms * 1000)
    assert host_ms(model, case) == pytest.approx((case.inputs_set_ms, case.outputs_get_ms), abs=1e-6)
    assert sim.profile(case.name) is not model, "each call gives a model of its own"


@pytest.mark.parametrize("case", PROFILE_CASES, ids=lambda c: c.name)
def test_a_profile_runs_its_times_and_repeats_its_quantised_input(
    case: ProfileCase, tmp_path: pathlib.Path, sim_runtime: SimRuntime
) -> None:
    path = sim.profile(case.name).save(tmp_path / f"{case.name}.rknn")
    session = InferenceSession(str(path), provider_options={"layout": "nhwc"})
    assert [o.shape for o in session.get_outputs()] == [list(d) for d in case.output_dims]
    frame = np.random.default_rng(7).integers(0, 256, size=case.input_dims, dtype=np.uint8)
    before = sim.totals()
    start = time.perf_counter()
    outputs = session.run(None, frame)
    took_ms = (time.perf_counter() - start) * 1000
    charged = sim.totals().host_time_ns - before.host_time_ns
    assert charged / 1e6 == pytest.approx(case.inputs_set_ms + case.outputs_get_ms, abs=1e-5)
    assert took_ms >= case.inputs_set_ms + case.run_ms + case.outputs_get_ms
    model = sim.profile(case.name)
    taken = npu_values(frame, model.inputs[0])
    for got, dims, out in zip(outputs, case.output_dims, model.outputs, strict=True):
        assert out.quant is not None
        expected = real_of(codes_of(np.resize(taken, dims), *out.quant), *out.quant)
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("options", [{}, {"io_mem": "1"}], ids=["normal", "io_mem"])
def test_a_quantised_profile_takes_uint8_frames_on_both_paths(
    options: dict[str, str], tmp_path: pathlib.Path, sim_runtime: SimRuntime
) -> None:
    model = sim.profile("mobilenet_v2")
    path = model.save(tmp_path / "m.rknn")
    session = InferenceSession(str(path), provider_options={"layout": "nhwc", **options})
    frame = np.random.default_rng(3).integers(0, 256, size=(1, 224, 224, 3), dtype=np.uint8)
    (got,) = session.run(None, frame)
    (out,) = model.outputs
    assert out.quant is not None
    expected = real_of(
        codes_of(np.resize(npu_values(frame, model.inputs[0]), (1, 1000)), *out.quant), *out.quant
    )
    np.testing.assert_array_equal(got, expected)


def test_an_unknown_profile_is_refused_with_the_known_ones() -> None:
    with pytest.raises(ValueError, match="unknown profile 'resnet'; use one of mobilenet_v2, yolov5s_relu"):
        sim.profile("resnet")


def test_the_writer_writes_host_time_row_pitch_and_fill(
    tmp_path: pathlib.Path, sim_runtime: SimRuntime
) -> None:
    model = sim.Model(
        inputs=[sim.Input("x", "uint8", [1, 2, 3, 4], w_stride=5)],
        outputs=[sim.Output("y", ops=[sim.fill([2, 7])])],
        inputs_set_ns_per_byte=1.5,
        outputs_get_ns_per_element=2,
    )
    entry = model.to_json()
    assert entry["inputs"][0]["w_stride"] == 5
    assert entry["outputs"][0]["ops"] == [{"op": "fill", "dims": [2, 7]}]
    assert (entry["inputs_set_ns_per_byte"], entry["outputs_get_ns_per_element"]) == (1.5, 2.0)
    assert "inputs_set_ns_per_byte" not in sim.Model(inputs=[tensor()], outputs=[sim.Output("y")]).to_json()

    session = InferenceSession(str(model.save(tmp_path / "m.rknn")), provider_options={"layout": "nhwc"})
    x = np.arange(24, dtype=np.uint8).reshape(1, 2, 3, 4)
    (y,) = session.run(None, x)
    np.testing.assert_array_equal(y, np.resize(x.astype(np.float32), (2, 7)))


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"inputs_set_ns_per_byte": -1}, "inputs_set_ns_per_byte must be from 0 to 1e"),
        ({"outputs_get_ns_per_element": float("nan")}, "outputs_get_ns_per_element must be from 0"),
        ({"outputs_get_ns_per_element": 2e6}, "outputs_get_ns_per_element must be from 0"),
        ({"input": sim.Input("x", "uint8", [1, 4], w_stride=4)}, "w_stride needs 4-D dims and no shapes"),
        (
            {"input": sim.Input("x", "uint8", shapes=[[1, 2, 3, 4]], w_stride=4)},
            "w_stride needs 4-D dims and no shapes",
        ),
        ({"input": sim.Input("x", "uint8", [1, 2, 3, 4], w_stride=2)}, "at least the width, 3"),
        ({"input": sim.Input("x", "uint8", [1, 2, 3, 4], fmt="nchw", w_stride=3)}, "at least the width, 4"),
        ({"fill": [2, -1]}, "fill dims must not be negative"),
        ({"input": sim.Input("x", "float32", [1, 4], quant=(0.5, 0))}, "quant needs type int8 or uint8"),
        ({"input": sim.Input("x", "int8", [1, 4], quant=(0.0, 0))}, "scale must be finite and above 0"),
        (
            {"input": sim.Input("x", "int8", [1, 4], quant=(0.5, 128))},
            "zero_point must be an integer from -128",
        ),
        ({"input": sim.Input("x", "uint8", [1, 4], quant=(0.5, -1))}, "zero_point must be an integer from 0"),
        ({"output": sim.Output("y", quant=(0.5, 0))}, "output 'y' quant needs type int8 or uint8"),
    ],
)
def test_the_writer_refuses_values_the_runtime_would(change: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        ops = [sim.fill(change.pop("fill"))] if "fill" in change else []
        out = change.pop("output", sim.Output("y", ops=ops))
        sim.Model(inputs=[change.pop("input", tensor())], outputs=[out], **change).to_json()
