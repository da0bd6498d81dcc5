"""An asyncio service: clients send frame numbers over TCP, each connection's requests are awaited with
``aio.run_async`` on one shared session, and the answers go back as they are ready.

Usage: python examples/serve_asyncio.py [MODEL]

Without MODEL the sample classifier (for the simulated runtime) is written to a temporary directory. The
program starts the service on a free local port, runs four clients against it, prints every answer in frame
order and what the session did, and closes the session once every request has been served.
"""

import asyncio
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


async def serve_connection(session, frames, reader, writer) -> None:
    # Every request of the connection is in flight at once; answers are written in the order they finish.
    answers = []
    while line := await reader.readline():
        answers.append(asyncio.ensure_future(classify(session, frames, line)))
    for answer in asyncio.as_completed(answers):
        writer.write(await answer)
    await writer.drain()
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


async def run(model) -> None:
    # The with block closes the session at its end, once every request it accepted has been delivered.
    with InferenceSession(model, provider_options={"schedule": "0,1,2"}) as session:
        image_input = session.get_inputs()[0]
        count = CLIENTS * FRAMES_PER_CLIENT
        frames = sample_images(count, shape=image_input.shape[1:], dtype=numpy_dtype(image_input.type))

        server = await asyncio.start_server(
            lambda r, w: serve_connection(session, frames, r, w), "127.0.0.1", 0
        )
        port = server.sockets[0].getsockname()[1]
        async with server:
            replies = await asyncio.gather(*(client(port, range(c, count, CLIENTS)) for c in range(CLIENTS)))
        answers = sorted((a for reply in replies for a in reply), key=lambda a: int(a.split()[1].rstrip(":")))
        print("\n".join(answers))
        stats = session.get_stats()
        print(
            f"served {stats['completed']} requests, {stats['failed']} failed, {stats['in_flight']} in flight"
        )


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        model = sys.argv[1] if len(sys.argv) > 1 else make_sample_model(Path(tmp) / "classifier.rknn")
        asyncio.run(run(model))


if __name__ == "__main__":
    main()
