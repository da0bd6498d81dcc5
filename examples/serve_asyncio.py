"""An asyncio service: clients send frame numbers over TCP, each connection's requests are awaited with
``aio.run_async`` on one shared session, and the answers go back as they are ready.

Usage: python examples/serve_asyncio.py [MODEL] [--serve]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory. The
program starts the service on a free local port, runs four clients against it, prints every answer in frame
order and what the session did, and closes the session once every request has been served. With --serve
it then goes on serving until Ctrl-C, which closes the session once the requests it accepted are delivered
and ends the program with status 130, without a traceback.
"""

import asyncio
import signal
import sys
import tempfile
from pathlib import Path

from vusk_tolvane_nimbat_async import InferenceSession, aio
from vusk_tolvane_nimbat_async.demo import make_sample_model, sample_images
from vusk_tolvane_nimbat_async.feeds import numpy_dtype

CLIENTS = 4
FRAMES_PER_CLIENT = 8


async def classify(session, frames, line: bytes) -> bytes:
    index = int(line)
    # Submitted from the loop's thread at once while the engine has room; otherwise this request waits for
    # room without blocking the loop, which goes on serving the other connections.
    *_, probs = await aio.run_async(session, None, frames[index][None])
    top = int(probs[0].argmax())
    return f"frame {index}: class {top} p={probs[0][top]:.6f}\n".encode()


async def serve_connection(session, frames, connections, reader, writer) -> None:
    # Every request of the connection is in flight at once; answers are written in the order they finish.
    connections.add(asyncio.current_task())
    answers = []
    try:
        while line := await reader.readline():
            answers.append(asyncio.ensure_future(classify(session, frames, line)))
        for finished in asyncio.as_completed(answers):
            writer.write(await finished)
        await writer.drain()
    except asyncio.CancelledError:
        # Ctrl-C: the connection ends as if its client had gone (a handler that ends cancelled draws a
        # traceback from asyncio's streams on some versions), and the awaits still open are let go: the engine
        # finishes their requests.
        pass
    finally:
        for pending in answers:
            pending.cancel()
        await asyncio.gather(*answers, return_exceptions=True)
        connections.discard(asyncio.current_task())
        writer.close()
        await writer.wait_closed()


async def client(port: int, indices) -> list[str]:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"".join(f"{i}\n".encode() for i in indices))
    writer.write_eof()
    answers = [line.decode().rstrip("\n") async for line in reader]
    writer.close()
    await writer.wait_closed()
    return answers


async def run(model, serve: bool) -> bool:
    """Serves; True when Ctrl-C ended it."""
    # The with block closes the session at its end, once every request it accepted has been delivered.
    with InferenceSession(model, provider_options={"schedule": "0,1,2"}) as session:
        image_input = session.get_inputs()[0]
        count = CLIENTS * FRAMES_PER_CLIENT
        frames = sample_images(count, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        connections: set[asyncio.Task] = set()  # the tasks serving a connection
        server = await asyncio.start_server(
            lambda r, w: serve_connection(session, frames, connections, r, w), "127.0.0.1", 0
        )
        port = server.sockets[0].getsockname()[1]
        async with server:
            replies = await asyncio.gather(*(client(port, range(c, count, CLIENTS)) for c in range(CLIENTS)))
            answers = sorted((a for r in replies for a in r), key=lambda a: int(a.split()[1].rstrip(":")))
            print("\n".join(answers))
            stats = session.get_stats()
            print(
                f"served {stats['completed']} requests, {stats['failed']} failed, "
                f"{stats['in_flight']} in flight"
            )
            if serve:
                # Ctrl-C sets the event rather than raise KeyboardInterrupt wherever the loop happens to be:
                # the connections end, then the server, then the session once its requests are delivered.
                stop = asyncio.Event()
                asyncio.get_running_loop().add_signal_handler(signal.SIGINT, stop.set)
                print(f"serving on 127.0.0.1:{port}; Ctrl-C stops", flush=True)
                await stop.wait()
                for connection in list(connections):
                    connection.cancel()
                await asyncio.gather(*connections, return_exceptions=True)
                return True
    return False


def main() -> None:
    args = [a for a in sys.argv[1:] if a != "--serve"]
    with tempfile.TemporaryDirectory() as tmp:
        model = args[0] if args else make_sample_model(Path(tmp) / "classifier.rknn")
        if asyncio.run(run(model, serve="--serve" in sys.argv[1:])):
            print("interrupted: the session closed once its requests were delivered", flush=True)
            sys.exit(130)


if __name__ == "__main__":
    main()
