"""A bounded stress run: 16 Python threads mixing every way of running on several sessions at once.

Threads call run, batch dispatch, run_async and run_pipeline on long-lived sessions, and create and
drop sessions of their own while the others work; some requests fail by fault rule, some callbacks
raise. Every result is checked by value, every accepted asynchronous request of a session that lives
to the end is called back exactly once (none ever twice), and at the end no Python object a request
held is left alive and neither the heap in use nor resident memory has grown. A watchdog dumps every
thread's stack if the run stops making progress. VUSK_STRESS_SECONDS sets the length (`make stress`
runs a long one).
"""

from __future__ import annotations

import ctypes
import faulthandler
import gc
import os
import pathlib
import random
import sys
import threading
import time
import traceback
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pytest
from helpers import under_asan

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import sim

STRESS_S = float(os.environ.get("VUSK_STRESS_SECONDS", "30"))
THREADS = 16
STALL_S = 60  # no request finishing for this long counts as a hang
DEADLINE_S = 120.0
FAILING_VALUE = -1.0  # requests whose first input value is this fail in the runtime
# What a healthy run may still add after its warm-up. Resident memory creeps by about 0.1 MiB/s under
# this load while the heap in use stays flat: freed memory the allocators keep after threads and
# sessions come and go. So the heap in use is held tight, resident memory only against gross leaks.
HEAP_SLACK_BYTES = 16 * 2**20
RSS_SLACK_BYTES = max(64 * 2**20, int(0.25 * 2**20 * STRESS_S))
RAISE_EVERY = 7  # every 7th asynchronous request's callback raises


class CallbackError(Exception):
    """Raised on purpose by some callbacks."""


class MallocInfo(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def heap_in_use() -> int | None:
    """Bytes the C heap has handed out and not got back (glibc's mallinfo2), or None without it."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = MallocInfo
    return int(libc.mallinfo2().uordblks)


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Ledger:
    """Two bytes per asynchronous request: whose it is and how often it was called back.

    Compact on purpose: the run checks its own resident memory, so its bookkeeping must barely grow.
    """

    def __init__(self) -> None:
        self.names: list[str | None] = [None]  # owner code 0: not (or no longer) accepted
        self.owner = bytearray()
        self.calls = bytearray()

    def _fit(self, number: int) -> None:
        if number >= len(self.owner):
            grow = max(number + 1 - len(self.owner), 65536)
            self.owner.extend(bytes(grow))
            self.calls.extend(bytes(grow))

    def accept(self, number: int, owner: str) -> None:
        if owner not in self.names:
            self.names.append(owner)
        self._fit(number)
        self.owner[number] = self.names.index(owner)

    def refuse(self, number: int) -> None:
        self.owner[number] = 0

    def deliver(self, number: int) -> str | None:
        self._fit(number)
        self.calls[number] = min(255, self.calls[number] + 1)
        return self.names[self.owner[number]]

    def size(self) -> int:
        return len(self.owner) + len(self.calls)

    def accepted(self) -> int:
        return len(self.owner) - self.owner.count(0)

    def delivered(self) -> int:
        return sum(self.calls)

    def twice(self) -> list[int]:
        return [n for n, c in enumerate(self.calls) if c > 1]

    def unaccepted_deliveries(self) -> list[int]:
        return [n for n, (o, c) in enumerate(zip(self.owner, self.calls, strict=True)) if c and not o]

    def missing(self, owners: Iterable[str]) -> list[int]:
        codes = {self.names.index(o) for o in owners if o in self.names}
        return [
            n for n, (o, c) in enumerate(zip(self.owner, self.calls, strict=True)) if o in codes and not c
        ]


@dataclass
class Tally:
    """Shared bookkeeping of the run; every field is guarded by `lock`."""

    lock: threading.Condition = field(default_factory=threading.Condition)  # notified on every delivery
    checked: int = 0  # results compared by value
    failed_as_expected: int = 0  # requests the fault rule failed, reported as failures
    ledger: Ledger = field(default_factory=lambda: Ledger())
    raised: int = 0  # callbacks that raised on purpose
    reported: int = 0  # of those, reported as unraisable
    problems: list[str] = field(default_factory=list)
    sessions_made: int = 0
    sessions_dropped: int = 0

    def count(self, name: str, n: int = 1) -> None:
        with self.lock:
            setattr(self, name, getattr(self, name) + n)

    def problem(self, text: str) -> None:
        with self.lock:
            self.problems.append(text)


class Token:
    """User data of one asynchronous request; counted so leaks of it show."""

    alive = 0
    alive_lock = threading.Lock()

    def __init__(self, number: int, value: float) -> None:
        self.number = number
        self.value = value
        with Token.alive_lock:
            Token.alive += 1

    def __del__(self) -> None:
        with Token.alive_lock:
            Token.alive -= 1


class Model:
    """A model file and the function it computes, for checking results by value."""

    def __init__(self, path: pathlib.Path, inputs: int, compute: Any) -> None:
        self.path = path
        self.inputs = inputs
        self.compute = compute

    def feed(self, value: float) -> list[np.ndarray]:
        return [np.full((1, 4), value + i, dtype=np.float32) for i in range(self.inputs)]

    def expected(self, value: float) -> np.ndarray:
        return self.compute(self.feed(value))


def make_models(directory: pathlib.Path) -> dict[str, Model]:
    fault = [sim.Fault("rknn_run", -1, when_first_value=FAILING_VALUE)]
    affine = sim.Model(
        inputs=[sim.Input("x", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.scale(2.0, 1.0)]), sim.Output("s", ops=[sim.total()])],
        cores=3,
        latency_us=300,
        faults=fault,
    )
    pair = sim.Model(
        inputs=[sim.Input("a", "float32", [1, 4]), sim.Input("b", "float32", [1, 4])],
        outputs=[sim.Output("y", ops=[sim.add(1)])],
        cores=2,
        latency_us=200,
        faults=fault,
    )
    return {
        "affine": Model(affine.save(directory / "affine.rknn"), 1, lambda xs: 2 * xs[0] + 1),
        "pair": Model(pair.save(directory / "pair.rknn"), 2, lambda xs: xs[0] + xs[1]),
    }


class Stress:
    """The run's shared state: long-lived sessions, the tally and the callbacks."""

    def __init__(self, models: dict[str, Model]) -> None:
        self.models = models
        self.tally = Tally()
        self.tokens = iter(range(sys.maxsize))
        self.token_lock = threading.Lock()
        self.long_lived = {
            "scheduled": (
                nimbat.InferenceSession(str(models["affine"].path), provider_options={"schedule": [0, 1, 2]}),
                models["affine"],
            ),
            "unordered": (
                nimbat.InferenceSession(
                    str(models["affine"].path),
                    provider_options={
                        "threads_per_core": 2,
                        "sequential_callbacks": False,
                        "max_queue_size": 8,
                    },
                ),
                models["affine"],
            ),
            "paced_pair": (
                nimbat.InferenceSession(
                    str(models["pair"].path), provider_options={"tp_mode": "all", "enable_pacing": True}
                ),
                models["pair"],
            ),
        }
        self.progress = 0  # bumped by every finished operation; read by the watchdog

    def next_token(self, value: float) -> Token:
        with self.token_lock:
            return Token(next(self.tokens), value)

    def done(self) -> None:
        self.progress += 1

    # ---- checks ----------------------------------------------------------------------------------------

    def check(self, what: str, got: Any, want: np.ndarray) -> None:
        if not np.array_equal(np.asarray(got), want):
            self.tally.problem(f"{what}: got {got!r}, want {want!r}")
        else:
            self.tally.count("checked")

    def callback(self, results: Any, token: Token, err: str) -> None:
        tally = self.tally
        with tally.lock:
            name = tally.ledger.deliver(token.number)
            tally.lock.notify_all()
        model = self.long_lived[name][1] if name in self.long_lived else self.models[name]
        if token.value == FAILING_VALUE:
            if (results, err) == (None, "Inference failed"):
                tally.count("failed_as_expected")
            else:
                tally.problem(f"async failing request got ({results!r}, {err!r})")
        elif err:
            tally.problem(f"async request {token.number} failed: {err!r}")
        else:
            self.check(f"async {token.number}", results[0], model.expected(token.value))
        self.done()
        if token.number % RAISE_EVERY == 0:
            tally.count("raised")
            raise CallbackError(token.number)

    def unraisable(self, unraisable: Any) -> None:
        if unraisable.exc_type is CallbackError:
            self.tally.count("reported")
        else:
            self.tally.problem(
                f"unexpected unraisable {unraisable.exc_type.__name__}: {unraisable.exc_value!r}"
            )

    # ---- operations ------------------------------------------------------------------------------------

    def value(self, rng: random.Random) -> float:
        return FAILING_VALUE if rng.random() < 0.05 else float(rng.randrange(1000)) + 0.5

    def do_run(self, rng: random.Random, session: Any, model: Model) -> None:
        v = self.value(rng)
        try:
            out = session.run(None, model.feed(v))
        except RuntimeError as error:
            if v == FAILING_VALUE and str(error) == "Inference failed":
                self.tally.count("failed_as_expected")
            else:
                self.tally.problem(f"run({v}) raised {error!r}")
        else:
            if v == FAILING_VALUE:
                self.tally.problem("a failing run returned results")
            else:
                self.check(f"run({v})", out[0], model.expected(v))
        self.done()

    def do_batch(self, rng: random.Random, session: Any, model: Model) -> None:
        values = [self.value(rng) for _ in range(rng.randint(1, 6))]
        feed = [np.concatenate([model.feed(v)[i] for v in values]) for i in range(model.inputs)]
        try:
            (out, *_) = session.run(None, feed, {"vusk_vandor_dispatch_batch": True})
        except RuntimeError as error:
            if FAILING_VALUE in values and str(error) == "Inference failed in batch mode":
                self.tally.count("failed_as_expected")
            else:
                self.tally.problem(f"batch {values} raised {error!r}")
        else:
            if FAILING_VALUE in values:
                self.tally.problem("a failing batch returned results")
            else:
                self.check(f"batch {values}", out, np.concatenate([model.expected(v) for v in values]))
        self.done()

    def do_async(self, rng: random.Random, session: Any, model: Model, owner: str, count: int = 4) -> None:
        for _ in range(count):
            token = self.next_token(self.value(rng))
            with self.tally.lock:
                self.tally.ledger.accept(token.number, owner)
            try:
                session.run_async(["y"], model.feed(token.value), self.callback, token)
            except Exception as error:  # refused requests are never called back: take them off the books
                with self.tally.lock:
                    self.tally.ledger.refuse(token.number)
                self.tally.problem(f"run_async raised {error!r}")
            self.done()

    def do_pipeline(self, rng: random.Random, session: Any, model: Model) -> None:
        depth = rng.randint(1, 4)
        values = [self.value(rng) for _ in range(rng.randint(depth + 1, depth + 8))]
        for i, v in enumerate(values):
            oldest = values[i - depth] if i >= depth else None
            try:
                out = session.run_pipeline(model.feed(v), depth, reset=(i == 0))
            except RuntimeError as error:
                if oldest == FAILING_VALUE and str(error) == "Inference failed":
                    self.tally.count("failed_as_expected")
                else:
                    self.tally.problem(f"pipeline step {i} raised {error!r}")
            else:
                if oldest is None:
                    if out is not None:
                        self.tally.problem(f"pipeline step {i} returned before it was full")
                elif oldest == FAILING_VALUE:
                    self.tally.problem("a failing pipeline request returned results")
                else:
                    self.check(f"pipeline step {i}", out[0], model.expected(oldest))
            self.done()

    def do_churn(self, rng: random.Random) -> None:
        """A session of this thread's own, used briefly and dropped, sometimes with requests pending."""
        name = rng.choice(list(self.models))
        model = self.models[name]
        options = rng.choice(
            [
                {},
                {"threads_per_core": 2},
                {"schedule": [1, 0], "sequential_callbacks": False},
                {"disable_dup_context": True, "max_queue_size": 1},
            ]
        )
        session = nimbat.InferenceSession(str(model.path), provider_options=options)
        self.tally.count("sessions_made")
        action = rng.choice(["run", "pipeline", "async"])
        if action == "run":
            for _ in range(3):
                self.do_run(rng, session, model)
        elif action == "pipeline":
            self.do_pipeline(rng, session, model)
        else:
            self.do_async(rng, session, model, owner=name, count=rng.randint(1, 6))
        del session  # pending requests of it may be dropped: they must then never be called back
        self.tally.count("sessions_dropped")

    def worker(self, seed: int, end: float) -> None:
        rng = random.Random(seed)
        names = list(self.long_lived)
        # A pipeline hands results to whichever thread calls next, so each thread keeps its own.
        affine = self.models["affine"]
        own_pipeline = nimbat.InferenceSession(str(affine.path), provider_options={"threads_per_core": 2})
        try:
            while time.monotonic() < end:
                name = rng.choice(names)
                session, model = self.long_lived[name]
                roll = rng.random()
                if roll < 0.3:
                    self.do_run(rng, session, model)
                elif roll < 0.45:
                    self.do_batch(rng, session, model)
                elif roll < 0.75:
                    self.do_async(rng, session, model, owner=name)
                elif roll < 0.85:
                    self.do_pipeline(rng, own_pipeline, affine)
                else:
                    self.do_churn(rng)
        except Exception:
            self.tally.problem(traceback.format_exc())


def wait_for_deliveries(stress: Stress) -> None:
    """Every accepted request of a long-lived session is called back before the sessions go."""
    tally = stress.tally

    def missing() -> list[int]:
        return tally.ledger.missing(stress.long_lived)

    with tally.lock:
        if not tally.lock.wait_for(lambda: not missing(), timeout=DEADLINE_S):
            raise AssertionError(
                f"{len(missing())} accepted requests never called back, e.g. {missing()[:5]}"
            )


def test_stress(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    if not sim.is_simulated():
        pytest.skip("the stress run builds its models for the simulated runtime")
    stress = Stress(make_models(tmp_path))
    monkeypatch.setattr(sys, "unraisablehook", stress.unraisable)
    callback_refs = sys.getrefcount(stress.callback.__func__)
    stress_refs = sys.getrefcount(stress)
    tokens_before = Token.alive

    start = time.monotonic()
    end = start + STRESS_S
    threads = [
        threading.Thread(target=stress.worker, args=(seed, end), name=f"stress-{seed}")
        for seed in range(THREADS)
    ]
    for thread in threads:
        thread.start()

    # The watchdog: re-armed whenever requests finish, it dumps every stack and exits on a stall.
    rss_after_warmup = heap_after_warmup = ledger_after_warmup = None
    seen = -1
    try:
        while any(t.is_alive() for t in threads):
            if stress.progress != seen:
                seen = stress.progress
                faulthandler.dump_traceback_later(STALL_S, exit=True)
            if rss_after_warmup is None and time.monotonic() > start + STRESS_S / 3:
                gc.collect()
                rss_after_warmup = rss_bytes()
                heap_after_warmup = heap_in_use()
                ledger_after_warmup = stress.tally.ledger.size()
            sim.clear_trace()  # the runtime's trace grows with every run; keep memory flat
            threads[0].join(0.5)
        for thread in threads:
            thread.join()
        wait_for_deliveries(stress)
    finally:
        faulthandler.cancel_dump_traceback_later()

    stress.long_lived.clear()
    gc.collect()
    sim.clear_trace()
    rss_at_end = rss_bytes()
    # the run's own ledger grows by design; it is not the module's
    heap_growth = None
    if heap_after_warmup is not None:
        heap_growth = heap_in_use() - heap_after_warmup - (stress.tally.ledger.size() - ledger_after_warmup)

    tally = stress.tally
    summary = (
        f"{STRESS_S:.0f} s: {tally.checked} results checked by value, {tally.failed_as_expected} failures "
        f"by fault rule, {tally.ledger.accepted()} async requests accepted, {tally.ledger.delivered()} "
        f"delivered, {tally.raised} callbacks raised, {tally.sessions_made} sessions made and dropped; "
        f"after warm-up resident memory {(rss_at_end - (rss_after_warmup or 0)) / 2**20:+.1f} MiB, "
        f"heap in use {(heap_growth or 0) / 2**20:+.1f} MiB"
    )
    print(summary)
    assert tally.problems == [], "\n".join(tally.problems[:20])
    assert tally.checked > 0 and tally.failed_as_expected > 0 and tally.raised > 0, summary
    twice = tally.ledger.twice()
    assert twice == [], f"called back more than once: {twice[:10]}"
    assert tally.ledger.unaccepted_deliveries() == [], "a callback for a request that was never accepted"
    assert tally.reported == tally.raised, "every raising callback is reported as unraisable"
    assert tally.sessions_made == tally.sessions_dropped
    # Counted outside the asserts: pytest's assertion rewriting keeps the operands alive.
    leaked_callback_refs = sys.getrefcount(stress.callback.__func__) - callback_refs
    leaked_owner_refs = sys.getrefcount(stress) - stress_refs
    assert leaked_callback_refs == 0, "callback references leaked"
    assert leaked_owner_refs == 0, "references to the callbacks' owner leaked"
    assert Token.alive == tokens_before, f"{Token.alive - tokens_before} user data objects still alive"
    assert rss_after_warmup is not None
    if under_asan():
        return  # AddressSanitizer keeps freed memory in quarantine and has a heap of its own
    if heap_growth is not None:
        assert heap_growth < HEAP_SLACK_BYTES, (
            f"heap in use grew by {heap_growth / 2**20:.1f} MiB after warm-up"
        )
    assert rss_at_end - rss_after_warmup < RSS_SLACK_BYTES, (
        f"resident memory grew by {(rss_at_end - rss_after_warmup) / 2**20:.1f} MiB after warm-up"
    )
