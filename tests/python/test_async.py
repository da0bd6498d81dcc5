"""run_async: callbacks and their arguments, refusals, order, saturation, lifetime."""

from __future__ import annotations

import gc
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from helpers import DEADLINE_S, feed_value, open_session, output, run_fault, tensor, wait_until

from vusk_tolvane_nimbat_async import sim


@pytest.fixture
def model(models):
    """x [1, 4] to doubled = 2x and shifted = x + 1; a request starting with 255 fails in the runtime."""
    return models.write(
        [tensor("x", dims=(1, 4))],
        [output("doubled", ops=[sim.scale(2.0)]), output("shifted", ops=[sim.scale(1.0, 1.0)])],
        faults=[run_fault(255.0)],
    )


def test_success_passes_results_user_data_and_an_empty_error(model, callbacks):
    session = open_session(model)
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    user_data = object()
    assert session.run_async(None, x, callbacks, user_data) is None
    ((results, got_user_data, err),) = callbacks.wait_for(1)
    assert got_user_data is user_data
    assert err == "" and type(err) is str
    assert isinstance(results, list) and len(results) == 2
    np.testing.assert_array_equal(results[0], x * 2)
    np.testing.assert_array_equal(results[1], x + 1)


def test_user_data_defaults_to_none_and_outputs_follow_output_names(model, callbacks):
    session = open_session(model)
    x = feed_value(3.0)
    session.run_async(["shifted", "doubled", "shifted"], x, callbacks)
    ((results, user_data, err),) = callbacks.wait_for(1)
    assert user_data is None and err == ""
    np.testing.assert_array_equal(results[0], x + 1)
    np.testing.assert_array_equal(results[1], x * 2)
    assert np.shares_memory(results[0], results[2])


def test_a_failed_task_reports_inference_failed(model, callbacks):
    session = open_session(model)
    session.run_async(None, feed_value(255.0), callbacks, "tag")
    session.run_async(None, feed_value(1.0), callbacks, "next")
    first, second = callbacks.wait_for(2)
    assert first == (None, "tag", "Inference failed")
    assert second[1:] == ("next", "")


@pytest.mark.parametrize(
    ("callback", "run_options", "feed", "message"),
    [
        (None, None, feed_value(1.0), "callback must be callable"),
        (3, None, feed_value(1.0), "callback must be callable"),
        (3, {"vusk_vandor_dispatch_batch": True}, 5, "callback must be callable"),
        (
            print,
            {"vusk_vandor_dispatch_batch": True},
            5,
            "run_async does not support vusk_vandor_dispatch_batch=True",
        ),
        (
            print,
            {"vusk_vandor_dispatch_batch": "on"},
            5,
            "run_async does not support vusk_vandor_dispatch_batch=True",
        ),
        (print, {"vusk_vandor_dispatch_batch": "x"}, 5, "vusk_vandor_dispatch_batch must be a boolean"),
        (print, None, 5, "input_feed must be a numpy array, list/tuple, or dict"),
        (
            print,
            None,
            feed_value(1.0, dtype=np.float64),
            "Unsupported numpy dtype for RKNN input: float64; convert with .astype(np.float32)",
        ),
    ],
    ids=lambda value: repr(value)[:40],
)
def test_refusals_submit_nothing(model, sim_runtime, callback, run_options, feed, message):
    session = open_session(model)
    with pytest.raises(RuntimeError) as raised:
        session.run_async(None, feed, callback, None, run_options)
    assert str(raised.value) == message
    assert sim_runtime.events("run") == []


def test_output_name_errors_come_before_the_inputs(model):
    with pytest.raises(RuntimeError, match="^Unknown output name: nope$"):
        open_session(model).run_async(["nope"], 5, print)


class Unprintable:
    def __repr__(self):
        raise RuntimeError("no repr")


# The user_data of the request whose callback raised, and how the report names it (as reprlib shortens it).
REPORTED_USER_DATA = [
    pytest.param({"frame": 7}, r"\{'frame': 7\}", id="dict"),
    pytest.param("x" * 100, r"'x{12}\.\.\.x{13}'", id="long-str"),
    pytest.param(Unprintable(), r"<Unprintable instance at 0x[0-9a-f]+>", id="repr-raises"),
]


@pytest.mark.parametrize(("user_data", "named"), REPORTED_USER_DATA)
def test_a_raising_callback_is_reported_by_name_and_user_data_and_later_ones_still_arrive(
    model, callbacks, monkeypatch, user_data, named
):
    reported = []
    reported_cond = threading.Condition()

    def hook(unraisable):
        with reported_cond:
            reported.append(unraisable)
            reported_cond.notify_all()

    monkeypatch.setattr(sys, "unraisablehook", hook)

    def raising(results, user_data, err):
        raise ValueError("callback broke")

    session = open_session(model)
    session.run_async(None, feed_value(1.0), raising, user_data)
    session.run_async(None, feed_value(2.0), callbacks, "after")
    ((results, got_user_data, err),) = callbacks.wait_for(1)
    assert got_user_data == "after" and err == ""
    np.testing.assert_array_equal(results[0], feed_value(4.0))
    with reported_cond:
        assert reported_cond.wait_for(lambda: reported, timeout=60)
    (unraisable,) = reported
    assert unraisable.exc_type is ValueError and str(unraisable.exc_value) == "callback broke"
    # The default hook prints "<err_msg>: <repr(object)>".
    assert unraisable.object is raising
    assert re.fullmatch(f"Exception ignored in run_async callback for user_data={named}", unraisable.err_msg)


# The report as the default hook prints it, and as it prints a hook of the program's own that raised; the
# same text on every CPython version, whatever call the module reports through.
REPORT_PROGRAM = """
import sys
import numpy as np
from vusk_tolvane_nimbat_async import InferenceSession, demo

session = InferenceSession(demo.make_sample_model(sys.argv[1]))

def on_done(results, user_data, err):
    raise ValueError("callback broke")

def hook_that_breaks(unraisable):
    raise KeyError("hook broke")

session.run_async(None, np.zeros((1, 3, 16, 16), np.uint8), on_done, 7)
assert session.wait(60)
sys.unraisablehook = hook_that_breaks
session.run_async(None, np.zeros((1, 3, 16, 16), np.uint8), on_done, 8)
assert session.wait(60)
"""


def test_the_report_of_a_raising_callback_and_of_a_raising_hook_read_as_cpythons(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", REPORT_PROGRAM, str(tmp_path / "model.rknn")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = [
        line
        for line in done.stderr.splitlines()
        if line.startswith(("Exception ignored", "ValueError", "KeyError"))
    ]
    assert [re.sub(" at 0x[0-9a-f]+", "", line) for line in lines] == [
        "Exception ignored in run_async callback for user_data=7: <function on_done>",
        "ValueError: callback broke",
        "Exception ignored in sys.unraisablehook: <function hook_that_breaks>",
        "KeyError: 'hook broke'",
    ], done.stderr


def test_quick_calls_are_delivered_in_call_order_one_at_a_time_on_one_other_thread(models, callbacks):
    # Three cores and a short run time let later requests finish before earlier ones.
    path = models.write([tensor("x", dims=(1, 4))], [output("y")], latency_us=300)
    session = open_session(path, schedule=[0, 1, 2], max_queue_size=16)
    for i in range(10):
        session.run_async(None, feed_value(float(i)), callbacks, i)
    calls = callbacks.wait_for(10)
    assert [user_data for _, user_data, _ in calls] == list(range(10))
    assert [float(results[0][0, 0]) for results, _, _ in calls] == [float(i) for i in range(10)]
    assert len(set(callbacks.thread_ids)) == 1
    assert callbacks.thread_ids[0] != threading.get_ident()
    assert callbacks.most_at_once == 1


def test_a_callback_may_submit_again(model, callbacks):
    session = open_session(model)

    def chain(results, user_data, err):
        callbacks(results, user_data, err)
        if user_data < 3:
            session.run_async(None, feed_value(float(user_data + 1)), chain, user_data + 1)

    session.run_async(None, feed_value(0.0), chain, 0)
    calls = callbacks.wait_for(4)
    assert [(float(results[0][0, 0]), user_data, err) for results, user_data, err in calls] == [
        (0.0, 0, ""),
        (2.0, 1, ""),
        (4.0, 2, ""),
        (6.0, 3, ""),
    ]


def test_callbacks_submitting_again_are_never_refused_for_the_completion_backlog(model):
    # Thirty completions wait at once, far past the backlog bound; only the callback thread, the one
    # submitting here, can drain them.
    session = open_session(model)
    delivered, errors = [], []
    changed = threading.Condition()

    def submit_once_more(results, user_data, err):
        with changed:
            delivered.append(user_data)
            changed.notify_all()
        if user_data < 30:
            try:
                session.run_async(None, feed_value(1.0), submit_once_more, user_data + 30)
            except RuntimeError as error:
                with changed:
                    errors.append(str(error))
                    changed.notify_all()

    for i in range(30):
        session.run_async(None, feed_value(1.0), submit_once_more, i)
    with changed:
        changed.wait_for(lambda: len(delivered) == 60 or errors, timeout=DEADLINE_S)
    assert errors == []
    assert sorted(delivered) == list(range(60))


def test_a_thousand_requests_release_callbacks_user_data_and_inputs(model):
    session = open_session(model)
    x = feed_value(1.0)
    user_data = object()
    delivered = threading.Semaphore(0)
    wrong = []

    def callback(results, got_user_data, err):
        if err or got_user_data is not user_data or results[0][0, 0] != 2.0:
            wrong.append((err, got_user_data))
        delivered.release()

    counts = (sys.getrefcount(callback), sys.getrefcount(user_data), sys.getrefcount(x))
    for _ in range(1000):
        session.run_async(None, x, callback, user_data)
    for _ in range(1000):
        assert delivered.acquire(timeout=60)
    assert wrong == []
    # The engine drops its copies of a completion just after it ran; wait for the last ones.
    wait_until(
        lambda: (sys.getrefcount(callback), sys.getrefcount(user_data), sys.getrefcount(x)) == counts,
        "the references to return to their starting counts",
    )


def test_a_saturated_callback_thread_times_submissions_out(model, callbacks):
    release = threading.Event()
    first_started = threading.Event()

    def slow(results, user_data, err):
        if user_data == 0:
            first_started.set()
            release.wait(120)
        callbacks(results, user_data, err)

    session = open_session(model)
    session.run_async(None, feed_value(0.0), slow, 0)
    assert first_started.wait(60)
    accepted = 1
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError) as raised:
            while accepted < 100:
                started = time.monotonic()
                session.run_async(None, feed_value(float(accepted)), slow, accepted)
                accepted += 1
        waited = time.monotonic() - started
    finally:
        release.set()
    assert str(raised.value) == "run_async submit timed out: async queue/callback pipeline is saturated"
    assert waited >= 10.0
    # Eight completions wait behind the slow one (the queue may hold a few more tasks) before any refusal.
    assert 9 <= accepted <= 9 + 3 + 1
    calls = callbacks.wait_for(accepted)
    assert [user_data for _, user_data, _ in calls] == list(range(accepted))


def test_deleting_a_session_with_requests_in_flight(models, callbacks, sim_runtime):
    path = models.write([tensor("x", dims=(1, 4))], [output("y")], latency_us=500_000)
    session = open_session(path, max_queue_size=8)
    (made,) = sim_runtime.events("init")
    user_data = object()
    counts = (sys.getrefcount(callbacks), sys.getrefcount(user_data))
    for i in range(3):
        session.run_async(None, feed_value(float(i)), callbacks, user_data)
    assert [session.run_pipeline(feed_value(10.0 + i)) for i in range(3)] == [None, None, None]
    sim_runtime.wait_for_runs(1)
    del session
    gc.collect()
    # Only the request already running can still be delivered; the queued ones are dropped unseen.
    assert len(callbacks.calls) <= 1
    assert all(err == "" for _, _, err in callbacks.calls)
    callbacks.calls.clear()
    assert (sys.getrefcount(callbacks), sys.getrefcount(user_data)) == counts
    assert {"ctx": made["ctx"]} in sim_runtime.events("destroy")
