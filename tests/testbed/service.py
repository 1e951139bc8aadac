"""An asyncio loop on a thread of its own, for counterparts that tests drive from their own thread,
and a framed packet connection on it.

Counterpart state lives on the loop and is touched only there: `LoopThread.call` runs a function
on the loop and returns its result, and `LoopThread.wait` re-evaluates a condition there each time
the counterpart reports a change, so a test never reads state half-way through an update and never
sleeps hoping that something has happened.
"""

import asyncio
import collections
import signal
import socket
import struct
import threading
import time

from testbed import wire


class LoopThread:
    def __init__(self, name="testbed"):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._changed = threading.Condition()
        self._version = 0

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()
        self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()

    def start(self):
        self._thread.start()

    def stop(self):
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)

    def on_loop(self):
        return threading.current_thread() is self._thread

    def call(self, fn, *args, timeout=60):
        """Runs fn(*args) on the loop and returns its result (directly when already there)."""
        if self.on_loop():
            return fn(*args)

        async def run():
            return fn(*args)
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(timeout)

    def run(self, coro, timeout=60):
        """Runs a coroutine on the loop and waits for its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def changed(self):
        """Called on the loop after every change a waiter may be watching."""
        with self._changed:
            self._version += 1
            self._changed.notify_all()

    def wait(self, predicate, timeout=30):
        """Waits until predicate() (run on the loop) gives a true value and returns it; raises
        TimeoutError with the last value after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            with self._changed:
                seen = self._version
            value = self.call(predicate)
            if value:
                return value
            with self._changed:
                while self._version == seen:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError("condition not met within %s s (last value %r)"
                                           % (timeout, value))
                    self._changed.wait(left)


class Traffic:
    """Bytes per message type in each direction, and the packets that the framing refused."""

    def __init__(self):
        self.bytes_in = collections.Counter()
        self.bytes_out = collections.Counter()
        self.packets_in = collections.Counter()
        self.packets_out = collections.Counter()

    def snapshot(self):
        return {"bytes_in": dict(self.bytes_in), "bytes_out": dict(self.bytes_out),
                "packets_in": dict(self.packets_in), "packets_out": dict(self.packets_out)}


class PacketConn:
    """One accepted TCP connection carrying framed packets.

    send() queues whole packets; with a delay set by the owner each packet leaves `delay()`
    seconds after it was queued, in order. Counts go to `traffic` by message type.
    """

    def __init__(self, reader, writer, traffic, delay=lambda: 0.0):
        self.reader = reader
        self.writer = writer
        self.traffic = traffic
        self._delay = delay
        self._queue = collections.deque()
        self._flusher = None
        self.closed = False
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.peer = wire.EndPoint(*writer.get_extra_info("peername")[:2])
        self.local = wire.EndPoint(*writer.get_extra_info("sockname")[:2])

    async def read_packet(self):
        """(type, header, payload); None at the end of the stream; ProtocolError for bytes the
        framing refuses (a refused type or an oversized payload)."""
        try:
            head = await self.reader.readexactly(2)
            kind = struct.unpack(">H", head)[0]
            length = wire.check_type(kind)
            header = head + await self.reader.readexactly(length - 2)
            size = wire.payload_length(kind, header)
            if size > wire.MAX_PAYLOAD:
                raise wire.ProtocolError("payload of %d bytes" % size)
            payload = await self.reader.readexactly(size) if size else b""
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        self.traffic.bytes_in[kind] += len(header) + len(payload)
        self.traffic.packets_in[kind] += 1
        return kind, header, payload

    def send(self, data, count=True):
        """Queues one packet (or, with count=False, raw bytes that are not counted by type)."""
        if self.closed:
            return False
        if count and len(data) >= 2:
            kind = struct.unpack_from(">H", data)[0]
            self.traffic.bytes_out[kind] += len(data)
            self.traffic.packets_out[kind] += 1
        delay = self._delay()
        if delay <= 0 and not self._queue:
            self.writer.write(data)
            return True
        self._queue.append((time.monotonic() + delay, data))
        if self._flusher is None:
            self._flusher = asyncio.get_running_loop().create_task(self._flush())
        return True

    async def _flush(self):
        while self._queue and not self.closed:
            due, data = self._queue[0]
            left = due - time.monotonic()
            if left > 0:
                await asyncio.sleep(left)
                continue
            self._queue.popleft()
            self.writer.write(data)
        self._flusher = None

    def close(self, reset=False):
        if self.closed:
            return
        self.closed = True
        self._queue.clear()
        if reset:
            sock = self.writer.get_extra_info("socket")
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.writer.close()


async def listen(address, port, handler, reuse_port=False):
    """An asyncio server on (address, port) that runs handler(reader, writer) per connection."""
    return await asyncio.start_server(handler, address, port, reuse_address=True,
                                      reuse_port=reuse_port or None, backlog=128)


def bound_port(server):
    return server.sockets[0].getsockname()[1]


def stop_signals():
    """An event that SIGTERM and SIGINT set; installed before a front prints its ports, so
    that whoever reads the line may stop it at once."""
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    return done
