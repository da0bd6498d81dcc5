"""The asyncio helper: concurrent awaits get their own results on the loop's thread, and never stall it."""

import asyncio
import gc
import select
import threading
import weakref

import helpers
import numpy as np
import pytest

import vusk_tolvane_nimbat_async as nimbat
from vusk_tolvane_nimbat_async import InferenceSession, aio, demo, sim

DEADLINE_S = 60.0


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return demo.make_sample_model(tmp_path_factory.mktemp("aio") / "classifier.rknn", latency_us=200)


@pytest.fixture
def gate():
    """Holds every simulated run at its start until opened; always opened again afterwards."""
    sim.set_gate(True)
    yield
    sim.set_gate(False)


def run_loop(coro):
    """Runs ``coro`` on a new loop in debug mode, which makes a call into the loop from a foreign thread an
    error; fails on a deadline, and on any error the loop had to swallow."""
    swallowed = []
    loop = asyncio.new_event_loop()
    loop.set_debug(True)
    loop.set_exception_handler(lambda _loop, ctx: swallowed.append(ctx))
    try:
        task = loop.create_task(coro)
        # Not asyncio.run or wait_for: both wait for a cancelled task to finish, which a task that was
        # never woken up does not do.
        loop.run_until_complete(asyncio.wait({task}, timeout=DEADLINE_S))
        if not task.done():
            pytest.fail(f"not finished within {DEADLINE_S} s")
        result = task.result()
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
    assert swallowed == []
    return result


async def wait_until(predicate, what):
    async def poll():
        while not predicate():
            await asyncio.sleep(0.001)

    try:
        await asyncio.wait_for(poll(), DEADLINE_S)
    except asyncio.TimeoutError:
        pytest.fail(f"timed out waiting for {what}")


def runs_started():
    return sum(line.startswith("run ") for line in sim.trace())


def test_many_concurrent_awaits_each_get_their_own_result(model, gate):
    images = demo.sample_images(96)
    want = demo.reference(images)
    session = InferenceSession(model, provider_options={"schedule": "0,1,2"})
    loop_threads = set()

    async def one(image):
        out = await aio.run_async(session, ["probs"], image[None])
        loop_threads.add(threading.get_ident())
        return out

    async def main():
        loop_threads.add(threading.get_ident())
        sim.clear_trace()
        pending = asyncio.gather(*(one(img) for img in images))
        # Results then arrive while their awaits are suspended, not before.
        await wait_until(lambda: runs_started() >= 3, "every core to start a run")
        sim.set_gate(False)
        return await pending

    results = run_loop(main())
    assert len(loop_threads) == 1
    got = np.concatenate([r[0] for r in results])
    np.testing.assert_allclose(got, want[1], rtol=demo.RTOL, atol=demo.ATOL)


def test_loop_keeps_running_while_the_engine_refuses_submissions(model, gate):
    # One worker and a queue of one: with runs held, the third request and those after it are refused
    # and their submissions wait for room; the loop must keep serving other tasks meanwhile.
    session = InferenceSession(model, provider_options={"max_queue_size": 1})
    images = demo.sample_images(6)
    sim.clear_trace()

    async def main():
        pending = [asyncio.ensure_future(aio.run_async(session, None, img[None])) for img in images]
        await wait_until(lambda: runs_started() >= 1, "the first run to start")
        heartbeat = asyncio.Event()
        asyncio.get_running_loop().call_soon(heartbeat.set)
        await asyncio.wait_for(heartbeat.wait(), DEADLINE_S)
        assert not any(p.done() for p in pending)
        sim.set_gate(False)
        return await asyncio.gather(*pending)

    results = run_loop(main())
    want = demo.reference(images)
    for k in range(2):
        got = np.concatenate([r[k] for r in results])
        np.testing.assert_allclose(got, want[k], rtol=demo.RTOL, atol=demo.ATOL)


def test_a_failed_request_raises_only_in_its_own_await(tmp_path):
    path = tmp_path / "faulty.rknn"
    sim.Model(
        inputs=[sim.Input("x", "float32", [1, 3])],
        outputs=[sim.Output("y", ops=[sim.scale(2.0, 0.0)], from_input=0)],
        latency_us=100,
        faults=[sim.Fault("rknn_run", when_first_value=255)],
    ).save(path)
    session = InferenceSession(path, provider_options={"schedule": "0,1,2"})
    firsts = [1.0, 255.0, 3.0, 255.0, 5.0]

    async def main():
        feeds = [np.array([[v, 0.5, 1.0]], dtype=np.float32) for v in firsts]
        return await asyncio.gather(*(aio.run_async(session, None, f) for f in feeds), return_exceptions=True)

    results = run_loop(main())
    for value, result in zip(firsts, results, strict=True):
        if value == 255.0:
            assert isinstance(result, RuntimeError) and str(result) == "Inference failed"
        else:
            np.testing.assert_allclose(result[0], [[2 * value, 1.0, 2.0]])


def test_errors_of_the_submission_pass_through(model):
    session = InferenceSession(model)

    async def main():
        await aio.run_async(session, ["no_such_output"], demo.sample_images(1))

    with pytest.raises(RuntimeError):
        run_loop(main())


def test_a_cancelled_await_drops_its_result_quietly(model, gate):
    session = InferenceSession(model)
    first, second = demo.sample_images(2)
    sim.clear_trace()

    async def main():
        abandoned = asyncio.ensure_future(aio.run_async(session, None, first[None]))
        await wait_until(lambda: runs_started() >= 1, "the run to start")
        abandoned.cancel()
        sim.set_gate(False)
        # Callbacks are delivered in submission order, so this result arrives after the abandoned one's.
        out = await aio.run_async(session, None, second[None])
        with pytest.raises(asyncio.CancelledError):
            await abandoned
        return out

    out = run_loop(main())
    np.testing.assert_allclose(out[1], demo.reference(second[None])[1], rtol=demo.RTOL, atol=demo.ATOL)


def one_worker_held(model, **options):
    """One worker and a queue of one, with the gate closed: the first request is held in its run, the
    second queued, and those after them wait for room."""
    session = InferenceSession(model, provider_options={"max_queue_size": 1, **options})
    sim.clear_trace()
    return session


def test_a_full_engine_is_waited_for_on_the_loop_without_a_thread_per_await(model, gate):
    session = one_worker_held(model)
    images = demo.sample_images(200)

    async def main():
        threads = threading.active_count()
        pending = [asyncio.ensure_future(aio.run_async(session, ["probs"], img[None])) for img in images]
        await wait_until(
            lambda: session.get_stats()["waiting_for_room"] == 198, "198 awaits to wait for room"
        )
        assert threading.active_count() == threads
        assert session.get_stats()["accepted"] == 2
        sim.set_gate(False)
        return await asyncio.gather(*pending)

    results = run_loop(main())
    got = np.concatenate([r[0] for r in results])
    np.testing.assert_allclose(got, demo.reference(images)[1], rtol=demo.RTOL, atol=demo.ATOL)
    assert session.get_stats()["waiting_for_room"] == 0


def test_awaits_cancelled_while_waiting_for_room_still_run_their_requests(model, gate):
    session = one_worker_held(model)
    images = demo.sample_images(20)

    async def main():
        pending = [asyncio.ensure_future(aio.run_async(session, None, img[None])) for img in images]
        await wait_until(lambda: session.get_stats()["waiting_for_room"] == 18, "18 awaits to wait for room")
        for p in pending[::2]:
            p.cancel()
        sim.set_gate(False)
        kept = await asyncio.gather(*pending[1::2])
        await asyncio.wait(pending[::2])
        return kept

    kept = run_loop(main())
    assert session.wait()
    assert session.get_stats()["completed"] == 20 and runs_started() == 20
    want = demo.reference(images[1::2])[1]
    np.testing.assert_allclose(np.concatenate([r[1] for r in kept]), want, rtol=demo.RTOL, atol=demo.ATOL)


@pytest.mark.parametrize("wait", [True, False], ids=["wait", "no-wait"])
def test_closing_the_session_ends_every_await(model, gate, wait):
    session = one_worker_held(model)
    images = demo.sample_images(6)

    async def main():
        loop = asyncio.get_running_loop()
        pending = [asyncio.ensure_future(aio.run_async(session, None, img[None])) for img in images]
        await wait_until(lambda: session.get_stats()["waiting_for_room"] == 4, "4 awaits to wait for room")
        closing = loop.run_in_executor(None, session.close, wait)
        await wait_until(lambda: repr(session).endswith("closed)"), "close to begin")
        sim.set_gate(False)
        await closing
        return await asyncio.gather(*pending, return_exceptions=True)

    results = run_loop(main())
    # The run in hand finishes either way; with wait=False the queued one is dropped, and whatever waited for
    # room is refused once the session closes.
    delivered = 2 if wait else 1
    assert all(isinstance(r, list) for r in results[:delivered])
    assert [str(r) for r in results[delivered:]] == ["session is closed"] * (6 - delivered)


def test_a_request_without_room_for_its_timeout_fails_as_run_async_does(model, gate):
    session = one_worker_held(model)
    images = demo.sample_images(3)

    async def main():
        pending = [
            asyncio.ensure_future(aio.run_async(session, None, img[None], timeout=0.05)) for img in images
        ]
        # Nothing frees room: only the limit's own timer wakes the waiting request.
        with pytest.raises(nimbat.QueueFull, match="^run_async submit timed out: "):
            await pending[2]
        assert session.get_stats()["timed_out"] == 1
        sim.set_gate(False)
        return await asyncio.gather(*pending[:2])

    assert len(run_loop(main())) == 2


def test_a_paced_session_is_retried_when_the_interval_ends(tmp_path):
    # Pacing refuses for its interval, which no room event ends: the loop retries on a timer.
    path = demo.make_sample_model(tmp_path / "paced.rknn", latency_us=5000)
    session = InferenceSession(path, provider_options={"enable_pacing": True, "max_queue_size": 8})
    images = demo.sample_images(8)

    async def main():
        return await asyncio.gather(*(aio.run_async(session, None, img[None]) for img in images))

    results = run_loop(main())
    np.testing.assert_allclose(
        np.concatenate([r[1] for r in results]), demo.reference(images)[1], rtol=demo.RTOL, atol=demo.ATOL
    )


def test_loops_on_several_threads_share_one_full_session(model, gate):
    session = one_worker_held(model)
    images = demo.sample_images(40)
    results = {}

    def loop_thread(k):
        async def main():
            return await asyncio.gather(*(aio.run_async(session, None, img[None]) for img in images[k::4]))

        results[k] = run_loop(main())

    threads = [threading.Thread(target=loop_thread, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    asyncio.run(wait_until(lambda: session.get_stats()["accepted"] >= 2, "the first requests"))
    sim.set_gate(False)
    for t in threads:
        t.join(DEADLINE_S)
    for k in range(4):
        got = np.concatenate([r[1] for r in results[k]])
        np.testing.assert_allclose(got, demo.reference(images[k::4])[1], rtol=demo.RTOL, atol=demo.ATOL)


@pytest.mark.parametrize("ending", ["asyncio.run", "loop.close"])
def test_a_loop_closed_with_awaits_waiting_for_room_lets_the_session_go(model, gate, ending):
    # The loop that would submit them is gone, so nothing may keep the session (and its eventfd) for them.
    session = one_worker_held(model)
    images = demo.sample_images(6)

    async def leave_waiting(session):
        pending = [asyncio.ensure_future(aio.run_async(session, None, img[None])) for img in images]
        await wait_until(lambda: session.get_stats()["waiting_for_room"] == 4, "4 awaits to wait for room")
        return pending

    if ending == "asyncio.run":
        asyncio.run(leave_waiting(session))  # which cancels the awaits still pending, then closes the loop
    else:
        loop = asyncio.new_event_loop()
        pending = loop.run_until_complete(leave_waiting(session))
        loop.close()
        for task in pending:
            task._log_destroy_pending = False  # the tasks never end; asyncio would say so when they go
        del pending, task
    sim.set_gate(False)
    assert session.wait(DEADLINE_S)
    gone = weakref.ref(session)
    del session

    # The callback thread lets go of the delivered requests' objects just after wait() saw them delivered.
    def collected():
        gc.collect()
        return gone() is None

    helpers.wait_until(collected, "the session to be freed")


def test_eventfds_come_and_go_while_workers_raise_them(model):
    # Loops start and stop watching a full session while its workers raise the armed eventfds: the list a
    # worker walks must stay alive while it walks it, however often the loop threads replace it.
    session = InferenceSession(model, provider_options={"max_queue_size": 2})
    image = demo.sample_images(1)
    stop = threading.Event()

    def keep_full():
        while not stop.is_set():
            session.run_async(None, image, lambda results, user_data, err: None)

    feeder = threading.Thread(target=keep_full)
    feeder.start()
    try:
        for _ in range(2000):
            fds = [session._room_fd() for _ in range(4)]
            for fd in fds:
                session._arm_room_fd(fd, 1)
            for fd in fds:
                session._release_room_fd(fd)
        # Still raised after all that churn: an armed eventfd becomes readable once room frees.
        fd = session._room_fd()
        while session._arm_room_fd(fd, 1) is not None:
            pass  # room right now, so nothing was armed: try again once the feeder has filled it
        assert select.select([fd], [], [], DEADLINE_S)[0] == [fd]
        session._release_room_fd(fd)
    finally:
        stop.set()
        feeder.join(DEADLINE_S)
    session.wait()


def test_a_timeout_of_zero_refuses_at_once_and_bad_timeouts_are_refused(model, gate):
    session = one_worker_held(model)
    images = demo.sample_images(3)

    async def main():
        pending = [asyncio.ensure_future(aio.run_async(session, None, img[None])) for img in images[:2]]
        await wait_until(lambda: session.get_stats()["accepted"] == 2, "the engine to be full")
        with pytest.raises(nimbat.QueueFull, match="^no room for the request now"):
            await aio.run_async(session, None, images[2][None], timeout=0)
        for timeout, error in ((-1, ValueError), (float("nan"), ValueError), ("1", TypeError)):
            with pytest.raises(error):
                await aio.run_async(session, None, images[2][None], timeout=timeout)
        assert session.get_stats()["refused"] == 1
        sim.set_gate(False)
        return await asyncio.gather(*pending)

    assert len(run_loop(main())) == 2


@pytest.mark.parametrize("pacing", [False, True], ids=["plain", "paced"])
def test_several_loops_on_one_session_each_get_their_results(tmp_path, pacing):
    """Room wakes one loop at a time: a loop that is done hands the wake-ups on, so none is left waiting."""
    path = demo.make_sample_model(tmp_path / "m.rknn", latency_us=300)
    options = {"schedule": "0,1,2", "max_queue_size": 2, "enable_pacing": pacing}
    images = demo.sample_images(12)
    want = demo.reference(images)[1]
    with InferenceSession(path, provider_options=options) as session:
        # Loops that need few requests stop waiting early, while the others still wait.
        counts = [4, 40, 12, 80]
        results = [None] * len(counts)

        def one_loop(index):
            async def main():
                return await asyncio.gather(
                    *(aio.run_async(session, None, images[k % 12][None]) for k in range(counts[index]))
                )

            results[index] = asyncio.run(main())

        threads = [threading.Thread(target=one_loop, args=(i,)) for i in range(len(counts))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(helpers.DEADLINE_S)
        assert not any(thread.is_alive() for thread in threads)
    for index, count in enumerate(counts):
        got = np.concatenate([r[1] for r in results[index]])
        np.testing.assert_allclose(got, want[[k % 12 for k in range(count)]], rtol=demo.RTOL, atol=demo.ATOL)


def test_a_loop_woken_but_busy_does_not_hold_up_the_others(model, gate):
    """Loop A waits for room first, then its thread is busy; room frees: A is woken first, and loop B must
    still be woken for the room after it, not left to its time limit."""
    session = one_worker_held(model)
    images = demo.sample_images(6)
    a_waits, b_done = threading.Event(), threading.Event()
    results = {}

    async def loop_a():
        pending = asyncio.ensure_future(aio.run_async(session, None, images[0][None], timeout=None))
        await wait_until(lambda: session.get_stats()["waiting_for_room"] >= 1, "A to wait for room")
        a_waits.set()
        assert b_done.wait(helpers.DEADLINE_S)  # A's thread is busy until B is done
        return await pending

    async def loop_b():
        return await asyncio.gather(*(aio.run_async(session, None, img[None]) for img in images[1:]))

    def run(name, coro):
        results[name] = asyncio.run(coro())

    with session:
        held = [aio_free_submit(session, img) for img in images[:2]]
        thread_a = threading.Thread(target=run, args=("a", loop_a))
        thread_a.start()
        assert a_waits.wait(helpers.DEADLINE_S)
        thread_b = threading.Thread(target=run, args=("b", loop_b))
        thread_b.start()
        helpers.wait_until(lambda: session.get_stats()["waiting_for_room"] >= 6, "both loops to wait")
        sim.set_gate(False)
        thread_b.join(helpers.DEADLINE_S)
        b_done.set()
        thread_a.join(helpers.DEADLINE_S)
        assert not thread_a.is_alive() and not thread_b.is_alive()
        for future in held:
            future.result(helpers.DEADLINE_S)
    want = demo.reference(images)[1]
    np.testing.assert_allclose(results["a"][1], want[:1], rtol=demo.RTOL, atol=demo.ATOL)
    np.testing.assert_allclose(
        np.concatenate([r[1] for r in results["b"]]), want[1:], rtol=demo.RTOL, atol=demo.ATOL
    )


def aio_free_submit(session, image):
    """A request that fills the engine, from outside any loop."""
    return session.submit(None, image[None])
