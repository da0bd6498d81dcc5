"""submit(): a concurrent.futures.Future per request, resolving to what run returns or failing as run fails,
running from the moment the request is accepted, and usable with concurrent.futures.wait and as_completed."""

from __future__ import annotations

import concurrent.futures
import threading

import numpy as np
import pytest
from helpers import (
    DEADLINE_S,
    callback_circle_refusal,
    feed_value,
    open_session,
    output,
    run_fault,
    tensor,
    wait_until,
)


@pytest.fixture
def two_outputs(models):
    """y = 2x + 1 and z = x, from x of dims [1, 4]; a run whose first value is 255 fails."""
    scaled = output("y", ops=[{"op": "scale", "mul": 2.0, "add": 1.0}])
    return models.write([tensor("x")], [scaled, output("z")], faults=[run_fault(255.0)])


def test_futures_resolve_to_what_run_returns(two_outputs):
    session = open_session(two_outputs, schedule="0,1,2")
    values = [float(v) for v in range(12)]
    futures = {session.submit(["z", "y"], feed_value(v)): v for v in values}
    for future in concurrent.futures.as_completed(futures, timeout=DEADLINE_S):
        v = futures[future]
        z, y = future.result()
        np.testing.assert_array_equal(z, np.full((1, 4), v, np.float32))
        np.testing.assert_array_equal(y, np.full((1, 4), 2 * v + 1, np.float32))
    assert [len(f.result()) for f in futures] == [2] * 12
    np.testing.assert_array_equal(
        session.submit(None, feed_value(3.0)).result()[0], session.run(None, feed_value(3.0))[0]
    )


def test_a_failed_run_fails_only_its_own_future(two_outputs):
    session = open_session(two_outputs, schedule="0,1")
    futures = [session.submit(None, feed_value(v)) for v in (1.0, 255.0, 2.0)]
    done, not_done = concurrent.futures.wait(futures, timeout=DEADLINE_S)
    assert not_done == set()
    assert [f.exception() is None for f in futures] == [True, False, True]
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        futures[1].result()
    assert futures[2].result()[1].tolist() == [[2.0] * 4]


def test_a_future_is_running_from_acceptance_and_cannot_be_cancelled(identity_model, sim_runtime):
    session = open_session(identity_model)
    sim_runtime.set_gate(True)
    future = session.submit(None, feed_value(1.0))
    try:
        assert future.running()
        assert future.cancel() is False
        assert not future.done()
    finally:
        sim_runtime.set_gate(False)
    assert future.result(timeout=DEADLINE_S)[0].tolist() == [[1.0] * 4]
    assert not future.cancelled()


def test_done_callbacks_run_once_resolved(identity_model):
    session = open_session(identity_model)
    seen = []
    resolved = threading.Event()

    def note(future):
        seen.append(future.result()[0][0, 0])
        resolved.set()

    session.submit(None, feed_value(7.0)).add_done_callback(note)
    assert resolved.wait(DEADLINE_S)
    assert seen == [7.0]


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((["nope"], feed_value(1.0)), RuntimeError, "^Unknown output name: nope$"),
        (
            (None, np.zeros((1, 4), np.float64)),
            RuntimeError,
            r"^Unsupported numpy dtype for RKNN input: float64; convert with \.astype\(np\.float32\)$",
        ),
        (
            (None, feed_value(1.0), {"vusk_vandor_dispatch_batch": True}),
            RuntimeError,
            "^submit does not support vusk_vandor_dispatch_batch=True$",
        ),
    ],
    ids=["output-name", "dtype", "batch"],
)
def test_what_run_would_refuse_at_once_is_raised_by_submit(identity_model, args, error, message):
    session = open_session(identity_model)
    with pytest.raises(error, match=message):
        session.submit(*args)
    assert session.get_stats()["accepted"] == 0


def test_submit_waits_for_room_and_is_taken_once_there_is(identity_model, sim_runtime):
    session = open_session(identity_model, max_queue_size=1)
    sim_runtime.set_gate(True)
    first = session.submit(None, feed_value(1.0))
    sim_runtime.wait_for_runs(1)
    second = session.submit(None, feed_value(2.0))
    pool = concurrent.futures.ThreadPoolExecutor(1)
    third = pool.submit(session.submit, None, feed_value(3.0))
    try:
        wait_until(lambda: session.get_stats()["waiting_for_room"] == 1, "the third to wait for room")
        assert not third.done()
    finally:
        sim_runtime.set_gate(False)
    results = [
        f.result(timeout=DEADLINE_S)[0][0, 0] for f in (first, second, third.result(timeout=DEADLINE_S))
    ]
    pool.shutdown()
    assert results == [1.0, 2.0, 3.0]


# In the callbacks the session's callback thread runs (a done callback of one of its futures, or a run_async
# callback), a wait for a pending future of that session could only end once the thread it holds up resolved
# it; a wait for another session's future is served by that session's own callback thread.
@pytest.mark.parametrize("waits_in", ["done_callback", "run_async_callback"])
@pytest.mark.parametrize("method", ["result", "exception"])
def test_a_future_refuses_a_wait_on_its_own_callback_thread(
    models, identity_model, sim_runtime, waits_in, method
):
    session = open_session(identity_model)
    other = open_session(models.write([tensor("x")], [output("y", ops=[{"op": "scale", "mul": 3.0}])]))
    futures, seen = {}, {}
    finished = threading.Event()

    def wait_for_both(*_):
        for name, target in (("own", session), ("other", other)):
            futures[name] = target.submit(None, feed_value(2.0))
            try:
                # A generous timeout: without the refusal it would run out rather than end the test early.
                seen[name] = getattr(futures[name], method)(timeout=DEADLINE_S)
            except Exception as error:  # what the wait raised is what is checked
                seen[name] = error
        finished.set()

    # Held until the done callback is attached: attached to a future already done, it would run right here.
    sim_runtime.set_gate(True)
    try:
        if waits_in == "done_callback":
            session.submit(None, feed_value(1.0)).add_done_callback(wait_for_both)
        else:
            session.run_async(None, feed_value(1.0), wait_for_both)
    finally:
        sim_runtime.set_gate(False)
    assert finished.wait(DEADLINE_S)
    assert isinstance(seen["own"], RuntimeError)
    assert str(seen["own"]) == (
        "a future of submit cannot be waited for on its session's own callback thread, which is the thread "
        "that resolves it; use add_done_callback"
    )
    assert futures["own"].result(timeout=DEADLINE_S)[0].tolist() == [[2.0] * 4]
    if method == "result":
        assert seen["other"][0].tolist() == [[6.0] * 4]
    else:
        assert seen["other"] is None


FUTURE_CIRCLE = (
    "a future of submit cannot be waited for in this callback: its session is waiting in its own callback "
    "for this callback's session; use add_done_callback"
)
RUN_CIRCLE = callback_circle_refusal("run")


# A's callback waits for a future of B while B's callback waits for A (for a future, or in run): each waits
# for a result only the other's callback thread can deliver, once its callback has returned. Whichever comes
# second is refused, and the first then gets its result.
@pytest.mark.parametrize("b_waits_with", ["future", "run"])
def test_callbacks_of_two_sessions_never_wait_for_each_other_through_futures(
    models, identity_model, b_waits_with
):
    a = open_session(identity_model)
    b = open_session(models.write([tensor("x")], [output("y", ops=[{"op": "scale", "mul": 3.0}])]))
    both_submitted = threading.Event()
    seen = {}
    finished = {"a": threading.Event(), "b": threading.Event()}

    def record(name, wait):
        try:
            seen[name] = wait()[0].tolist()
        except RuntimeError as error:
            seen[name] = str(error)
        finished[name].set()

    def in_a(*_):
        both_submitted.wait(DEADLINE_S)
        record("a", lambda: b.submit(None, feed_value(1.0)).result(timeout=DEADLINE_S))

    def in_b(*_):
        if b_waits_with == "future":
            record("b", lambda: a.submit(None, feed_value(2.0)).result(timeout=DEADLINE_S))
        else:
            record("b", lambda: a.run(None, feed_value(2.0)))

    a.run_async(None, feed_value(0.0), in_a)
    b.run_async(None, feed_value(0.0), in_b)
    both_submitted.set()
    assert all(event.wait(DEADLINE_S) for event in finished.values()), seen
    assert [name for name in ("a", "b") if isinstance(seen[name], str)] in (["a"], ["b"]), seen
    assert seen["a"] in (FUTURE_CIRCLE, [[3.0] * 4])
    assert seen["b"] in (FUTURE_CIRCLE if b_waits_with == "future" else RUN_CIRCLE, [[2.0] * 4])
