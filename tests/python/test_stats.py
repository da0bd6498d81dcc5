"""get_stats(): requests accepted and handed over, what the session holds now, and each worker's runs and busy
time, checked against the simulator's trace."""

from __future__ import annotations

import threading

import numpy as np
import pytest
from helpers import DEADLINE_S, Callbacks, feed_value, open_session, output, run_fault, tensor, wait_until

LATENCY_US = 1000


def test_counts_and_each_workers_runs_match_the_trace(models, sim_runtime, callbacks):
    path = models.write([tensor()], [output()], latency_us=LATENCY_US, faults=[run_fault(255.0)])
    session = open_session(path, schedule="0,1,2")
    sim_runtime.clear_trace()
    # Request k runs on core k % 3; requests 4 and 9 fail (cores 1 and 0) before the runtime traces a run.
    values = [255.0 if k in (4, 9) else float(k) for k in range(12)]
    for k, v in enumerate(values):
        session.run_async(None, feed_value(v), callbacks, k)
    callbacks.wait_for(12)
    stats = session.get_stats()
    assert {k: stats[k] for k in ("accepted", "completed", "failed", "dropped")} == {
        "accepted": 12,
        "completed": 10,
        "failed": 2,
        "dropped": 0,
    }
    assert (stats["in_flight"], stats["queued"], stats["waiting_for_room"]) == (0, 0, 0)
    traced = [int(run["core"]) for run in sim_runtime.events("run")]
    failed_on = {0: 1, 1: 1, 2: 0}
    assert [w["core"] for w in stats["workers"]] == [0, 1, 2]
    assert [w["runs"] for w in stats["workers"]] == [traced.count(c) + failed_on[c] for c in range(3)]
    for w in stats["workers"]:
        # The simulator waits out the latency of every run it traced.
        assert w["busy_seconds"] >= traced.count(w["core"]) * LATENCY_US * 1e-6


def test_batch_dispatch_counts_each_sample_and_run_counts_once(identity_model):
    session = open_session(identity_model, schedule="0,1")
    session.run(None, np.ones((6, 4), np.float32), {"vusk_vandor_dispatch_batch": True})
    session.run(None, feed_value(1.0))
    stats = session.get_stats()
    assert (stats["accepted"], stats["completed"]) == (7, 7)
    assert sum(w["runs"] for w in stats["workers"]) == 7


def test_queued_in_flight_and_waiting_for_room_while_a_run_is_held(identity_model, sim_runtime, callbacks):
    session = open_session(identity_model, max_queue_size=2)
    sim_runtime.set_gate(True)
    try:
        session.run_async(None, feed_value(0.0), callbacks)
        sim_runtime.wait_for_runs(1)
        for i in (1, 2):
            session.run_async(None, feed_value(float(i)), callbacks)
        waiters = [
            threading.Thread(target=session.run_async, args=(None, feed_value(float(i)), callbacks))
            for i in (3, 4)
        ]
        for t in waiters:
            t.start()
        wait_until(lambda: session.get_stats()["waiting_for_room"] == 2, "two submissions to wait for room")
        stats = session.get_stats()
        assert (stats["accepted"], stats["queued"], stats["in_flight"]) == (3, 2, 3)
        assert stats["workers"] == [{"core": None, "runs": 0, "busy_seconds": 0.0}]
    finally:
        sim_runtime.set_gate(False)
    for t in waiters:
        t.join(DEADLINE_S)
    callbacks.wait_for(5)
    assert session.wait()
    stats = session.get_stats()
    assert (stats["accepted"], stats["completed"], stats["queued"], stats["in_flight"]) == (5, 5, 0, 0)
    assert stats["waiting_for_room"] == 0 and stats["workers"][0]["runs"] == 5


def test_a_callback_sees_its_own_request_counted(identity_model):
    session = open_session(identity_model)
    seen = []
    callbacks = Callbacks()

    def look(results, user_data, err):
        stats = session.get_stats()
        seen.append((stats["completed"], stats["workers"][0]["runs"]))
        callbacks(results, user_data, err)

    session.run_async(None, feed_value(1.0), look)
    callbacks.wait_for(1)
    assert seen == [(1, 1)]


@pytest.mark.parametrize("threads_per_core", [1, 2])
def test_one_entry_per_worker(identity_model, threads_per_core):
    session = open_session(identity_model, schedule="0,2", threads_per_core=threads_per_core)
    cores = [w["core"] for w in session.get_stats()["workers"]]
    assert sorted(cores) == sorted([0, 2] * threads_per_core)
