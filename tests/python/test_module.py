"""The _core module surface: attributes, the interpreter check, argument binding and docstrings."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from helpers import open_session, run_program

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import _core, quantisation

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"


def other_interpreter() -> str | None:
    """A CPython of another minor version than this one, newer first, found as the Makefile finds its own."""
    versions = ["3.10", "3.11", "3.12", "3.13"]
    others = versions[versions.index(VERSION) + 1 :] + versions[: versions.index(VERSION)][::-1]
    found = subprocess.run([str(SCRIPTS / "find-python"), *others], capture_output=True, text=True)
    return found.stdout.strip() or None


def test_module_attributes():
    assert _core.__doc__ == "Python bindings for vusk_tolvane_nimbat_async."
    assert _core.__version__ == "0.5.0"
    assert nimbat.__version__ == "0.5.0"
    assert nimbat.InferenceSession is _core.InferenceSession
    assert nimbat.NodeArg is _core.NodeArg
    assert nimbat.runtime_offers_io_mem is _core.runtime_offers_io_mem
    assert nimbat.DrainError is _core.DrainError
    assert nimbat.dequantize is quantisation.dequantize
    assert set(nimbat.__all__) == {
        "DrainError",
        "InferenceSession",
        "NodeArg",
        "__version__",
        "dequantize",
        "runtime_offers_io_mem",
        "QueueFull",
        "FrameDropped",
        "FRAME_DROPPED",
    }
    assert nimbat.QueueFull is _core.QueueFull and nimbat.FrameDropped is _core.FrameDropped


def test_import_into_another_interpreter_fails_with_version_message():
    other = other_interpreter()
    if other is None:
        pytest.skip(f"no CPython other than {VERSION} installed")
    script = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("_core", sys.argv[1])
        module_spec = importlib.util.spec_from_file_location("_core", sys.argv[1], loader=loader)
        try:
            importlib.util.module_from_spec(module_spec)
        except ImportError as error:
            print(error)
        else:
            print("imported")
        """
    )
    result = subprocess.run(
        [other, "-c", script, _core.__file__],
        capture_output=True,
        text=True,
        timeout=120,
    )
    version = subprocess.run(
        [other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    mismatch = (
        f"Python version mismatch: module was compiled for Python {VERSION}, "
        f"but the interpreter version is incompatible: {version}."
    )
    # pybind11's check, unless the loader finds a symbol missing first (an older CPython's, or a private
    # one that a newer CPython dropped): refused either way.
    assert result.stdout.strip() == mismatch or "undefined symbol" in result.stdout, result.stdout


def test_import_in_a_subinterpreter_is_refused_and_the_main_interpreter_goes_on(tmp_path):
    out, err = run_program("import_in_subinterpreter.py", str(tmp_path))
    assert out.splitlines() == [
        "sub-interpreter: ImportError: vusk_tolvane_nimbat_async._core cannot be imported in a "
        "sub-interpreter: sub-interpreters are not supported; import it in the main interpreter",
        "main: [3.0, 3.0, 3.0, 3.0]",
    ], err


# Protocols 0 and 1 and a bare __reduce__() once ended the process, so the ways are tried in a program.
PICKLE_WAYS = [
    *(f"pickle_{protocol}" for protocol in range(6)),
    "__reduce__",
    "__reduce_ex__",
    "copy",
    "deepcopy",
]
PICKLE_REFUSALS = {
    "session": "TypeError: cannot pickle 'InferenceSession' object",
    "node_arg": "TypeError: cannot pickle 'NodeArg' object",
    "uninitialised": "TypeError: cannot pickle 'InferenceSession' object",
}


def test_pickle_and_copy_refuse_sessions_and_node_args_every_way(tmp_path):
    out, err = run_program("pickle_and_copy.py", str(tmp_path))
    outcomes = json.loads(out)
    assert outcomes == {
        name: dict.fromkeys(PICKLE_WAYS, refusal) for name, refusal in PICKLE_REFUSALS.items()
    }


DOCSTRINGS = [
    (
        "__init__",
        "Create an inference session.\n\nORT-style constructor. provider_options carries RKNN runtime "
        "options, including custom op loading settings.",
    ),
    (
        "run",
        "Run inference.\n\noutput_names: list of output names or None for all.\n"
        "input_feed: dict(name->ndarray), list/tuple of ndarrays, or a single ndarray.\n"
        "run_options: supports key 'vusk_vandor_dispatch_batch' (bool).",
    ),
    (
        "run_async",
        "Run inference asynchronously.\n\nORT-style callback signature: callback(results, user_data, err).\n"
        "Returns None.",
    ),
    (
        "run_pipeline",
        "Pipeline mode. Returns None until the pipeline is filled, then returns\n"
        "the oldest pending result. Use reset=True to clear the pipeline.",
    ),
    ("get_inputs", "Return input NodeArg list (onnxruntime-style)."),
    ("get_outputs", "Return output NodeArg list (onnxruntime-style)."),
]


@pytest.mark.parametrize(("member", "text"), DOCSTRINGS)
def test_member_docstrings_start_with_the_documented_text(member, text):
    # The signature line in front is the method's __text_signature__, which __doc__ leaves out; what
    # follows the documented text adds to it.
    doc = getattr(_core.InferenceSession, member).__doc__
    assert doc == text or doc.startswith(text + "\n")


def test_members_and_properties():
    members = list(vars(_core.InferenceSession))
    order = ["__init__", "run", "run_async", "run_pipeline", "get_inputs", "get_outputs"]
    order += ["input_names", "output_names"]
    assert [m for m in members if m in order] == order
    assert isinstance(vars(_core.InferenceSession)["input_names"], property)
    assert isinstance(vars(_core.InferenceSession)["output_names"], property)
    assert _core.NodeArg.type.__doc__ == "Type string like 'tensor(float32)'."
    assert _core.InferenceSession.__doc__.startswith("A model loaded for the NPU")


def test_node_arg_cannot_be_created_or_changed(identity_model):
    # __new__ alone would make a NodeArg that holds no tensor, whose fields read memory never written.
    for make in [_core.NodeArg, lambda: _core.NodeArg.__new__(_core.NodeArg)]:
        with pytest.raises(TypeError, match="get them from get_inputs"):
            make()
    arg = open_session(identity_model).get_inputs()[0]
    for name, value in [("name", "z"), ("shape", [1]), ("type", "tensor(int8)")]:
        with pytest.raises(AttributeError):
            setattr(arg, name, value)


def test_constructor_accepts_and_ignores_extra_arguments(identity_model):
    session = nimbat.InferenceSession(
        str(identity_model), object(), ["RknpuExecutionProvider"], None, unknown_keyword=object(), another=1
    )
    assert session.input_names == ["x"]
    with pytest.raises(TypeError):
        nimbat.InferenceSession()


def test_run_binds_input_feed_after_the_defaulted_output_names(identity_model):
    session = open_session(identity_model)
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    np.testing.assert_array_equal(session.run(None, x)[0], x)
    np.testing.assert_array_equal(session.run(input_feed=x)[0], x)
    with pytest.raises(TypeError):
        session.run(x)


def test_run_pipeline_defaults_and_depth_conversion(identity_model):
    session = open_session(identity_model)
    x = np.ones((1, 4), dtype=np.float32)
    assert [session.run_pipeline(x) for _ in range(3)] == [None, None, None]
    assert session.run_pipeline(x) is not None  # the default depth is 3
    with pytest.raises(TypeError):
        session.run_pipeline(x, -1)
    with pytest.raises(TypeError):
        session.run_pipeline(x, 2.0)


def test_run_async_requires_feed_and_callback(identity_model):
    session = open_session(identity_model)
    with pytest.raises(TypeError):
        session.run_async(None, np.ones((1, 4), np.float32))
