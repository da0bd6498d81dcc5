"""run_pipeline: results come back `depth` calls after their request; reset, depth changes and errors."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import feed_value, open_session, output, run_fault, tensor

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
    with pytest.raises(RuntimeError, match="^Unsupported numpy dtype for RKNN input$"):
        session.run_pipeline(feed_value(9.0, dtype=np.float64))
    with pytest.raises(RuntimeError, match="^Input rank mismatch: expected 2, got 1$"):
        session.run_pipeline(np.zeros(4, np.float32))
    assert [call(session, v) for v in (3, 4, 5)] == [None, 1, 2]


def test_a_failed_request_raises_in_its_turn_and_the_next_result_follows(session):
    assert [call(session, v, 2) for v in (1, 255, 3)] == [None, None, 1]
    with pytest.raises(RuntimeError, match="^Inference failed$"):
        call(session, 4, 2)
    assert [call(session, v, 2) for v in (5, 6)] == [3, 4]
