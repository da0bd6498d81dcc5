"""Custom operators: the warning, its place among the construction steps, and plugins end to end.

The end-to-end tests use the plugin libraries of the C++ test build, found through VUSK_TEST_PLUGIN_DIR.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import warnings

import numpy as np
import pytest
from helpers import contexts_made, open_session, output, tensor

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

WARNING = (
    "Custom op loading requested; dup_context is disabled for this session to avoid known RKNN "
    "stability issues."
)
DEFAULT_DIR = "/usr/lib/rknpu/op_plugins/"


def test_custom_ops_warn_and_disable_context_duplication(identity_model, sim_runtime, capfd):
    if os.path.exists(DEFAULT_DIR):
        pytest.skip("this machine has a default plugin directory")
    options = {"threads_per_core": 2, "disable_dup_context": False, "load_custom_ops_from_default_path": True}
    with pytest.warns(UserWarning) as recorded:
        session = open_session(identity_model, **options)
    assert [str(w.message) for w in recorded] == [WARNING]
    assert contexts_made(sim_runtime) == ["init", "init"]
    assert capfd.readouterr().err == f"Warning: Default plugin directory does not exist: {DEFAULT_DIR}\n"
    assert session.output_names == ["y"]


def test_the_warning_comes_before_the_layout_check(identity_model, sim_runtime):
    with pytest.warns(UserWarning, match="^Custom op loading requested"):
        with pytest.raises(RuntimeError) as raised:
            open_session(identity_model, custom_op_path="librkcst_x.so", layout="Bogus")
    assert str(raised.value) == "Unknown layout: Bogus"
    assert contexts_made(sim_runtime) == []


def test_the_warning_as_an_error_stops_construction_before_the_model_is_loaded(tmp_path, sim_runtime):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Custom op loading requested"):
            nimbat.InferenceSession(
                str(tmp_path / "missing.rknn"), provider_options={"custom_op_path": "a.so"}
            )
    assert contexts_made(sim_runtime) == []


def test_a_plugin_that_does_not_load_fails_construction_and_releases_the_engine(identity_model, sim_runtime):
    with (
        pytest.warns(UserWarning),
        pytest.raises(RuntimeError, match="^dlopen /nonexistent/librkcst_a.so fail: "),
    ):
        open_session(identity_model, custom_op_path="/nonexistent/librkcst_a.so")
    (made,) = sim_runtime.events("init")
    assert {"ctx": made["ctx"]} in sim_runtime.events("destroy")


# ---- plugins of the C++ test build ---------------------------------------------------------------------


class CustomOpTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.POINTER(ctypes.c_float)),
        ("n_dims", ctypes.c_uint32),
        ("dims", ctypes.c_uint32 * 16),
        ("n_elems", ctypes.c_uint64),
    ]


COMPUTE = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(CustomOpTensor), ctypes.POINTER(CustomOpTensor), ctypes.c_void_p
)


class CustomOp(ctypes.Structure):
    _fields_ = [("op_type", ctypes.c_char * 256), ("compute", COMPUTE), ("user_data", ctypes.c_void_p)]


class Plugin:
    """One plugin library: its operator type, and its compute called directly for reference values."""

    def __init__(self, path: pathlib.Path) -> None:
        self.path = path
        library = ctypes.CDLL(str(path))
        library.get_rknn_custom_op.restype = ctypes.POINTER(CustomOp)
        self._op = library.get_rknn_custom_op().contents
        self.op_type = self._op.op_type.decode()

    def compute(self, x: np.ndarray) -> np.ndarray | None:
        x = np.ascontiguousarray(x, dtype=np.float32)
        out = np.zeros_like(x)
        tensors = []
        for array in (x, out):
            tensor_ = CustomOpTensor()
            tensor_.data = array.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
            tensor_.n_dims = array.ndim
            for i, extent in enumerate(array.shape):
                tensor_.dims[i] = extent
            tensor_.n_elems = array.size
            tensors.append(tensor_)
        status = self._op.compute(ctypes.byref(tensors[0]), ctypes.byref(tensors[1]), self._op.user_data)
        return out if status >= 0 else None


WORKING_PLUGINS = ("plugin_negate.so", "plugin_double.so")


def find_plugins() -> list[Plugin]:
    directory = os.environ.get("VUSK_TEST_PLUGIN_DIR")
    if not directory or not pathlib.Path(directory).is_dir():
        pytest.skip("VUSK_TEST_PLUGIN_DIR does not name the C++ test build's plugin directory")
    # Only the plugins built to work: calling the entry point of one built to fail (a symbol at address 0,
    # say) would crash this process.
    found = []
    for name in WORKING_PLUGINS:
        path = pathlib.Path(directory) / name
        if not path.is_file():
            continue
        plugin = Plugin(path)
        if plugin.op_type and plugin.compute(np.ones((1, 4), np.float32)) is not None:
            found.append(plugin)
    if not found:
        pytest.skip(f"no working custom operator plugin in {directory}")
    return found


@pytest.fixture
def plugin():
    return find_plugins()[0]


@pytest.fixture
def custom_model(models, plugin):
    return models.write([tensor("x", dims=(2, 3))], [output("y", ops=[sim.custom(plugin.op_type)])])


X = np.array([[0.5, -1.0, 2.0], [3.0, -4.5, 0.0]], dtype=np.float32)


def test_a_plugin_computes_its_operator_on_every_context(custom_model, plugin, sim_runtime, capfd):
    with pytest.warns(UserWarning, match="^Custom op loading requested"):
        session = open_session(
            custom_model, custom_op_path=str(plugin.path), schedule=[0, 1], threads_per_core=2
        )
    assert contexts_made(sim_runtime) == ["init"] * 4
    assert [event["op"] for event in sim_runtime.events("register")] == [plugin.op_type] * 4
    out = capfd.readouterr().out
    assert (
        out == f"Loading custom op plugin: {plugin.path}\nSuccessfully loaded and registered {plugin.path}\n"
    )
    for _ in range(6):  # spread over every context
        np.testing.assert_array_equal(session.run(None, X)[0], plugin.compute(X))


def test_a_plugin_computes_its_operator_through_runtime_memory(custom_model, plugin):
    with pytest.warns(UserWarning, match="^Custom op loading requested"):
        session = open_session(custom_model, custom_op_path=str(plugin.path), schedule=[0, 1], io_mem=True)
    for _ in range(4):
        np.testing.assert_array_equal(session.run(None, X)[0], plugin.compute(X))


def test_without_the_plugin_the_operator_fails_the_run(custom_model):
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        open_session(custom_model).run(None, X)


def test_plugin_paths_load_in_the_order_given(custom_model, plugin, tmp_path, capfd):
    links = []
    for name in ("librkcst_first.so", "librkcst_second.so", "librkcst_third.so"):
        links.append(tmp_path / name)
        links[-1].symlink_to(plugin.path)
    options = {"custom_op_path": str(links[0]), "custom_op_paths": [links[1], str(links[2])]}
    with pytest.warns(UserWarning):
        session = open_session(custom_model, **options)
    loading = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Loading")]
    assert loading == [f"Loading custom op plugin: {link}" for link in links]
    np.testing.assert_array_equal(session.run(None, X)[0], plugin.compute(X))
