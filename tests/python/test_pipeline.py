"""run_pipeline and drain_pipeline: results come back `depth` calls after their request, or at the drain;
reset, depth changes, errors, and each calling thread's own pipeline."""

from __future__ import annotations

import concurrent.futures
import gc
import signal
import threading
import weakref

import numpy as np
import pytest
from helpers import DEADLINE_S, feed_value, open_session, output, run_fault, tensor

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim


@pytest.fixture
def session(models):
    """x [1, 4] to same = x and plus = x + 100; a request starting with 255 fails in the runtime."""
    path = models.write(
        [tensor("x", dims=(1, 4))],
        [output("same"), output("plus", ops=[sim.scale(1.0, 100.0)])],
        faults=[run_fault(255.0)],
    )
    return open_session(path, schedule=[0, 1, 2], max_queue_size=4)


def call(session, value, *args, **kwargs):
    """One pipeline call with request `value`; the value of the result it returned, or None."""
    result = session.run_pipeline(feed_value(value), *args, **kwargs)
    if result is None:
        return None
    same, plus = result
    np.testing.assert_array_equal(plus, same + 100)
    return float(same[0, 0])


def test_default_depth_returns_each_result_three_calls_later(session):
    assert [call(session, v) for v in range(1, 8)] == [None, None, None, 1, 2, 3, 4]


def test_results_are_every_output_in_order(session):
    for _ in range(2):
        session.run_pipeline(feed_value(5.0), 2)
    same, plus = session.run_pipeline(feed_value(6.0), 2)
    np.testing.assert_array_equal(same, feed_value(5.0))
    np.testing.assert_array_equal(plus, feed_value(105.0))


def test_depth_one_returns_the_previous_result(session):
    assert [call(session, v, 1) for v in range(1, 5)] == [None, 1, 2, 3]


def test_reset_drops_what_is_pending(session):
    assert [call(session, v) for v in (1, 2, 3)] == [None, None, None]
    assert call(session, 4, reset=True) is None
    assert [call(session, v) for v in (5, 6, 7, 8)] == [None, None, 4, 5]


def test_a_new_depth_restarts_the_pipeline(session):
    assert [call(session, v) for v in (1, 2, 3)] == [None, None, None]
    assert [call(session, v, 2) for v in (4, 5, 6, 7)] == [None, None, 4, 5]


def test_depth_zero_is_refused_before_anything_is_submitted(session, sim_runtime):
    with pytest.raises(RuntimeError, match="^pipeline depth must be > 0$"):
        session.run_pipeline(feed_value(1.0), 0)
    assert sim_runtime.events("run") == []
    assert [call(session, v, 1) for v in (1, 2)] == [None, 1]


def test_an_input_error_leaves_the_pipeline_as_it_was(session):
    assert [call(session, v) for v in (1, 2)] == [None, None]
    with pytest.raises(
        RuntimeError,
        match=r"^Unsupported numpy dtype for RKNN input: float64; convert with \.astype\(np\.float32\)$",
    ):
        session.run_pipeline(feed_value(9.0, dtype=np.float64))
    with pytest.raises(
        RuntimeError,
        match=r"^Input rank mismatch: expected 2, got 1 \(shape \(4,\)\); add the batch axis: frame\[None\]$",
    ):
        session.run_pipeline(np.zeros(4, np.float32))
    assert [call(session, v) for v in (3, 4, 5)] == [None, 1, 2]


def test_a_failed_request_raises_in_its_turn_and_the_next_result_follows(session):
    assert [call(session, v, 2) for v in (1, 255, 3)] == [None, None, 1]
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        call(session, 4, 2)
    assert [call(session, v, 2) for v in (5, 6)] == [3, 4]


def drained(session):
    """The values of what drain_pipeline returned, each checked as `call` checks a result."""
    values = []
    for same, plus in session.drain_pipeline():
        np.testing.assert_array_equal(plus, same + 100)
        values.append(float(same[0, 0]))
    return values


@pytest.mark.parametrize(
    ("depth", "fed", "returned", "left"),
    [
        (3, [], [], []),
        (3, [1, 2], [None, None], [1, 2]),
        (3, [1, 2, 3, 4, 5], [None, None, None, 1, 2], [3, 4, 5]),
        (1, [1, 2], [None, 1], [2]),
    ],
    ids=["nothing_in_flight", "filling", "full", "depth_one"],
)
def test_drain_returns_what_is_in_flight_oldest_first(session, depth, fed, returned, left):
    assert [call(session, v, depth) for v in fed] == returned
    assert drained(session) == left
    assert drained(session) == []
    # Empty afterwards: the pipeline fills again before it hands back anything.
    assert [call(session, v, depth) for v in range(10, 10 + depth + 1)] == [None] * depth + [10]


def test_a_failed_request_ends_the_drain_and_drops_the_later_ones(session):
    assert [call(session, v) for v in (1, 255, 3)] == [None, None, None]
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        session.drain_pipeline()
    assert drained(session) == []
    assert [call(session, v) for v in (4, 5, 6, 7)] == [None, None, None, 4]


@pytest.mark.parametrize(
    ("fed", "before"),
    [((255, 2, 3), []), ((1, 255, 3), [1]), ((1, 2, 255), [1, 2])],
    ids=["first", "middle", "last"],
)
def test_the_drain_error_carries_the_results_before_the_failed_request(session, fed, before):
    assert [call(session, v) for v in fed] == [None] * len(fed)
    with pytest.raises(nimbat.DrainError, match="^Inference failed$") as raised:
        session.drain_pipeline()
    assert isinstance(raised.value, RuntimeError)
    assert [float(same[0, 0]) for same, plus in raised.value.results] == before
    assert drained(session) == []


def test_a_request_a_close_dropped_ends_the_drain_with_the_results_before_it(session, sim_runtime):
    # A closed session refuses a drain, so the close comes during it: from a signal handler, which the main
    # thread runs while it waits in the drain, and which lets the held runs go on.
    def close_and_let_go(signum, frame):
        session.close(wait=False)
        sim_runtime.set_gate(False)

    sim_runtime.clear_trace()
    sim_runtime.set_gate(True)
    previous = signal.signal(signal.SIGALRM, close_and_let_go)
    try:
        # Three requests held in their runs, one on each core, and two queued behind them.
        assert [call(session, v, 8) for v in range(1, 6)] == [None] * 5
        sim_runtime.wait_for_runs(3)
        # The handler must find the main thread inside the drain: a generous delay, as nothing moves while
        # the runs are held.
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(nimbat.DrainError, match="^session is closed$") as raised:
            session.drain_pipeline()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        sim_runtime.set_gate(False)
    assert [float(same[0, 0]) for same, plus in raised.value.results] == [1, 2, 3]


class CallerThread:
    """One long-lived thread that makes the calls handed to it, in order, so tests can interleave threads."""

    def __init__(self):
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)

    def __call__(self, fn, *args, **kwargs):
        return self._pool.submit(fn, *args, **kwargs).result(timeout=DEADLINE_S)

    def close(self):
        self._pool.shutdown()


@pytest.fixture
def two_threads():
    threads = CallerThread(), CallerThread()
    yield threads
    for thread in threads:
        thread.close()


def test_threads_feeding_at_once_get_only_their_own_frames(session):
    frames = 200
    got = {}

    def feed(thread):
        values = [call(session, thread * 1000 + i) for i in range(frames)]
        got[thread] = [v for v in values if v is not None] + drained(session)

    threads = [threading.Thread(target=feed, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DEADLINE_S)
    assert got == {t: [t * 1000 + i for i in range(frames)] for t in range(4)}


def test_reset_and_depth_act_on_the_calling_threads_pipeline_only(session, two_threads):
    a, b = two_threads
    assert [a(call, session, v) for v in (1, 2, 3)] == [None, None, None]
    assert b(call, session, 10, reset=True) is None
    assert b(call, session, 11, 2) is None  # a new depth restarts b's pipeline, dropping 10
    assert a(call, session, 4) == 1
    assert b(drained, session) == [11]
    assert a(drained, session) == [2, 3, 4]


def test_a_thread_that_ends_with_frames_in_flight_leaves_nothing_behind(session):
    first = threading.Thread(target=lambda: [call(session, v) for v in (1, 2, 3)])
    first.start()
    first.join(DEADLINE_S)
    # Thread ids are reused at once, so a pipeline left behind would reach one of these threads.
    for k in range(20):
        seen = []
        later = threading.Thread(
            target=lambda k=k, seen=seen: seen.extend([call(session, 100 + k), drained(session)])
        )
        later.start()
        later.join(DEADLINE_S)
        assert seen == [None, [100 + k]]


def test_a_session_may_go_before_a_thread_with_frames_in_its_pipeline(models):
    held = [open_session(models.write([tensor("x", dims=(1, 4))], [output("y")]), schedule=[0, 1, 2])]
    fed, go_on = threading.Event(), threading.Event()

    def feed():
        for v in (1, 2, 3):
            held[0].run_pipeline(feed_value(v))
        fed.set()
        go_on.wait(DEADLINE_S)

    thread = threading.Thread(target=feed)
    thread.start()
    assert fed.wait(DEADLINE_S)
    gone = weakref.ref(held[0])
    held.clear()
    gc.collect()
    assert gone() is None
    go_on.set()
    thread.join(DEADLINE_S)
    assert not thread.is_alive()
