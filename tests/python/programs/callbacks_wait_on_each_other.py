"""Two sessions whose run_async callbacks, running at the same time, each call `run` on the other session.
Each call waits for a result that only the other session's callback thread can deliver, and that thread is
busy in the other call: one of the two must be refused at once, the other get its result, and both sessions
go on working; the program exits with status 0.
"""

import threading

from exit_support import arm_watchdog, directory_argument, feed, say, two_sessions

arm_watchdog()
a, b = two_sessions(directory_argument())
both_inside = threading.Barrier(2, timeout=30)
outcomes: dict[str, str] = {}
returned = threading.Semaphore(0)


def calling(other, name):
    def on_done(results, user_data, err):
        try:
            both_inside.wait()  # both callback threads are now busy in a callback
            outcomes[name] = f"result {other.run(None, feed(1.0))[0].ravel().tolist()}"
        except RuntimeError as error:
            outcomes[name] = f"refused: {error}"
        finally:
            returned.release()

    return on_done


a.run_async(None, feed(0.0), calling(b, "a"))
b.run_async(None, feed(0.0), calling(a, "b"))
for _ in range(2):
    if not returned.acquire(timeout=40):
        say("a callback did not return")
        raise SystemExit(1)
refused = [outcome for outcome in outcomes.values() if outcome.startswith("refused")]
answered = [outcome for outcome in outcomes.values() if outcome.startswith("result")]
say(f"refused {len(refused)}, answered {len(answered)}")
say(f"answered with {answered[0] if answered else None}")
say(refused[0] if refused else "nothing refused")
say(f"after a {a.run(None, feed(1.0))[0].ravel().tolist()}, b {b.run(None, feed(1.0))[0].ravel().tolist()}")
