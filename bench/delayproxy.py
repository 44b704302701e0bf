#!/usr/bin/env python3
"""A TCP proxy that adds a fixed delay each way, as a line with a round trip of twice the delay.

  delayproxy.py LISTEN_PORT TARGET_PORT DELAY_MS LOG

Listens on 127.0.0.1:LISTEN_PORT and connects each client to 127.0.0.1:TARGET_PORT. Every chunk
of bytes is handed on DELAY_MS milliseconds after it arrived, in order, in both directions;
nothing else is limited (the proxy reads as fast as each side sends, so the line's capacity is
what loopback and this process manage). When a connection ends, one line is appended to LOG:
"<bytes client to server> <bytes server to client>".
"""

import asyncio
import sys
import time

CHUNK = 256 * 1024


async def pipe(reader, writer, delay, counter, index):
    """Copies reader to writer, each chunk delay seconds after it arrived."""
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(CHUNK)
            queue.put_nowait((time.monotonic() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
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


async def serve(listen_port, target_port, delay, log):
    async def handle(client_reader, client_writer):
        counter = [0, 0]
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                pipe(client_reader, server_writer, delay, counter, 0),
                pipe(server_reader, client_writer, delay, counter, 1),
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
    asyncio.run(serve(int(listen_port), int(target_port), int(delay_ms) / 1000, log))


if __name__ == "__main__":
    main()
