"""The NPU's cores belong to the process: sessions of different models share them, and the automatic core
mask picks a core at random unless the model file asks for the idle one."""

from __future__ import annotations

import collections

import numpy as np
import pytest
from helpers import feed_value, open_session, output, tensor, wait_until

from vusk_tolvane_nimbat_async import sim


def scaled_model(models, factor: float, **extra):
    return models.write([tensor("x", dims=(1, 4))], [output("y", ops=[sim.scale(factor)])], **extra)


def run_lines(sim_runtime, kind: str = "run") -> list[dict[str, str]]:
    return sim_runtime.events(kind)


@pytest.mark.parametrize("sessions_per_model", [1, 2])
def test_models_of_different_files_on_one_core_take_turns(models, sim_runtime, callbacks, sessions_per_model):
    # Two model files, each with sessions bound to core 0: one run at a time holds the core, the others
    # wait for it, whichever file they come from.
    files = [scaled_model(models, 2.0), scaled_model(models, 3.0)]
    sessions = [open_session(f, schedule=[0]) for f in files for _ in range(sessions_per_model)]
    sim_runtime.set_gate(True)
    for i, session in enumerate(sessions):
        session.run_async(None, feed_value(float(i)), callbacks, i)
    wait_until(
        lambda: len(run_lines(sim_runtime)) == 1 and len(run_lines(sim_runtime, "wait")) == len(sessions) - 1,
        "one run on core 0 and the others waiting for it",
    )
    assert run_lines(sim_runtime)[0]["core"] == "0"
    sim_runtime.set_gate(False)
    calls = callbacks.wait_for(len(sessions))
    factors = [2.0] * sessions_per_model + [3.0] * sessions_per_model
    for results, i, err in calls:
        assert err == ""
        np.testing.assert_array_equal(results[0], feed_value(float(i)) * factors[i])
    assert {line["core"] for line in run_lines(sim_runtime)} == {"0"}


def test_three_models_on_three_cores_at_most_fill_them(models, sim_runtime, callbacks):
    # Nine requests of three model files on sessions that use all three cores: three run, one per core,
    # and six wait for a core, where cores per model would have run all nine at once.
    sessions = [open_session(scaled_model(models, 1.0 + k), schedule=[0, 1, 2]) for k in range(3)]
    sim_runtime.set_gate(True)
    for k, session in enumerate(sessions):
        for i in range(3):
            session.run_async(None, feed_value(float(i)), callbacks, (k, i))
    wait_until(
        lambda: len(run_lines(sim_runtime)) == 3 and len(run_lines(sim_runtime, "wait")) == 6,
        "three runs and six waits",
    )
    assert sorted(line["core"] for line in run_lines(sim_runtime)) == ["0", "1", "2"]
    sim_runtime.set_gate(False)
    for results, (k, i), err in callbacks.wait_for(9):
        assert err == ""
        np.testing.assert_array_equal(results[0], feed_value(float(i)) * (1.0 + k))


@pytest.mark.parametrize(("auto_core", "spread"), [("random", 3), ("idle", 1)])
def test_the_automatic_mask_follows_the_models_rule(models, sim_runtime, auto_core, spread):
    # One request at a time, so every core is idle when a run starts: the idle rule takes core 0 each
    # time, the random rule every core (each of 90 runs misses a given core with probability 2/3).
    session = open_session(scaled_model(models, 2.0, auto_core=auto_core))
    for i in range(90):
        np.testing.assert_array_equal(session.run(None, feed_value(float(i)))[0], feed_value(2.0 * i))
    used = collections.Counter(line["core"] for line in run_lines(sim_runtime))
    assert len(used) == spread, used
    assert sum(used.values()) == 90
