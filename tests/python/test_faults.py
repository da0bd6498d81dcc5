"""Every runtime call failing, through the simulator's fault rules, seen from Python.

One table: each case names the failing call and where it fails. A failure at start-up must raise its
own message and leave no context behind; a failure of one request must reach that request alone (as
the failed-result path of run, batch dispatch, run_async and run_pipeline) while the same session goes
on serving correct results; a failed release at shutdown must stay inside the engine.
"""

from __future__ import annotations

import gc
import pathlib
import subprocess
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pytest
from helpers import ModelFiles, SimRuntime, open_session, output, tensor

from vusk_tolvane_nimbat_async import sim

DEADLINE_S = 60.0
SIM_INCLUDE = pathlib.Path(__file__).resolve().parents[2] / "sim" / "include"

# Query commands of the runtime interface.
IN_OUT_NUM, INPUT_ATTR, OUTPUT_ATTR, SDK_VERSION, INPUT_DYNAMIC_RANGE, CURRENT_OUTPUT_ATTR = (
    0,
    1,
    2,
    5,
    13,
    15,
)

PLUGIN_SOURCE = r"""
#include <string.h>
#include "rknn_custom_op.h"

static int twice(const rknn_custom_op_tensor* in, rknn_custom_op_tensor* out, void* user_data) {
    (void)user_data;
    for (uint64_t i = 0; i < in->n_elems; ++i) out->data[i] = 2.0f * in->data[i];
    return 0;
}

rknn_custom_op* get_rknn_custom_op(void) {
    static rknn_custom_op op;
    strcpy(op.op_type, "cstTwice");
    op.compute = twice;
    return &op;
}
"""


@dataclass(frozen=True)
class FaultCase:
    """One failing runtime call. `phase` is startup, ignored, task or shutdown.

    startup: construction raises `error`, after `made` contexts were created.
    ignored: a start-up call whose failure is not an error; the session serves correct results.
    task: the request numbered `failing` fails (`fails` False: the call's failure is not a request
    failure and every request succeeds).
    shutdown: deleting the session raises nothing; one context stays unreleased.
    """

    faults: tuple[sim.Fault, ...]
    phase: str
    error: str | None = None
    made: int = 1
    fails: bool = True
    model: str = "static"
    options: dict[str, Any] = field(default_factory=dict)
    failing: int = 1  # the request that fails: FAILING, unless the case says otherwise


# Every model below starts its worker contexts with one context per worker; with one worker the
# requests run one after another, so "the second call of X" is the second request.
FAILING = 1

CASES = {
    # ---- start-up --------------------------------------------------------------------------------------
    "init_first_context": FaultCase(
        (sim.Fault("rknn_init", -6),), "startup", "rknn_init failed with error code: -6", made=0
    ),
    "init_extra_context": FaultCase(
        (sim.Fault("rknn_init", -3, after=1),),
        "startup",
        "rknn_init failed with error code: -3",
        made=1,
        options={"threads_per_core": 2, "disable_dup_context": True},
    ),
    "dup_context": FaultCase(
        (sim.Fault("rknn_dup_context", -4, after=1),),
        "startup",
        "rknn_dup_context failed with error code: -4",
        made=2,
        options={"threads_per_core": 3},
    ),
    "query_io_num": FaultCase(
        (sim.Fault("rknn_query", -5, cmd=IN_OUT_NUM),),
        "startup",
        "rknn_query for IO num failed with error code: -5",
    ),
    "query_input_attr": FaultCase(
        (sim.Fault("rknn_query", -5, cmd=INPUT_ATTR, index=1),),
        "startup",
        "Failed to query input attr for index 1",
        model="two_by_two",
    ),
    "query_output_attr": FaultCase(
        (sim.Fault("rknn_query", -9, cmd=OUTPUT_ATTR, index=1),),
        "startup",
        "Failed to query output attr for index 1",
        model="two_by_two",
    ),
    "set_core_mask": FaultCase(
        (sim.Fault("rknn_set_core_mask", -10, after=1),),
        "startup",
        "rknn_set_core_mask failed for thread 1 with error code: -10",
        made=2,
        options={"threads_per_core": 2},
    ),
    "register_custom_ops": FaultCase(
        (sim.Fault("rknn_register_custom_ops", -5, after=1),),
        "startup",
        "rknn_register_custom_ops fail! ret = -5",
        made=2,
        model="custom",
        options={"threads_per_core": 2},
    ),
    # A failed version query and a failed dynamic-range query are not start-up failures.
    "query_sdk_version_of_an_old_runtime": FaultCase(
        (sim.Fault("rknn_query", -1, cmd=SDK_VERSION),), "ignored", model="old_runtime"
    ),
    "query_dynamic_range": FaultCase(
        (sim.Fault("rknn_query", -1, cmd=INPUT_DYNAMIC_RANGE),), "ignored", model="dynamic"
    ),
    # ---- one request ------------------------------------------------------------------------------------
    "inputs_set": FaultCase((sim.Fault("rknn_inputs_set", -8, after=FAILING, times=1),), "task"),
    "run": FaultCase((sim.Fault("rknn_run", -1, after=FAILING, times=1),), "task"),
    "run_of_one_chosen_request": FaultCase((sim.Fault("rknn_run", -3, when_first_value=FAILING),), "task"),
    "outputs_get": FaultCase((sim.Fault("rknn_outputs_get", -9, after=FAILING, times=1),), "task"),
    # A context is given shapes only when they change, so only the first request, of the first shape,
    # calls it; after the failure the next request sets them again.
    "set_input_shapes": FaultCase(
        (sim.Fault("rknn_set_input_shapes", -15, times=1),), "task", model="dynamic", failing=0
    ),
    # The current-attribute query falls back on the plain one; only both failing fail the request.
    "query_current_output_attr": FaultCase(
        (sim.Fault("rknn_query", -1, cmd=CURRENT_OUTPUT_ATTR, index=0, after=FAILING, times=1),),
        "task",
        fails=False,
        model="dynamic",
    ),
    "query_current_and_plain_output_attr": FaultCase(
        (
            sim.Fault("rknn_query", -1, cmd=CURRENT_OUTPUT_ATTR, index=0, after=FAILING, times=1),
            # start-up asks for output 0 once; the request's fallback is the second call
            sim.Fault("rknn_query", -1, cmd=OUTPUT_ATTR, index=0, after=1, times=1),
        ),
        "task",
        model="dynamic",
    ),
    "outputs_release": FaultCase(
        (sim.Fault("rknn_outputs_release", -1, after=FAILING, times=1),), "task", fails=False
    ),
    # ---- shutdown ---------------------------------------------------------------------------------------
    "destroy": FaultCase(
        (sim.Fault("rknn_destroy", -7, times=1),), "shutdown", made=2, options={"threads_per_core": 2}
    ),
}

MODES = ("run", "batch", "run_async", "run_pipeline")


def expected(value: float, width: int = 4) -> np.ndarray:
    return np.full((1, width), 2.0 * value + 1.0, dtype=np.float32)


def feed(value: float, width: int = 4) -> np.ndarray:
    return np.full((1, width), value, dtype=np.float32)


@pytest.fixture(scope="module")
def plugin(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A custom operator plugin doubling its input, compiled for this test run."""
    directory = tmp_path_factory.mktemp("plugin")
    source = directory / "librkcst_twice.c"
    source.write_text(PLUGIN_SOURCE)
    library = directory / "librkcst_twice.so"
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-I", str(SIM_INCLUDE), "-o", str(library), str(source)], check=True
    )
    return library


def write_model(models: ModelFiles, kind: str, faults: tuple[sim.Fault, ...]) -> pathlib.Path:
    """y = 2x + 1 of a float32 input x [1, 4], in the variants the cases need."""
    doubled_plus_one = [sim.scale(2.0, 1.0)]
    if kind == "two_by_two":
        return models.write(
            [tensor("a"), tensor("b")],
            [output("y", doubled_plus_one), output("z", from_input=1)],
            faults=faults,
        )
    if kind == "dynamic":
        shapes = tensor("x", dims=(1, 4), shapes=[[1, 4], [1, 6]])
        return models.write([shapes], [output("y", doubled_plus_one)], faults=faults)
    if kind == "custom":
        ops = [sim.custom("cstTwice")]
        return models.write([tensor("x")], [output("y", ops)], faults=faults)
    extra = {"api_version": "1.6.0 (old)"} if kind == "old_runtime" else {}
    return models.write([tensor("x")], [output("y", doubled_plus_one)], faults=faults, **extra)


def contexts_created(runtime: SimRuntime) -> set[str]:
    return {e["ctx"] for kind in ("init", "dup") for e in runtime.events(kind)}


def contexts_destroyed(runtime: SimRuntime) -> set[str]:
    return {e["ctx"] for e in runtime.events("destroy")}


class Deliveries:
    """run_async callbacks by user data, each counted."""

    def __init__(self) -> None:
        self.calls: dict[Any, list[tuple[Any, str]]] = {}
        self._cond = threading.Condition()

    def __call__(self, results: Any, user_data: Any, err: str) -> None:
        with self._cond:
            self.calls.setdefault(user_data, []).append((results, err))
            self._cond.notify_all()

    def wait_for(self, count: int) -> None:
        with self._cond:
            arrived = self._cond.wait_for(lambda: len(self.calls) >= count, timeout=DEADLINE_S)
        assert arrived, f"{len(self.calls)} of {count} callbacks arrived"


def check_run(session: Any, failing: int | None) -> None:
    for i in range(4):
        if i == failing:
            with pytest.raises(RuntimeError, match="^Inference failed$"):
                session.run(None, feed(i))
        else:
            np.testing.assert_array_equal(session.run(None, feed(i))[0], expected(i))


def check_batch(session: Any, failing: int | None) -> None:
    batches = [[0, 1, 2], [3, 4]]
    for values in batches:
        batch = np.concatenate([feed(v) for v in values])
        options = {"vusk_vandor_dispatch_batch": True}
        if failing in values:
            with pytest.raises(RuntimeError, match="^Inference failed in batch mode$"):
                session.run(None, batch, options)
        else:
            (out,) = session.run(None, batch, options)
            np.testing.assert_array_equal(out, np.concatenate([expected(v) for v in values]))


def check_run_async(session: Any, failing: int | None) -> None:
    deliveries = Deliveries()
    for i in range(4):
        session.run_async(None, feed(i), deliveries, i)
    deliveries.wait_for(4)
    for i in range(4):
        assert len(deliveries.calls[i]) == 1, f"request {i} called back {len(deliveries.calls[i])} times"
        ((results, err),) = deliveries.calls[i]
        if i == failing:
            assert (results, err) == (None, "Inference failed")
        else:
            assert err == ""
            np.testing.assert_array_equal(results[0], expected(i))


def check_run_pipeline(session: Any, failing: int | None) -> None:
    depth = 2
    for i in range(4 + depth):
        oldest = i - depth
        if oldest < 0:
            assert session.run_pipeline(feed(i), depth) is None
        elif oldest == failing:
            with pytest.raises(RuntimeError, match="^Inference failed$"):
                session.run_pipeline(feed(i), depth)
        else:
            np.testing.assert_array_equal(session.run_pipeline(feed(i), depth)[0], expected(oldest))


CHECKS: dict[str, Callable[[Any, int | None], None]] = {
    "run": check_run,
    "batch": check_batch,
    "run_async": check_run_async,
    "run_pipeline": check_run_pipeline,
}


def params() -> list[Any]:
    table = []
    for name, case in CASES.items():
        modes = {"task": MODES, "ignored": ("run",)}.get(case.phase, (None,))
        for mode in modes:
            table.append(pytest.param(case, mode, id=f"{name}-{mode}" if mode else name))
    return table


@pytest.mark.parametrize(("case", "mode"), params())
def test_fault(
    case: FaultCase, mode: str | None, models: ModelFiles, sim_runtime: SimRuntime, request
) -> None:
    path = write_model(models, case.model, case.faults)
    options = dict(case.options)
    if case.model == "custom":
        options["custom_op_path"] = str(request.getfixturevalue("plugin"))

    if case.phase == "startup":
        with pytest.raises(RuntimeError) as raised:
            if case.model == "custom":
                with pytest.warns(UserWarning, match="^Custom op loading requested"):
                    open_session(path, **options)
            else:
                open_session(path, **options)
        assert str(raised.value) == case.error
        del raised
    else:
        session = open_session(path, **options)
        if mode is not None:
            CHECKS[mode](session, case.failing if case.phase == "task" and case.fails else None)
        del session
        gc.collect()

    created = contexts_created(sim_runtime)
    assert len(created) == case.made, sim_runtime.trace()
    unreleased = created - contexts_destroyed(sim_runtime)
    assert len(unreleased) == (1 if case.phase == "shutdown" else 0), sim_runtime.trace()


def test_fault_rules_know_the_calls_the_runtime_knows(sim_runtime: SimRuntime) -> None:
    # `sim.Fault` refuses a call name before the model file is written; the runtime reads rules by the
    # names of its own list. A name in one list only is a rule that is refused or never fires.
    assert sorted(sim._runtime_call_names()) == sorted(sim.CALLS)
