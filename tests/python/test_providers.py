"""The constructor's providers argument in ONNX Runtime's forms: names, (name, options) pairs, both mixed, and
provider_options given alongside; options given twice must agree, other providers draw a warning."""

from __future__ import annotations

import warnings

import pytest
from helpers import contexts_made

import vusk_tolvane_nimbat_async as nimbat

RKNPU = "RknpuExecutionProvider"
OTHER_WARNING = (
    "Specified provider 'CPUExecutionProvider' is not in available provider names. "
    "Available providers: 'RknpuExecutionProvider'"
)


def options_in_effect(session):
    return session.get_provider_options()[RKNPU]


# (providers, provider_options, options in effect that differ from the defaults, warnings)
FORMS = [
    ([RKNPU], None, {}, 0),
    ((RKNPU,), {"schedule": "0,1"}, {"schedule": "0,1"}, 0),
    ([(RKNPU, {"schedule": "0,1,2"})], None, {"schedule": "0,1,2"}, 0),
    ([[RKNPU, {"max_queue_size": 5}]], None, {"max_queue_size": "5"}, 0),
    (["CPUExecutionProvider", (RKNPU, {"schedule": [0, 2]})], None, {"schedule": "0,2"}, 1),
    ([(RKNPU, {"schedule": "0,1"})], {"max_queue_size": 7}, {"schedule": "0,1", "max_queue_size": "7"}, 0),
    # The same option in both places, meaning the same.
    ([(RKNPU, {"schedule": "0,1"})], {"schedule": [0, 1]}, {"schedule": "0,1"}, 0),
    # ONNX Runtime's parallel lists: one provider_options entry per provider.
    (["CPUExecutionProvider", RKNPU], [{"ignored": 1}, {"schedule": "1"}], {"schedule": "1"}, 1),
    (["CPUExecutionProvider"], {"schedule": "0,1"}, {"schedule": "0,1"}, 1),
]


@pytest.mark.parametrize(("providers", "provider_options", "expected", "warned"), FORMS)
def test_providers_forms_carry_their_options(
    identity_model, sim_runtime, providers, provider_options, expected, warned
):
    defaults = options_in_effect(nimbat.InferenceSession(identity_model))
    sim_runtime.clear_trace()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        session = nimbat.InferenceSession(
            identity_model, providers=providers, provider_options=provider_options
        )
    assert [str(w.message) for w in caught] == [OTHER_WARNING] * warned
    assert all(w.category is UserWarning for w in caught)
    in_effect = {**defaults, **expected}
    if "schedule" in expected:
        del in_effect["tp_mode"]  # only the one of the two in effect is reported
    assert options_in_effect(session) == in_effect
    # The options reach the engine: one context per scheduled core.
    cores = len(expected["schedule"].split(",")) if "schedule" in expected else 1
    assert len(contexts_made(sim_runtime)) == cores


def test_options_given_in_both_places_must_agree(identity_model):
    with pytest.raises(RuntimeError) as raised:
        nimbat.InferenceSession(
            identity_model, providers=[(RKNPU, {"schedule": "0,1,2"})], provider_options={"schedule": "0"}
        )
    assert str(raised.value) == (
        "provider option 'schedule' differs between providers ('0,1,2') and provider_options ('0')"
    )


@pytest.mark.parametrize(
    ("providers", "message"),
    [
        (RKNPU, "providers must be a list of names or (name, options) pairs, not str"),
        (5, "providers must be a list of names or (name, options) pairs, not int"),
        ([3], "providers entries must be names or (name, options dict) pairs, not int"),
        ([(RKNPU, "schedule=0")], "providers entries must be names or (name, options dict) pairs, not tuple"),
        ([(RKNPU, {"bogus": 1})], "Unknown provider_options key: bogus"),
    ],
    ids=["str", "int", "entry", "options-not-dict", "unknown-key"],
)
def test_malformed_providers_are_refused(identity_model, providers, message):
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        nimbat.InferenceSession(identity_model, providers=providers)


def test_the_callers_dict_is_left_as_it_was(identity_model):
    given = {"max_queue_size": 4}
    nimbat.InferenceSession(identity_model, providers=[(RKNPU, {"schedule": "0"})], provider_options=given)
    assert given == {"max_queue_size": 4}


def test_warnings_as_errors_stop_construction(identity_model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="CPUExecutionProvider"):
            nimbat.InferenceSession(identity_model, providers=["CPUExecutionProvider"])
