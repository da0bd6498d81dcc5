"""Submissions that must not wait for long (block=False, timeout=), the frame slot of latest=True, and the
figures that count and time them."""

import concurrent.futures
import math
import queue
import threading
import time

import numpy as np
import pytest
from helpers import DEADLINE_S, Callbacks, feed_value, open_session

import vusk_tolvane_nimbat_async as nimbat


@pytest.fixture
def full_session(identity_model, sim_runtime):
    """A session with no room: its one worker holds a run at the closed gate and its queue holds one more.
    Yields the session and the callbacks of those two requests; the gate opens at the end."""
    session = open_session(identity_model, max_queue_size=1)
    held = Callbacks()
    sim_runtime.set_gate(True)
    try:
        session.run_async(None, feed_value(1.0), held, "running")
        sim_runtime.wait_for_runs(1)
        session.run_async(None, feed_value(2.0), held, "queued")
        assert session.get_stats()["queued"] == 1
        yield session, held
    finally:
        sim_runtime.set_gate(False)
        session.close()


def run_async_call(**kwargs):
    return lambda s: s.run_async(None, feed_value(9.0), lambda *args: None, **kwargs)


def submit_call(**kwargs):
    return lambda s: s.submit(None, feed_value(9.0), **kwargs)


# (call, its limit in seconds, the counter it raises, the text of its refusal)
NO_ROOM = [
    ("run_async block=False", run_async_call(block=False), 0.0, "refused", "no room for the request now"),
    ("run_async timeout=0", run_async_call(timeout=0), 0.0, "refused", "no room for the request now"),
    ("run_async timeout", run_async_call(timeout=0.2), 0.2, "timed_out", "run_async submit timed out"),
    ("submit block=False", submit_call(block=False), 0.0, "refused", "no room for the request now"),
    ("submit timeout", submit_call(timeout=0.2), 0.2, "timed_out", "submit timed out"),
]


@pytest.mark.parametrize(
    ("call", "limit", "counter", "text"), [c[1:] for c in NO_ROOM], ids=[c[0] for c in NO_ROOM]
)
def test_no_room_raises_queue_full_within_its_limit_and_is_counted(full_session, call, limit, counter, text):
    session, held = full_session
    before = session.get_stats()
    started = time.monotonic()
    with pytest.raises(nimbat.QueueFull, match=text) as raised:
        call(session)
    waited = time.monotonic() - started
    # At least its limit, and not the engine's time: nothing frees room while the gate holds the run.
    assert limit <= waited < limit + 5.0
    assert isinstance(raised.value, queue.Full) and isinstance(raised.value, RuntimeError)
    after = session.get_stats()
    assert after[counter] == before[counter] + 1
    assert after["accepted"] == before["accepted"]  # refused, not queued
    # Room again: the same call is taken and served.
    nimbat.sim.set_gate(False)
    held.wait_for(2)
    call(session)
    assert session.wait(DEADLINE_S)
    final = session.get_stats()
    assert final["accepted"] == final["completed"] == 3


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"timeout": -1.0}, ValueError),
        ({"timeout": math.nan}, ValueError),
        ({"timeout": "1"}, TypeError),
        ({"block": "no"}, TypeError),
        ({"latest": "yes"}, TypeError),
    ],
    ids=["negative", "nan", "text", "block text", "latest text"],
)
@pytest.mark.parametrize("make", [run_async_call, submit_call], ids=["run_async", "submit"])
def test_bad_admission_arguments_are_refused_before_anything_is_queued(identity_model, make, kwargs, error):
    with open_session(identity_model) as session:
        with pytest.raises(error):
            make(**kwargs)(session)
        assert session.get_stats()["accepted"] == 0


def test_without_room_a_newer_frame_replaces_the_waiting_one_and_the_replaced_are_told(full_session):
    session, held = full_session
    frames = Callbacks()
    for value in range(10, 15):
        started = time.monotonic()
        session.run_async(None, feed_value(float(value)), frames, value, latest=True)
        assert time.monotonic() - started < DEADLINE_S  # returned without waiting for the gate
    # Every frame but the last is told, while the engine is still full.
    told = frames.wait_for(4)
    assert sorted((user, err, results) for results, user, err in told) == [
        (value, nimbat.FRAME_DROPPED, None) for value in range(10, 14)
    ]
    assert session.get_stats()["replaced"] == 4
    nimbat.sim.set_gate(False)
    calls = frames.wait_for(5)
    results, user, err = calls[-1]
    assert (user, err) == (14, "")
    np.testing.assert_array_equal(results[0], feed_value(14.0))
    assert session.wait(DEADLINE_S)
    stats = session.get_stats()
    # The replaced frames were never accepted: the sum still holds.
    assert stats["accepted"] == stats["completed"] == 3


def test_a_replaced_future_fails_with_frame_dropped(full_session):
    session, _ = full_session
    first = session.submit(None, feed_value(10.0), latest=True)
    second = session.submit(None, feed_value(11.0), latest=True)
    with pytest.raises(nimbat.FrameDropped, match="newer frame"):
        first.result(timeout=DEADLINE_S)
    nimbat.sim.set_gate(False)
    np.testing.assert_array_equal(second.result(timeout=DEADLINE_S)[0], feed_value(11.0))


def test_close_lets_the_waiting_frame_go_and_tells_it(full_session):
    session, held = full_session
    frames = Callbacks()
    session.run_async(None, feed_value(10.0), frames, "frame", latest=True)
    future = session.submit(None, feed_value(11.0), latest=True)  # replaces the first
    closing = threading.Thread(target=session.close)
    closing.start()
    try:
        with pytest.raises(nimbat.FrameDropped):
            future.result(timeout=DEADLINE_S)
        assert frames.wait_for(1) == [(None, "frame", nimbat.FRAME_DROPPED)]
    finally:
        nimbat.sim.set_gate(False)
        closing.join(DEADLINE_S)
    assert not closing.is_alive()
    held.wait_for(2)
    assert session.get_stats()["replaced"] == 2


def test_a_closed_session_refuses_every_form(identity_model):
    session = open_session(identity_model)
    session.close()
    for call in (run_async_call(block=False), run_async_call(latest=True), submit_call(timeout=1.0)):
        with pytest.raises(RuntimeError, match="session is closed"):
            call(session)


def test_refusals_under_load_are_counted_one_for_one(models):
    """Four threads offer requests without waiting to a slow session: every refusal they see is counted,
    and every request taken is delivered."""
    path = models.write(latency_us=2000)
    with open_session(path, max_queue_size=2) as session:
        delivered = Callbacks()
        refused = [0] * 4
        taken = [0] * 4

        def offer(index):
            for _ in range(150):
                try:
                    session.run_async(None, feed_value(1.0), delivered, index, block=False)
                    taken[index] += 1
                except nimbat.QueueFull:
                    refused[index] += 1

        threads = [threading.Thread(target=offer, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert session.wait(DEADLINE_S)
        stats = session.get_stats()
        assert sum(refused) > 0
        assert stats["refused"] == sum(refused)
        assert stats["accepted"] == stats["completed"] == sum(taken)
        assert len(delivered.wait_for(sum(taken))) == sum(taken)


def test_percentiles_cover_the_simulated_run_time(models):
    """Runs of 20 ms on one worker, three of them queued at a time: every latency is at least a run, and
    most queue waits at least one run too. The upper bounds only guard against nonsense."""
    run_s = 0.020
    path = models.write(latency_us=int(run_s * 1e6))
    with open_session(path, max_queue_size=3) as session:
        futures = [session.submit(None, feed_value(float(i))) for i in range(16)]
        concurrent.futures.wait(futures, timeout=DEADLINE_S)
        assert session.wait(DEADLINE_S)
        stats = session.get_stats()
    latency, queue_wait = stats["latency"], stats["queue_wait"]
    assert latency["count"] == queue_wait["count"] == 16
    # A bucket's middle is within 1/16 of any value in it.
    assert run_s * 0.93 <= latency["p50"] <= latency["p90"] <= latency["p99"] < 30.0
    assert run_s * 0.93 <= queue_wait["p90"] <= queue_wait["p99"] < 30.0
    assert queue_wait["p50"] < latency["p50"]
    # A closed session keeps its figures.
    assert session.get_stats()["latency"] == latency


def test_a_new_session_has_no_percentiles(identity_model):
    with open_session(identity_model) as session:
        assert session.get_stats()["latency"] == {"p50": 0.0, "p90": 0.0, "p99": 0.0, "count": 0}


def test_outputs_copied_from_an_exhausted_pool_are_counted(identity_model):
    if not nimbat.runtime_offers_io_mem():
        pytest.skip("the runtime has no memory calls")
    with open_session(identity_model, io_mem=True) as session:
        # Each of the worker's input sets (at most four) has a pool lending at most three output sets.
        kept = [session.run(None, feed_value(float(i))) for i in range(24)]
        copied = session.get_stats()["copied_outputs"]
        # The pools lend at most a few output sets; the rest of the results kept were copied.
        assert 1 <= copied <= 24
        for i, results in enumerate(kept):
            np.testing.assert_array_equal(results[0], feed_value(float(i)))
        del kept
        fresh = [session.run(None, feed_value(1.0)) for _ in range(2)]
        assert session.get_stats()["copied_outputs"] == copied  # lent again once given back
        del fresh
