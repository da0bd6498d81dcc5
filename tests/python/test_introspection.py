"""What a session tells about itself: its provider, the options in effect, reprs, signatures, docstrings."""

from __future__ import annotations

import inspect
import os
import pathlib
import re

import numpy as np
import pytest
from helpers import OPTION_ALIASES, OPTION_KEYS, OPTION_ROWS, contexts_made, open_session, output, tensor

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import _core

PROVIDER = "RknpuExecutionProvider"
CUSTOM_OP_WARNING = "^Custom op loading requested"
DEFAULT_PLUGIN_DIR = "/usr/lib/rknpu/op_plugins/"
SUPPORTED_KEYS = OPTION_KEYS
ALIASES = OPTION_ALIASES


def options_of(session: nimbat.InferenceSession) -> dict:
    providers = session.get_provider_options()
    assert list(providers) == [PROVIDER]
    return providers[PROVIDER]


def test_providers(identity_model):
    assert open_session(identity_model).get_providers() == [PROVIDER]


def test_defaults_name_every_key_once_with_only_tp_mode_of_the_two(identity_model):
    # The documented defaults; of the two keys documented as none, schedule is left out (tp_mode is in
    # effect) and custom_op_paths is an empty list.
    documented = {names[-1]: default for names, default in OPTION_ROWS if default != "none"}
    assert options_of(open_session(identity_model)) == {**documented, "custom_op_paths": []}


# (provider_options, what get_provider_options() must say for some keys): values given in every form
# the parser takes come back in one form that it takes too.
ROUND_TRIPS = [
    ({}, {"tp_mode": "auto"}),
    ({"layout": "NHWC"}, {"layout": "nhwc"}),
    ({"layout": "Original_Software"}, {"layout": "original_software"}),
    ({b"layout": b"any"}, {"layout": "any"}),
    ({"max_queue_size": " +8 ", "threads_per_core": True}, {"max_queue_size": "8", "threads_per_core": "1"}),
    ({"threads_per_core": "2"}, {"threads_per_core": "2"}),
    ({"sequential_callbacks": " Off "}, {"sequential_callbacks": "false"}),
    (
        {"sequential_callbacks": 0, "enable_pacing": "yes"},
        {"sequential_callbacks": "false", "enable_pacing": "true"},
    ),
    ({"schedule": 1}, {"schedule": "1"}),
    ({"schedule": "[0, 1, 2]"}, {"schedule": "0,1,2"}),
    ({"schedule": ("2", 0, 0), "threads_per_core": 2}, {"schedule": "2,0,0", "threads_per_core": "2"}),
    ({"schedule": "0,,1"}, {"schedule": "0,1"}),
    ({"tp_mode": " ALL "}, {"tp_mode": "all"}),
    ({"tp_mode": "0,1"}, {"tp_mode": "0,1"}),
    ({"tp_mode": "0,1,2"}, {"tp_mode": "0,1,2"}),
    ({"tp_mode": "2"}, {"tp_mode": "2"}),
    ({"disable_dup_context": 1, "threads_per_core": 2}, {"disable_dup_context": "true"}),
    ({"io_mem": "On"}, {"io_mem": "true"}),
]


def assert_round_trip(session: nimbat.InferenceSession, expected: dict) -> dict:
    options = options_of(session)
    assert set(options) == set(SUPPORTED_KEYS) - set(ALIASES) - {
        "schedule" if "tp_mode" in options else "tp_mode"
    }
    assert {key: options[key] for key in expected} == expected
    assert all(isinstance(value, str) for key, value in options.items() if key != "custom_op_paths")
    return options


@pytest.mark.parametrize(("given", "expected"), ROUND_TRIPS, ids=repr)
def test_options_come_back_as_given_and_read_back_the_same(identity_model, given, expected):
    options = assert_round_trip(
        nimbat.InferenceSession(str(identity_model), provider_options=given), expected
    )
    again = nimbat.InferenceSession(str(identity_model), provider_options=options)
    assert options_of(again) == options


def test_the_options_read_back_run_the_same_workers(identity_model, sim_runtime):
    given = {"schedule": [2, 0], "threads_per_core": 2, "disable_dup_context": True}
    options = options_of(nimbat.InferenceSession(str(identity_model), provider_options=given))
    first = contexts_made(sim_runtime)
    sim_runtime.clear_trace()
    nimbat.InferenceSession(str(identity_model), provider_options=options)
    assert contexts_made(sim_runtime) == first == ["init"] * 4


@pytest.fixture
def plugin_paths() -> list[str]:
    directory = os.environ.get("VUSK_TEST_PLUGIN_DIR")
    paths = [pathlib.Path(directory or "") / name for name in ("plugin_negate.so", "plugin_double.so")]
    if not directory or not all(path.is_file() for path in paths):
        pytest.skip("VUSK_TEST_PLUGIN_DIR does not hold the C++ test build's plugins")
    return [str(path) for path in paths]


def test_plugin_paths_under_one_key_and_context_duplication_as_the_engine_runs_it(
    identity_model, plugin_paths, capfd
):
    # Both path keys add to one list; custom operators turn context duplication off whatever was asked.
    given = {"custom_op_path": plugin_paths[0], "custom_op_paths": [pathlib.Path(plugin_paths[1])]}
    given["disable_dup_context"] = False
    with pytest.warns(UserWarning, match=CUSTOM_OP_WARNING):
        session = nimbat.InferenceSession(str(identity_model), provider_options=given)
    options = assert_round_trip(session, {"custom_op_paths": plugin_paths, "disable_dup_context": "true"})
    with pytest.warns(UserWarning, match=CUSTOM_OP_WARNING):
        again = nimbat.InferenceSession(str(identity_model), provider_options=options)
    assert options_of(again) == options
    loaded = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Loading")]
    assert loaded == [f"Loading custom op plugin: {path}" for path in plugin_paths * 2]


def test_the_default_plugin_directory_flag_under_one_key(identity_model, capfd):
    if os.path.exists(DEFAULT_PLUGIN_DIR):
        pytest.skip("this machine has a default plugin directory")
    with pytest.warns(UserWarning, match=CUSTOM_OP_WARNING):
        session = nimbat.InferenceSession(
            str(identity_model), provider_options={"custom_op_default_path": "on"}
        )
    options = assert_round_trip(session, {"load_custom_ops_from_default_path": "true", "custom_op_paths": []})
    with pytest.warns(UserWarning, match=CUSTOM_OP_WARNING):
        assert options_of(nimbat.InferenceSession(str(identity_model), provider_options=options)) == options
    capfd.readouterr()  # the missing directory's warning on stderr


def test_each_session_reports_its_own_options(identity_model):
    # The result is a fresh dict each time: changing it changes nothing in the session.
    session = open_session(identity_model, schedule="0,1")
    options_of(session)["schedule"] = "2"
    other = open_session(identity_model, max_queue_size=9)
    assert options_of(session)["schedule"] == "0,1"
    assert options_of(other)["max_queue_size"] == "9"


# ---- reprs ------------------------------------------------------------------------------------------


def test_node_arg_repr(models):
    path = models.write(
        [tensor("image", "uint8", (1, 16, 16, 3)), tensor("", "int64", (2,))],
        [output("it's", from_input=1)],
    )
    session = open_session(path)
    assert (
        repr(session.get_inputs()[0]) == "NodeArg(name='image', type='tensor(uint8)', shape=[1, 3, 16, 16])"
    )
    assert repr(session.get_inputs()[1]) == "NodeArg(name='input_1', type='tensor(int64)', shape=[2])"
    assert repr(session.get_outputs()[0]) == "NodeArg(name=\"it's\", type='tensor(float)', shape=[2])"


@pytest.mark.parametrize(
    ("given", "workers"),
    [
        ({}, "workers=1 with tp_mode='auto'"),
        ({"threads_per_core": 3}, "workers=3 with tp_mode='auto'"),
        ({"tp_mode": "All"}, "workers=1 with tp_mode='all'"),
        ({"schedule": "0,1,2"}, "workers=3 on cores [0, 1, 2]"),
        ({"schedule": [2, 0, 0], "threads_per_core": 2}, "workers=4 on cores [0, 2]"),
    ],
    ids=repr,
)
def test_session_repr_names_the_model_its_tensors_and_its_workers(models, sim_runtime, given, workers):
    path = models.write([tensor("a"), tensor("b")], [output("sum"), output("copy", from_input=1)])
    session = nimbat.InferenceSession(path, provider_options=given)
    assert (
        repr(session)
        == f"InferenceSession({str(path)!r}, inputs=['a', 'b'], outputs=['sum', 'copy'], {workers})"
    )
    # The count is the engine's: one context per worker.
    assert f"workers={len(contexts_made(sim_runtime))} " in repr(session)


# ---- signatures and docstrings -----------------------------------------------------------------------

SIGNATURES = [
    ("__init__", "(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs)"),
    ("run", "(self, output_names, input_feed, run_options=None)"),
    (
        "run_async",
        "(self, output_names, input_feed, callback, user_data=None, run_options=None, *, block=True, "
        "timeout=10.0, latest=False)",
    ),
    ("run_pipeline", "(self, input_feed, depth=3, reset=False)"),
    ("get_inputs", "(self)"),
    ("get_outputs", "(self)"),
    ("get_providers", "(self)"),
    ("get_provider_options", "(self)"),
    (
        "submit",
        "(self, output_names, input_feed, run_options=None, *, block=True, timeout=None, latest=False)",
    ),
    ("wait", "(self, timeout=None)"),
    ("close", "(self, wait=True)"),
    ("get_stats", "(self)"),
]


@pytest.mark.parametrize(("method", "signature"), SIGNATURES)
def test_signatures(identity_model, method, signature):
    assert str(inspect.signature(getattr(_core.InferenceSession, method))) == signature
    if method != "__init__":
        bound = getattr(open_session(identity_model), method)
        assert str(inspect.signature(bound)) == signature.replace("(self, ", "(").replace("(self)", "()")


def test_every_method_has_a_signature():
    # A method bound later without the signature line atop its docstring would have none.
    missing = []
    for name, member in vars(_core.InferenceSession).items():
        if callable(member) and (name == "__init__" or not name.startswith("_")):
            try:
                inspect.signature(member)
            except ValueError:
                missing.append(name)
    assert missing == []


def test_the_class_signature_is_the_constructors():
    assert str(inspect.signature(_core.InferenceSession)) == (
        "(path_or_bytes, sess_options=None, providers=None, provider_options=None, **kwargs)"
    )


def test_calls_bind_under_the_signatures_names(identity_model, callbacks):
    # The signatures are written out next to the bindings: a call by keyword under every name that
    # inspect reports must bind.
    session = open_session(identity_model)
    feed = {"x": np.zeros((1, 4), np.float32)}
    values = {"output_names": None, "input_feed": feed, "run_options": None, "callback": callbacks}
    values.update(user_data="tag", depth=1, reset=False, block=True, timeout=10.0, latest=False)
    results = {}
    for method in ("run", "run_async", "run_pipeline"):
        bound = getattr(session, method)
        results[method] = bound(**{name: values[name] for name in inspect.signature(bound).parameters})
    assert results["run"][0].shape == (1, 4)
    assert results["run_async"] is None and results["run_pipeline"] is None
    assert [call[1:] for call in callbacks.wait_for(1)] == [("tag", "")]


def documented_defaults(doc: str) -> dict[str, str]:
    """{key: default} of the 'KEY[, ALIAS] (default VALUE):' lines of a docstring."""
    found = {}
    for names, default in re.findall(r"^  (\w+(?:, \w+)?) \(default ([^)]*)\):", doc, re.MULTILINE):
        for name in names.split(", "):
            found[name] = default
    return found


def test_init_docstring_lists_every_key_with_the_default_a_session_reports(identity_model):
    documented = documented_defaults(_core.InferenceSession.__init__.__doc__)
    assert sorted(documented) == sorted(SUPPORTED_KEYS)
    defaults = options_of(open_session(identity_model))
    for key, default in documented.items():
        reported = defaults.get(ALIASES.get(key, key), "none")
        assert default == (reported or "none"), key  # [] of no plugins reads "none"
