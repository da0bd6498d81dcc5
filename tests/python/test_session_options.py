"""provider_options: where they are found, how each key's value is read, and the order of the checks."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest
from helpers import BOOLEAN_OPTION_KEYS, OPTION_KEYS, contexts_made, tensor

import vusk_tolvane_nimbat_async as nimbat

UNKNOWN_KEY = "Unknown provider_options key: {}. Supported keys: " + ", ".join(OPTION_KEYS)
NOT_DICT = "provider_options must be a dict or a sequence whose first element is a dict"
TP_MODE_INVALID = "invalid tp_mode: '{}', expected one of: auto, all, 0, 1, 2, 0,1, 0,1,2"


@pytest.fixture
def image_model(models):
    """A 4-D input the runtime reports as NHWC [1, 4, 5, 3]; its reported shape shows the layout used."""
    return models.write([tensor("images", dims=(1, 4, 5, 3))])


def create(path, provider_options):
    return nimbat.InferenceSession(str(path), provider_options=provider_options)


def core_masks(runtime):
    return [int(event["mask"]) for event in runtime.events("core_mask")]


@pytest.mark.parametrize("provider_options", [None, {}, [], [{}], ({},), ""], ids=repr)
def test_defaults(image_model, sim_runtime, provider_options):
    session = create(image_model, provider_options)
    assert session.get_inputs()[0].shape == [1, 3, 4, 5]  # nchw_software
    assert contexts_made(sim_runtime) == ["init"]  # one thread on one core
    assert core_masks(sim_runtime) == [0]


@pytest.mark.parametrize(
    ("provider_options", "shape"),
    [
        ([{"layout": "nhwc"}, {"layout": "nchw"}], [1, 4, 5, 3]),
        (({"layout": "nhwc"},), [1, 4, 5, 3]),
        ({"layout": "NHWC"}, [1, 4, 5, 3]),
        ({b"layout": b"nchw"}, [1, 3, 4, 5]),
    ],
    ids=["list-first-wins", "tuple", "layout-case-insensitive", "bytes-key-and-value"],
)
def test_where_options_are_found(image_model, provider_options, shape):
    assert create(image_model, provider_options).get_inputs()[0].shape == shape


@pytest.mark.parametrize(
    ("provider_options", "message"),
    [
        ("nhwc", NOT_DICT),
        (5, NOT_DICT),
        ([["layout", "nhwc"]], NOT_DICT),
        ({"Layout": "nhwc"}, UNKNOWN_KEY.format("Layout")),
        ({"layout": " nhwc"}, "Unknown layout:  nhwc"),
        ({"layout": "Sideways"}, "Unknown layout: Sideways"),
        ({"max_queue_size": 2, "bogus": 1}, UNKNOWN_KEY.format("bogus")),
        ({"bogus": 1, "max_queue_size": "x"}, UNKNOWN_KEY.format("bogus")),
        ({"max_queue_size": "x", "bogus": 1}, "max_queue_size must be an integer"),
        (
            {"tp_mode": "auto", "schedule": [0]},
            "provider_options 'tp_mode' conflicts with 'schedule'; set only one.",
        ),
        ({"tp_mode": "auto", "schedule": [0], "max_queue_size": 0}, "max_queue_size must be > 0"),
    ],
    ids=repr,
)
def test_option_errors_and_their_order(identity_model, provider_options, message):
    with pytest.raises(RuntimeError) as raised:
        create(identity_model, provider_options)
    assert str(raised.value) == message


INT64_RANGE = "an integer from -9223372036854775808 to 9223372036854775807"
LAYOUT_NAMES = "a str (nchw, original, nchw_software, original_software, nhwc or any)"


@pytest.mark.parametrize(
    ("provider_options", "message"),
    [
        ({5: "nhwc"}, "provider_options keys must be a str, not int"),
        ({None: 1}, "provider_options keys must be a str, not NoneType"),
        ({"\udc80": 1}, "provider_options keys must be a str that UTF-8 can encode"),
        ({"layout": 5}, f"layout must be {LAYOUT_NAMES}, not int"),
        ({"layout": None}, f"layout must be {LAYOUT_NAMES}, not NoneType"),
        ({"max_queue_size": 2**70}, f"max_queue_size must be {INT64_RANGE}"),
        ({"max_queue_size": -(2**63) - 1}, f"max_queue_size must be {INT64_RANGE}"),
        ({"threads_per_core": 2**63}, f"threads_per_core must be {INT64_RANGE}"),
        ({"schedule": [2**64]}, f"schedule must be {INT64_RANGE}"),
        ({"schedule": "0,\udc80"}, "schedule must be a str that UTF-8 can encode"),
        ({"tp_mode": "\udc80"}, "tp_mode must be a str that UTF-8 can encode"),
        ({"enable_pacing": 2**64}, "enable_pacing must be a boolean"),
        ({"max_queue_size": " 1\udc80"}, "max_queue_size must be a str that UTF-8 can encode"),
    ],
    ids=repr,
)
def test_values_the_binding_layer_cannot_convert_are_named(identity_model, provider_options, message):
    # These used to surface as the binding layer's "Unable to cast Python instance ..." text.
    with pytest.raises(RuntimeError) as raised:
        create(identity_model, provider_options)
    assert str(raised.value) == message


def test_sequence_errors_pass_through(identity_model):
    class Broken:
        def __len__(self):
            raise ZeroDivisionError("no length")

        def __getitem__(self, index):
            return {}

    with pytest.raises(ZeroDivisionError):
        create(identity_model, Broken())
    with pytest.raises(ZeroDivisionError):
        create(identity_model, {"schedule": Broken()})


@pytest.mark.parametrize("value", [8, "8", "+8", " 8\t", True], ids=repr)
def test_max_queue_size_accepted(identity_model, value):
    create(identity_model, {"max_queue_size": value})


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (0, "max_queue_size must be > 0"),
        ("-1", "max_queue_size must be > 0"),
        (False, "max_queue_size must be > 0"),
        ("8x", "max_queue_size must be an integer"),
        ("", "max_queue_size must be an integer"),
        ("+-8", "max_queue_size must be an integer"),
        ("99999999999999999999", "max_queue_size must be an integer"),
        (8.0, "max_queue_size must be an integer"),
        (np.int64(8), "max_queue_size must be an integer"),
        (None, "max_queue_size must be an integer"),
    ],
    ids=repr,
)
def test_max_queue_size_refused(identity_model, value, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        create(identity_model, {"max_queue_size": value})


@pytest.mark.parametrize(("value", "contexts"), [(2, 2), ("+3", 3), (" 1 ", 1), (True, 1)], ids=repr)
def test_threads_per_core_sets_the_number_of_contexts(identity_model, sim_runtime, value, contexts):
    create(identity_model, {"threads_per_core": value})
    assert len(contexts_made(sim_runtime)) == contexts


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (0, "threads_per_core must be > 0"),
        ("-2", "threads_per_core must be > 0"),
        ("two", "threads_per_core must be an integer"),
        (2**31, "threads_per_core must be <= 2147483647"),
    ],
    ids=repr,
)
def test_threads_per_core_refused(identity_model, sim_runtime, value, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        create(identity_model, {"threads_per_core": value})
    assert contexts_made(sim_runtime) == []  # refused before the model was loaded


BOOLEANS = [
    (True, True),
    (False, False),
    (1, True),
    (7, True),
    (0, False),
    (" Yes ", True),
    ("on", True),
    ("TRUE", True),
    ("1", True),
    ("0", False),
    ("off", False),
    ("No", False),
    ("false", False),
]


@pytest.mark.parametrize(("value", "expected"), BOOLEANS, ids=repr)
def test_boolean_values(identity_model, sim_runtime, value, expected):
    # disable_dup_context shows the parsed value: extra contexts are fresh loads instead of duplicates.
    create(identity_model, {"threads_per_core": 2, "disable_dup_context": value})
    assert contexts_made(sim_runtime) == (["init", "init"] if expected else ["init", "dup"])


@pytest.mark.parametrize("key", BOOLEAN_OPTION_KEYS)
@pytest.mark.parametrize("value", ["y", None, 1.0, "", "2"], ids=repr)
def test_boolean_refused_with_the_key_as_written(identity_model, key, value):
    with pytest.raises(RuntimeError, match=f"^{key} must be a boolean$"):
        create(identity_model, {key: value})


@pytest.mark.parametrize("value", [True, "yes", 1])
@pytest.mark.parametrize("key", ["sequential_callbacks", "enable_pacing"])
def test_other_boolean_keys_accept_values(identity_model, key, value):
    session = create(identity_model, {key: value})
    x = np.ones((1, 4), np.float32)
    np.testing.assert_array_equal(session.run(None, x)[0], x)


@pytest.mark.parametrize(
    ("value", "cores"),
    [
        (1, [1]),
        ("0,1,2", [0, 1, 2]),
        ("[0, 1, 2]", [0, 1, 2]),
        ("0 1 2", [0, 1, 2]),
        ((0, 1, 2), [0, 1, 2]),
        ("0,,1", [0, 1]),
        (["0", 1], [0, 1]),
        ([2, 0, 2], [0, 2]),
        (True, [1]),
    ],
    ids=repr,
)
def test_schedule_selects_cores(identity_model, sim_runtime, value, cores):
    create(identity_model, {"schedule": value})
    assert core_masks(sim_runtime) == [1 << core for core in cores]


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ([], "schedule must not be empty"),
        ("", "schedule must not be empty"),
        ("[]", "schedule must not be empty"),
        ("0;1", "schedule must contain integers"),
        ("1.5", "schedule must contain integers"),
        (-1, "schedule values must be >= 0"),
        ("-1", "schedule values must be >= 0"),
        ([-1], "schedule values must be >= 0"),
        ([1.0], "schedule must be an integer"),
        (None, "schedule must be an integer, string, or sequence"),
        (1.0, "schedule must be an integer, string, or sequence"),
    ],
    ids=repr,
)
def test_schedule_refused(identity_model, value, message):
    with pytest.raises(RuntimeError, match=f"^{message}$".replace("[", r"\[")):
        create(identity_model, {"schedule": value})


@pytest.mark.parametrize(
    ("value", "mask"),
    [(" ALL ", 0xFFFF), ("0,1", 3), ("auto", 0), ("0", 1), ("1", 2), ("2", 4), ("0,1,2", 7)],
    ids=repr,
)
def test_tp_mode_sets_the_core_mask(identity_model, sim_runtime, value, mask):
    create(identity_model, {"tp_mode": value})
    assert core_masks(sim_runtime) == [mask]


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("0, 1", TP_MODE_INVALID.format("0, 1")),
        (" Fast ", TP_MODE_INVALID.format("fast")),
        (0, "tp_mode must be a string"),
        (None, "tp_mode must be a string"),
    ],
    ids=repr,
)
def test_tp_mode_refused(identity_model, value, message):
    with pytest.raises(RuntimeError) as raised:
        create(identity_model, {"tp_mode": value})
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("key", "value"),
    [
        ("custom_op_path", "relative/librkcst_missing.so"),
        ("custom_op_paths", pathlib.PurePosixPath("relative/librkcst_missing.so")),
        ("custom_op_paths", ["relative/librkcst_missing.so", "second.so"]),
    ],
    ids=["text", "path-object", "list"],
)
def test_custom_op_paths_are_loaded_as_given(identity_model, capfd, key, value):
    with (
        pytest.warns(UserWarning),
        pytest.raises(RuntimeError, match="^dlopen relative/librkcst_missing.so fail: "),
    ):
        create(identity_model, {key: value})
    assert capfd.readouterr().out == "Loading custom op plugin: relative/librkcst_missing.so\n"


@pytest.mark.parametrize(
    ("key", "value", "message"),
    [
        ("custom_op_path", b"lib.so", "custom_op_path must be a path-like object or string"),
        ("custom_op_paths", ["a.so", 5], "custom_op_paths must be a path-like object or string"),
        ("custom_op_path", 5, "custom_op_path must be a path-like object or sequence of path-like objects"),
        (
            "custom_op_paths",
            None,
            "custom_op_paths must be a path-like object or sequence of path-like objects",
        ),
    ],
    ids=repr,
)
def test_custom_op_path_refused(identity_model, key, value, message):
    with pytest.raises(RuntimeError) as raised:
        create(identity_model, {key: value})
    assert str(raised.value) == message


@pytest.mark.parametrize("value", ["lib.so\0other", ["a.so", "lib.so\0other"]], ids=repr)
def test_a_custom_op_path_with_a_nul_is_refused_like_open_refuses_it(identity_model, value):
    # dlopen would load "lib.so", a library the caller did not name.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        create(identity_model, {"custom_op_path": value})


def test_a_path_object_that_empties_the_options_while_read(identity_model, capfd):
    # __fspath__ drops the dict's reference to the list being read; the list must stay readable, and
    # its second path be taken too, rather than read from freed (and here reused) memory.
    options = {}
    seen = []
    reused = []

    class Clearing:
        def __fspath__(self):
            options.clear()
            reused.append([1])  # takes the freed list's slot if the list was freed
            seen.append("first")
            return "relative/librkcst_first.so"

    class Second:
        def __fspath__(self):
            seen.append("second")
            return "relative/librkcst_second.so"

    options["custom_op_paths"] = [Clearing(), Second()]
    with (
        pytest.warns(UserWarning),
        pytest.raises(RuntimeError, match="^dlopen relative/librkcst_first.so fail: "),
    ):
        create(identity_model, options)
    assert seen == ["first", "second"]
    assert capfd.readouterr().out == "Loading custom op plugin: relative/librkcst_first.so\n"


@pytest.mark.parametrize(
    ("options", "priority"),
    [({}, "high"), ({"process_priority": "high"}, "high"), ({"process_priority": "normal"}, "normal")],
    ids=repr,
)
@pytest.mark.parametrize("disable_dup_context", [False, True])
def test_process_priority_reaches_every_rknn_init(
    identity_model, sim_runtime, options, priority, disable_dup_context
):
    # Fresh contexts load the model again, each with the same flags as the first.
    session = create(
        identity_model, dict(options, threads_per_core=3, disable_dup_context=disable_dup_context)
    )
    inits = sim_runtime.events("init")
    assert len(inits) == (3 if disable_dup_context else 1)
    assert {event["priority"] for event in inits} == {priority}
    assert session.get_provider_options()["RknpuExecutionProvider"]["process_priority"] == priority


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("low", "invalid process_priority: 'low', expected high or normal"),
        ("High", "invalid process_priority: 'High', expected high or normal"),
        (19, "process_priority must be a str (high or normal), not int"),
    ],
    ids=repr,
)
def test_process_priority_refused(identity_model, sim_runtime, value, message):
    with pytest.raises(RuntimeError) as raised:
        create(identity_model, {"process_priority": value})
    assert str(raised.value) == message
    assert sim_runtime.events("init") == []
