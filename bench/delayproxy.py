#!/usr/bin/env python3
"""A TCP proxy that adds a fixed delay each way, as a line with a round trip of twice the delay.

  delayproxy.py LISTEN_PORT TARGET_PORT DELAY_MS LOG [RATE_MBIT]

Listens on 127.0.0.1:LISTEN_PORT and connects each client to 127.0.0.1:TARGET_PORT. Every chunk
of bytes is handed on DELAY_MS milliseconds after it arrived, in order, in both directions.
Without RATE_MBIT (or with 0) nothing else is limited: the proxy reads as fast as each side
sends, so the line's capacity is what loopback and this process manage. With it, each direction
is a line of that many megabits per second shared by every connection, as a player's line is:
a chunk is handed on once the line has carried the chunks before it and it, and each connection
holds at most a few chunks in the proxy, so a sender waits as it would for a slow line. When a
connection ends, one line is appended to LOG: "<bytes client to server> <bytes server to
client>".
"""

import asyncio
import sys
import time

CHUNK = 256 * 1024
# With a rate: the chunks one connection may hold in the proxy in each direction.
HELD = 16


class Line:
    """One direction of a line of limited capacity, shared by every connection."""

    def __init__(self, mbit):
        self.seconds_per_byte = 8 / (mbit * 1e6)
        self.free_at = 0.0

    async def carry(self, n):
        """Waits until n more bytes have crossed the line after those before them."""
        start = max(time.monotonic(), self.free_at)
        self.free_at = start + n * self.seconds_per_byte
        wait = self.free_at - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)


async def pipe(reader, writer, delay, counter, index, line=None):
    """Copies reader to writer, each chunk delay seconds after it arrived (and, with a line,
    once the line has carried it)."""
    queue = asyncio.Queue(maxsize=HELD if line else 0)

    async def receive():
        while True:
            data = await reader.read(CHUNK)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            if line and data:
                await line.carry(len(data))
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            counter[index] += len(data)
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), send())
    except (ConnectionError, OSError):
        writer.close()  # the other side learns of it, and the other direction ends too


async def serve(listen_port, target_port, delay, log, mbit):
    up, down = (Line(mbit), Line(mbit)) if mbit > 0 else (None, None)

    async def handle(client_reader, client_writer):
        counter = [0, 0]
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                pipe(client_reader, server_writer, delay, counter, 0, up),
                pipe(server_reader, client_writer, delay, counter, 1, down),
            )
        finally:
            for w in (client_writer, server_writer):
                w.close()
            with open(log, "a") as f:
                f.write(f"{counter[0]} {counter[1]}\n")

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


def main():
    listen_port, target_port, delay_ms, log = sys.argv[1:5]
    mbit = float(sys.argv[5]) if len(sys.argv) > 5 else 0
    asyncio.run(serve(int(listen_port), int(target_port), int(delay_ms) / 1000, log, mbit))


if __name__ == "__main__":
    main()
