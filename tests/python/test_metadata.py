"""Session construction and what it reports about the model: names, shapes under each layout, types."""

from __future__ import annotations

import os
import pathlib
import shutil
import warnings

import numpy as np
import pytest
from helpers import contexts_made, open_session, output, tensor

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim
from vusk_tolvane_nimbat_async.feeds import TYPE_NAMES, numpy_dtype

TYPES = list(TYPE_NAMES)
TYPE_TEXTS = ["tensor(float)"] + [f"tensor({name})" for name in TYPES[1:]]


def describe(args):
    return [(arg.name, arg.shape, arg.type) for arg in args]


def test_names_and_fallback_names(models):
    path = models.write(
        [tensor("images", dims=(1, 3)), tensor("", dims=(2,)), tensor("scale", dims=(1,))],
        [output("", from_input=1), output("scores", from_input=0)],
    )
    session = open_session(path)
    assert session.input_names == ["images", "input_1", "scale"]
    assert session.output_names == ["output_0", "scores"]
    assert describe(session.get_inputs()) == [
        ("images", [1, 3], "tensor(float)"),
        ("input_1", [2], "tensor(float)"),
        ("scale", [1], "tensor(float)"),
    ]
    assert describe(session.get_outputs()) == [
        ("output_0", [2], "tensor(float)"),
        ("scores", [1, 3], "tensor(float)"),
    ]


@pytest.mark.parametrize(
    ("layout", "image_shape"),
    [
        ("nchw_software", [1, 3, 4, 5]),
        ("original_software", [1, 3, 4, 5]),
        ("nchw", [1, 3, 4, 5]),
        ("Original", [1, 3, 4, 5]),
        ("nhwc", [1, 4, 5, 3]),
        ("any", [1, 4, 5, 3]),
    ],
)
def test_four_dimensional_inputs_are_reported_per_layout(models, layout, image_shape):
    path = models.write(
        [tensor("images", dims=(1, 4, 5, 3)), tensor("table", dims=(4, 5))],
        [output("features", from_input=0)],
    )
    session = open_session(path, layout=layout)
    assert [arg.shape for arg in session.get_inputs()] == [image_shape, [4, 5]]
    assert session.get_outputs()[0].shape == [1, 4, 5, 3]  # outputs are never reordered


@pytest.mark.parametrize(("type_name", "text"), list(zip(TYPES, TYPE_TEXTS, strict=True)))
def test_type_strings(models, type_name, text):
    path = models.write([tensor("x", type_name, (1, 2))], [output("y", type=type_name)])
    session = open_session(path)
    assert session.get_inputs()[0].type == text
    assert session.get_outputs()[0].type == text
    assert numpy_dtype(text) == np.dtype(type_name)  # what random feeds and the examples rely on


def test_lists_are_fresh_copies(identity_model):
    session = open_session(identity_model)
    first, second = session.get_inputs(), session.get_inputs()
    assert first is not second and first[0] is not second[0]
    assert describe(first) == describe(second)
    first[0].shape.append(99)
    first.clear()
    session.input_names.append("extra")
    assert describe(session.get_inputs()) == [("x", [1, 4], "tensor(float)")]
    assert session.input_names == ["x"]


@pytest.mark.parametrize(
    "make_path",
    [str, pathlib.Path, lambda p: pathlib.PurePosixPath(str(p))],
    ids=["str", "pathlib", "pure-path"],
)
def test_model_path_forms(identity_model, make_path):
    assert open_session(make_path(identity_model)).output_names == ["y"]


def test_model_path_errors(identity_model, tmp_path):
    with pytest.raises(TypeError):
        nimbat.InferenceSession(None)
    with pytest.raises(TypeError):
        nimbat.InferenceSession(5)
    with pytest.raises(RuntimeError, match="^Unknown provider_options key: bogus"):
        nimbat.InferenceSession(b"{}", provider_options={"bogus": 1})
    missing = tmp_path / "missing.rknn"
    with pytest.raises(RuntimeError) as raised:
        nimbat.InferenceSession(missing)
    assert str(raised.value) == f"Failed to open model file: {missing}"


MODEL_BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "numpy": lambda b: np.frombuffer(b, np.uint8),
}


@pytest.mark.parametrize("make_buffer", MODEL_BUFFERS.values(), ids=MODEL_BUFFERS.keys())
def test_a_model_held_in_memory_loads_as_its_file_does(identity_model, sim_runtime, make_buffer):
    session = nimbat.InferenceSession(
        make_buffer(identity_model.read_bytes()), provider_options={"schedule": "0,1"}
    )
    assert describe(session.get_inputs()) == [("x", [1, 4], "tensor(float)")]
    out = session.run(None, np.arange(4, dtype=np.float32).reshape(1, 4))
    assert out[0].tolist() == [[0.0, 1.0, 2.0, 3.0]]
    assert len(contexts_made(sim_runtime)) == 2
    assert repr(session).startswith(f"InferenceSession(<model of {identity_model.stat().st_size} bytes>, ")


def test_a_model_from_a_non_contiguous_buffer_is_read_in_order(identity_model):
    data = identity_model.read_bytes()
    doubled = np.repeat(np.frombuffer(data, np.uint8), 2)[::2]  # every byte once, at a stride of two
    assert not doubled.flags.c_contiguous
    assert nimbat.InferenceSession(doubled).output_names == ["y"]


@pytest.mark.parametrize(
    ("content", "message"),
    [(b"", "^rknn_init failed with error code: -"), (b"{not json", "^rknn_init failed with error code: -")],
    ids=["empty", "not-json"],
)
def test_model_bytes_get_the_checks_of_a_file(tmp_path, capfd, content, message):
    with pytest.raises(RuntimeError, match=message) as from_bytes:
        nimbat.InferenceSession(content)
    (tmp_path / "bad.rknn").write_bytes(content)
    with pytest.raises(RuntimeError) as from_file:
        nimbat.InferenceSession(tmp_path / "bad.rknn")
    assert str(from_bytes.value) == str(from_file.value)


def test_bytes_are_the_model_itself_not_a_path(identity_model):
    # The bytes of a path name no model: they are handed to the runtime, which cannot parse them.
    with pytest.raises(RuntimeError, match="^rknn_init failed with error code: -"):
        nimbat.InferenceSession(str(identity_model).encode())


def test_node_args_compare_and_hash_by_name_type_and_shape(models):
    path = models.write([tensor("a", dims=(1, 4)), tensor("b", dims=(1, 4)), tensor("c", "uint8", (1, 4))])
    first, second = open_session(path).get_inputs(), open_session(path).get_inputs()
    assert first == second and first[0] is not second[0]
    assert {hash(n) for n in first} == {hash(n) for n in second}
    assert len(set(first + second)) == 3
    assert first[0] != first[1]  # another name
    assert first[2] != open_session(models.write([tensor("c", "float32", (1, 4))])).get_inputs()[0]  # type
    assert first[0] != open_session(models.write([tensor("a", dims=(1, 5))])).get_inputs()[0]  # shape
    assert first[0] != ("a", [1, 4], "tensor(float)")
    assert first[0].__eq__("a") is NotImplemented


class FsPath:
    """A path-like object whose __fspath__ gives `value` (a str or bytes)."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


@pytest.mark.parametrize(
    "make_path",
    [str, pathlib.Path, FsPath, lambda t: FsPath(t.encode())],
    ids=["str", "pathlib", "fspath", "bytes"],
)
def test_a_model_path_with_a_nul_is_refused_like_open_refuses_it(identity_model, sim_runtime, make_path):
    # The part before the NUL names a model that loads: the path must not be cut short there.
    path = make_path(str(identity_model) + "\0other")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(path)  # noqa: SIM115 - the behaviour to match
    with pytest.raises(ValueError, match="^embedded null byte$"):
        nimbat.InferenceSession(path)
    assert sim_runtime.events("init") == []


@pytest.mark.parametrize(
    "make_path", [str, pathlib.Path, lambda p: FsPath(str(p))], ids=["str", "pathlib", "fspath"]
)
def test_a_model_file_name_that_is_not_utf8_opens_as_open_opens_it(identity_model, make_path):
    # os.fsdecode gives the bytes that UTF-8 cannot decode as surrogate escapes; open() encodes them back.
    name = identity_model.parent / os.fsdecode(b"m\xff.rknn")
    shutil.copy(identity_model, name)
    session = nimbat.InferenceSession(make_path(name))
    assert session.run(None, np.ones((1, 4), np.float32))[0].tolist() == [[1.0] * 4]
    assert repr(session).startswith(f"InferenceSession({str(name)!r}, ")
    missing = identity_model.parent / os.fsdecode(b"missing\xff.rknn")
    with pytest.raises(RuntimeError) as raised:
        nimbat.InferenceSession(make_path(missing))
    # The name's stray byte shows as an escape: the message stays readable wherever it is printed.
    assert str(raised.value) == f"Failed to open model file: {identity_model.parent}/missing\\xff.rknn"


def test_an_outdated_runtime_warns(models):
    path = models.write(api_version="2.3.1 (old)")
    message = "RKNN API version 2.3.1 (old) is likely outdated; behavior may be unstable."
    with pytest.warns(UserWarning) as recorded:
        session = nimbat.InferenceSession(str(path))
    assert [str(w.message) for w in recorded] == [message]
    assert recorded[0].category is UserWarning
    assert session.output_names == ["y"]


def test_a_warning_turned_into_an_error_fails_construction_and_releases_the_engine(models, sim_runtime):
    path = models.write(api_version="1.6.0")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^RKNN API version 1.6.0 is likely outdated"):
            nimbat.InferenceSession(str(path))
    made = [event["ctx"] for event in sim_runtime.events("init")]
    assert made and [event["ctx"] for event in sim_runtime.events("destroy")] == made


def test_deleting_a_session_shuts_the_engine_down(identity_model, sim_runtime):
    session = open_session(identity_model, threads_per_core=3)
    assert contexts_made(sim_runtime) == ["init", "dup", "dup"]
    made = {event["ctx"] for event in sim_runtime.events("init") + sim_runtime.events("dup")}
    destroyed = lambda: {event["ctx"] for event in sim_runtime.events("destroy")}  # noqa: E731
    assert not made & destroyed()
    del session
    assert made <= destroyed()


def test_a_model_the_runtime_refuses(tmp_path):
    path = tmp_path / "broken.rknn"
    path.write_text("{not json")
    with pytest.raises(RuntimeError, match="^rknn_init failed with error code: -"):
        nimbat.InferenceSession(str(path))


GOOD_MODEL = (
    '{"format": "rknn-sim", "version": 1, "inputs": [{"name": "x", "type": "float32", "dims": [1, 4]}], '
    '"outputs": [{"name": "y", "from": 0, "ops": []}]}'
)
MALFORMED_MODELS = {
    "negative-dim": GOOD_MODEL.replace("[1, 4]", "[1, -4]"),
    "float-dim": GOOD_MODEL.replace("[1, 4]", "[1, 4.5]"),
    "deep-nesting": GOOD_MODEL.replace('"ops": []', '"ops": ' + "[" * 100 + "]" * 100),
    "trailing-garbage": GOOD_MODEL + " trailing",
    "not-json": "{not json",
}


@pytest.mark.parametrize("text", MALFORMED_MODELS.values(), ids=MALFORMED_MODELS.keys())
def test_a_malformed_model_fails_with_the_runtimes_code(tmp_path, sim_runtime, capfd, text):
    path = tmp_path / "broken.rknn"
    path.write_text(text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        nimbat.InferenceSession(str(path))
    assert str(raised.value) == "rknn_init failed with error code: -6"
    # The runtime says why on standard error, once.
    (line,) = capfd.readouterr().err.splitlines()
    assert line.startswith("rknn_init: ") and len(line) > len("rknn_init: ")
    path.write_text(GOOD_MODEL)  # the same file, repaired, loads, and quietly
    assert nimbat.InferenceSession(str(path)).output_names == ["y"]
    assert capfd.readouterr().err == ""


def test_a_start_up_failure_of_the_engine_reaches_python(models):
    path = models.write(faults=[sim.Fault("rknn_set_core_mask", -10)])
    with pytest.raises(RuntimeError) as raised:
        nimbat.InferenceSession(str(path))
    assert str(raised.value) == "rknn_set_core_mask failed for thread 0 with error code: -10"
