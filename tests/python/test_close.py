"""Waiting for what was accepted and closing: wait(), close(wait=True) and close(wait=False), the with block,
and the calls other threads, and the session's own callback, make meanwhile."""

from __future__ import annotations

import concurrent.futures
import os
import signal
import sys
import threading
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
from helpers import (
    DEADLINE_S,
    Callbacks,
    SimRuntime,
    feed_value,
    open_session,
    output,
    run_fault,
    tensor,
    wait_until,
)

CLOSED = "session is closed"


class Held:
    """A session with one worker whose first run_async request is held at the simulator's gate and `queued`
    more behind it; every callback is recorded, with the request's index as user_data."""

    def __init__(self, path, runtime: SimRuntime, queued: int, **options: Any) -> None:
        self.runtime = runtime
        runtime.clear_trace()
        self.session = open_session(path, max_queue_size=16, **options)
        self.callbacks = Callbacks()
        runtime.set_gate(True)
        for i in range(1 + queued):
            self.session.run_async(None, feed_value(float(i)), self.callbacks, i)
            if i == 0:
                runtime.wait_for_runs(1)

    def delivered(self) -> list[Any]:
        return [user_data for _, user_data, _ in self.callbacks.calls]

    def let_results_go(self) -> list[Any]:
        """What was delivered; the output arrays are dropped (with io_mem they hold their context's memory,
        and with it the context, until then)."""
        delivered = self.delivered()
        self.callbacks.calls.clear()
        return delivered

    def contexts_destroyed(self) -> bool:
        made = {e["ctx"] for kind in ("init", "dup") for e in self.runtime.events(kind)}
        return made <= {e["ctx"] for e in self.runtime.events("destroy")}


def in_thread(call: Callable[[], Any]) -> concurrent.futures.Future:
    """Runs `call` on a thread of its own; the future holds what it returned or raised."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(call)
    pool.shutdown(wait=False)
    return future


@pytest.fixture
def held(identity_model, sim_runtime):
    made = []

    def make(queued: int, **options: Any) -> Held:
        made.append(Held(identity_model, sim_runtime, queued, **options))
        return made[-1]

    yield make
    sim_runtime.set_gate(False)


# ---- wait ------------------------------------------------------------------------------------------------


def test_wait_returns_once_every_accepted_callback_has_run(held):
    h = held(4)
    assert h.session.wait(timeout=0.05) is False
    assert h.delivered() == []
    h.runtime.set_gate(False)
    assert h.session.wait() is True
    # Not merely due: every callback has returned by then.
    assert h.delivered() == [0, 1, 2, 3, 4]
    assert h.session.wait(0) is True


def test_wait_counts_the_requests_of_every_thread(identity_model, sim_runtime):
    session = open_session(identity_model, schedule="0,1,2", max_queue_size=64)
    callbacks = Callbacks()
    sim_runtime.set_gate(True)

    def submit(thread: int) -> None:
        for i in range(10):
            session.run_async(None, feed_value(float(i)), callbacks, (thread, i))

    threads = [threading.Thread(target=submit, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    waiter = in_thread(session.wait)
    sim_runtime.set_gate(False)
    assert waiter.result(timeout=DEADLINE_S) is True
    assert sorted(user_data for _, user_data, _ in callbacks.calls) == [
        (t, i) for t in range(4) for i in range(10)
    ]


def test_a_failed_request_counts_as_delivered(models, sim_runtime, callbacks):
    session = open_session(models.write([tensor()], [output()], faults=[run_fault(9.0)]))
    session.run_async(None, feed_value(9.0), callbacks, "failed")
    assert session.wait() is True
    assert callbacks.calls == [(None, "failed", "Inference failed")]


# ---- close -----------------------------------------------------------------------------------------------


# With io_mem the queued requests hold input sets of their contexts' runtime memory instead of copies.
PATHS = [{}, {"io_mem": True}]


@pytest.mark.parametrize("options", PATHS, ids=["copies", "io_mem"])
def test_close_delivers_everything_accepted_then_releases_the_contexts(held, options):
    h = held(3, **options)  # four requests: io_mem has at most four input sets per context
    closing = in_thread(h.session.close)
    # New requests are refused from the moment close() begins, on every thread.
    wait_until(lambda: "closed" in repr(h.session), "close to begin")
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        h.session.run_async(None, feed_value(1.0), h.callbacks)
    assert not closing.done()
    h.runtime.set_gate(False)
    closing.result(timeout=DEADLINE_S)
    assert h.let_results_go() == [0, 1, 2, 3]
    assert h.contexts_destroyed()


@pytest.mark.parametrize("options", PATHS, ids=["copies", "io_mem"])
def test_close_without_waiting_drops_what_is_queued_and_lets_the_run_in_hand_finish(held, options):
    h = held(3, **options)
    closing = in_thread(lambda: h.session.close(wait=False))
    wait_until(lambda: h.session.get_stats()["queued"] == 0, "the queue to be dropped")
    h.runtime.set_gate(False)
    closing.result(timeout=DEADLINE_S)
    # The engine is gone: no callback can come any more.
    assert h.let_results_go() == [0]
    assert h.contexts_destroyed()
    stats = h.session.get_stats()
    assert (stats["accepted"], stats["completed"], stats["dropped"], stats["in_flight"]) == (4, 1, 3, 0)


def test_a_close_on_another_thread_returns_only_once_the_close_in_progress_has_delivered(held):
    h = held(3)
    first = in_thread(h.session.close)
    wait_until(lambda: "closed" in repr(h.session), "the first close to begin")
    closer = []

    def close_again() -> None:
        h.session.close()  # the frame's only work: while it is on top, the thread is in close()

    def second_close() -> list[Any]:
        closer.append(threading.get_ident())
        close_again()
        return h.delivered()

    second = in_thread(second_close)
    wait_until(
        lambda: (
            closer and getattr(sys._current_frames().get(closer[0]), "f_code", None) is close_again.__code__
        ),
        "the second close to begin",
    )
    h.runtime.set_gate(False)
    assert second.result(timeout=DEADLINE_S) == [0, 1, 2, 3]
    first.result(timeout=DEADLINE_S)
    assert h.contexts_destroyed()


def test_a_close_inside_a_call_of_the_session_does_not_wait_for_the_close_in_progress(identity_model):
    # That close waits for the call to leave: waiting for it inside the call would never end. A watchdog
    # signal ends such a wait (the main thread runs signal handlers while it waits), failing the test.
    session = open_session(identity_model)
    first = []

    class ClosesTheSession:
        def __array__(self, dtype=None):
            first.append(in_thread(session.close))
            wait_until(lambda: "closed" in repr(session), "the other close to begin")
            session.close()
            return np.ones((1, 4), np.float32)

    def give_up(*_):
        raise TimeoutError("close() inside run() waited for the close() that waits for run()")

    previous = signal.signal(signal.SIGUSR1, give_up)
    watchdog = threading.Timer(DEADLINE_S, os.kill, (os.getpid(), signal.SIGUSR1))
    watchdog.start()
    try:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            session.run(None, ClosesTheSession())
    finally:
        watchdog.cancel()
        signal.signal(signal.SIGUSR1, previous)
    first[0].result(timeout=DEADLINE_S)


def test_whoever_waits_for_a_dropped_request_is_told_the_session_closed(held):
    h = held(0)
    futures = [h.session.submit(None, feed_value(float(i))) for i in range(3)]
    run = in_thread(lambda: h.session.run(None, feed_value(5.0)))
    wait_until(lambda: h.session.get_stats()["queued"] == 4, "the run to be queued")
    closing = in_thread(lambda: h.session.close(wait=False))
    for future in futures:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            future.result(timeout=DEADLINE_S)
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        run.result(timeout=DEADLINE_S)
    h.runtime.set_gate(False)
    closing.result(timeout=DEADLINE_S)
    assert h.delivered() == [0]


REFUSED_AFTER_CLOSE: dict[str, Callable[[Any], Any]] = {
    "run": lambda s: s.run(None, feed_value(1.0)),
    "batch": lambda s: s.run(None, np.ones((2, 4), np.float32), {"vusk_vandor_dispatch_batch": True}),
    "run_async": lambda s: s.run_async(None, feed_value(1.0), lambda *args: None),
    "run_pipeline": lambda s: s.run_pipeline(feed_value(1.0)),
    "drain_pipeline": lambda s: s.drain_pipeline(),
    "submit": lambda s: s.submit(None, feed_value(1.0)),
    "wait": lambda s: s.wait(),
}


def test_a_closed_session_refuses_requests_and_still_describes_itself(identity_model):
    session = open_session(identity_model, schedule="0,1")
    session.run(None, feed_value(1.0))
    described = (session.get_inputs(), session.get_outputs(), session.input_names, session.output_names)
    options = session.get_provider_options()
    text = repr(session)
    session.close()
    stats = session.get_stats()
    session.close()  # a second close does nothing
    for call in REFUSED_AFTER_CLOSE.values():
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call(session)
    assert (
        session.get_inputs(),
        session.get_outputs(),
        session.input_names,
        session.output_names,
    ) == described
    assert session.get_provider_options() == options
    assert repr(session) == text[:-1] + ", closed)"
    assert session.get_stats() == stats
    assert (stats["accepted"], stats["completed"], len(stats["workers"])) == (1, 1, 2)


def test_the_with_block_closes_waiting_for_its_requests(identity_model, callbacks):
    with open_session(identity_model) as session:
        for i in range(6):
            session.run_async(None, feed_value(float(i)), callbacks, i)
    assert [user_data for _, user_data, _ in callbacks.calls] == list(range(6))
    assert repr(session).endswith(", closed)")


def test_the_with_block_closes_when_it_raises(identity_model):
    with pytest.raises(ZeroDivisionError), open_session(identity_model) as session:
        session.run(None, feed_value(1.0))
        1 / 0  # noqa: B018 - the error the block ends with
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        session.run(None, feed_value(1.0))


@pytest.mark.parametrize(("wait", "delivered"), [(True, ["closer", 1, 2, 3]), (False, ["closer", 1])])
def test_close_in_the_sessions_own_callback_returns_at_once(models, sim_runtime, wait, delivered):
    held = Held(models.write([tensor()], [output()], faults=[run_fault(255.0)]), sim_runtime, queued=0)
    held.runtime.set_gate(False)
    assert held.callbacks.wait_for(1)
    held.callbacks.calls.clear()
    go = threading.Event()
    inside: list[str] = []

    def close_then_submit(results, user_data, err):
        go.wait(DEADLINE_S)
        held.session.close(wait=wait)
        try:
            held.session.run_async(None, feed_value(9.0), held.callbacks)
        except RuntimeError as error:
            inside.append(str(error))
        held.callbacks(results, user_data, err)

    sim_runtime.set_gate(True)
    # A failing run needs no core and passes the gate: its callback holds the callback thread while request
    # 1 is held in its run and 2 and 3 wait in the queue.
    held.session.run_async(None, feed_value(255.0), close_then_submit, "closer")
    for i in (1, 2, 3):
        held.session.run_async(None, feed_value(float(i)), held.callbacks, i)
        if i == 1:
            sim_runtime.wait_for_runs(2)
    go.set()
    # Back from close() with run 1 still held: a close that waited there would wait for itself.
    wait_until(lambda: inside == [CLOSED], "the callback to return from close")
    sim_runtime.set_gate(False)
    wait_until(held.contexts_destroyed, "the contexts to be released once the callback returned")
    assert held.delivered() == delivered


@pytest.mark.parametrize("wait", [True, False], ids=["wait", "no-wait"])
def test_the_figures_go_on_after_a_close_that_cannot_wait(identity_model, sim_runtime, wait):
    session = open_session(identity_model, max_queue_size=16)
    callbacks = Callbacks()

    def close_in_the_first(results, user_data, err):
        if user_data == 0:
            session.close(wait=wait)
        callbacks(results, user_data, err)

    sim_runtime.set_gate(True)
    for i in range(8):
        session.run_async(None, feed_value(float(i)), close_in_the_first, i)
    sim_runtime.set_gate(False)
    wait_until(lambda: session.get_stats()["in_flight"] == 0, "every request to be delivered or dropped")
    stats = session.get_stats()
    assert stats["accepted"] == 8
    assert stats["accepted"] == stats["completed"] + stats["failed"] + stats["dropped"]
    if wait:
        assert stats["completed"] == 8
        assert sorted(user_data for _, user_data, _ in callbacks.wait_for(8)) == list(range(8))


@pytest.mark.parametrize("wait", [True, False], ids=["wait", "no-wait"])
def test_close_while_other_threads_run_submit_and_pipeline(models, sim_runtime, wait):
    path = models.write(latency_us=200)
    session = open_session(path, schedule="0,1,2")
    started = threading.Barrier(6)
    outcomes: dict[str, list[str]] = {}
    callbacks = Callbacks()

    def loop(name: str, call: Callable[[int], Any]) -> None:
        seen = outcomes.setdefault(name, [])
        started.wait()
        for i in range(100_000):
            try:
                call(i)
            except RuntimeError as error:
                seen.append(str(error))
                return
        seen.append("never closed")

    accepted_async = []

    def run_async(i: int) -> None:
        session.run_async(None, feed_value(float(i)), callbacks, i)
        accepted_async.append(i)

    calls: dict[str, Callable[[int], Any]] = {
        "run": lambda i: np.testing.assert_allclose(session.run(None, feed_value(float(i)))[0], float(i)),
        "run_pipeline": lambda i: session.run_pipeline(feed_value(float(i)), depth=4),
        "run_async": run_async,
        "submit": lambda i: session.submit(None, feed_value(float(i))),
        "wait": lambda i: session.wait(),
    }
    threads = [threading.Thread(target=loop, args=item) for item in calls.items()]
    for t in threads:
        t.start()
    started.wait()
    wait_until(lambda: session.get_stats()["completed"] >= 200, "the threads to get going")
    session.close(wait=wait)
    for t in threads:
        t.join(DEADLINE_S)
    assert not any(t.is_alive() for t in threads)
    assert outcomes == {name: [CLOSED] for name in calls}
    stats = session.get_stats()
    assert stats["in_flight"] == 0
    assert stats["accepted"] == stats["completed"] + stats["failed"] + stats["dropped"]
    if wait:
        assert stats["dropped"] == 0
        # Every run_async request accepted was delivered before close returned.
        assert sorted(user_data for _, user_data, _ in callbacks.calls) == accepted_async
