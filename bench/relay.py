#!/usr/bin/python3
"""A parent far away, on loopback: relays every connection to TARGET_PORT on
127.0.0.1 and delays each direction by --delay-ms, so one request and its
answer cost one round trip of twice that. A new connection's first bytes
also wait until --handshake-ms after it was opened, as they would behind a
TCP handshake with a far host; a kept connection saves that round trip.

  bench/relay.py --target PORT [--delay-ms 10] [--handshake-ms 20]

Prints "port N" once it listens on 127.0.0.1 and runs until SIGTERM. Reading
pauses while a direction holds more than MAX_PENDING bytes not yet sent.
"""
import argparse
import asyncio
import signal

MAX_PENDING = 1 << 20
CHUNK = 1 << 16


class Direction:
    """One direction of a relayed connection: each chunk is written `delay`
    seconds after it arrived (never before `not_before`), in order."""

    def __init__(self, reader, writer, delay, not_before):
        self._reader, self._writer = reader, writer
        self._delay, self._not_before = delay, not_before
        self._last_due, self._pending = 0.0, 0
        self._room = asyncio.Event()
        self._room.set()
        self.done = asyncio.get_running_loop().create_future()

    async def run(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                await self._room.wait()
                data = await self._reader.read(CHUNK)
                due = max(self._last_due, max(loop.time(), self._not_before) + self._delay)
                self._last_due = due
                if not data:
                    loop.call_at(due, self._finish)
                    return
                self._pending += len(data)
                if self._pending > MAX_PENDING:
                    self._room.clear()
                loop.call_at(due, self._send, data)
        except (OSError, asyncio.IncompleteReadError):
            self._fail()

    def _send(self, data):
        if self.done.done():
            return
        try:
            self._writer.write(data)
        except (OSError, RuntimeError):
            self._fail()
            return
        self._pending -= len(data)
        if self._pending <= MAX_PENDING:
            self._room.set()

    def _finish(self):
        if not self.done.done():
            try:
                if self._writer.can_write_eof():
                    self._writer.write_eof()
            except (OSError, RuntimeError):
                pass
            self.done.set_result(True)

    def _fail(self):
        if not self.done.done():
            self.done.set_result(False)


async def relay(client_reader, client_writer, target, delay, handshake):
    try:
        await relay_connection(client_reader, client_writer, target, delay, handshake)
    except asyncio.CancelledError:  # the relay stops
        client_writer.close()


async def relay_connection(client_reader, client_writer, target, delay, handshake):
    loop = asyncio.get_running_loop()
    opened = loop.time()
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    out = Direction(client_reader, up_writer, delay, opened + handshake)
    back = Direction(up_reader, client_writer, delay, 0.0)
    tasks = [asyncio.ensure_future(out.run()), asyncio.ensure_future(back.run())]
    # Both directions ended, or one failed: then the connection is gone.
    while not (out.done.done() and back.done.done()):
        await asyncio.wait([out.done, back.done], return_when=asyncio.FIRST_COMPLETED)
        if any(d.done() and not d.result() for d in (out.done, back.done)):
            break
    for task in tasks:
        task.cancel()
    # The last answer may still sit in the transport's buffer.
    for writer in (up_writer, client_writer):
        try:
            await asyncio.wait_for(writer.drain(), 5)
        except (OSError, asyncio.TimeoutError, RuntimeError):
            pass
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=10.0)
    parser.add_argument("--handshake-ms", type=float, default=20.0)
    args = parser.parse_args()
    delay, handshake = args.delay_ms / 1000.0, args.handshake_ms / 1000.0
    server = await asyncio.start_server(lambda r, w: relay(r, w, args.target, delay, handshake),
                                        "127.0.0.1", 0, backlog=1024)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
