"""quorvant end to end against a misbehaving broadcast server and media source: each case starts
the program as its controller, starts a session against the doubles scripted with one fault and
checks what the controller can see (the state text, the counters, what reached the server), then
that the program still answers "quit". The cases run side by side, each with its own program, so
that the ones waiting out the supervisor's 5 s tick or the 10 s authentication wait overlap."""

import contextlib
import struct
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from e2e.test_quorvant import COUNTER, QUORVANT, TOKEN, Controller, spec, wait_until
from testbed.broadcast import MEDIA_DATA, STREAM_HEADER, BroadcastServer
from testbed.media import HEADER_GUID, MediaSource, asf_body, data_object_start, header_object, media_bytes

BLOCK = 4096 + 4  # a media block as the session counts it
WORKING = (b"ok|Connecting to broadcast server\n", b"ok|Reading from media\n", b"ok|Broadcasting\n")
READING = b"ok|Reading from media\n"
TIMED_OUT = "Timed out while authenticating with the broadcast server"
MISMATCH = "Corrupted broadcast connection: reived bad/mismatching ack packet"
SERVER_CLOSED = "Broadcast connection closed by server"
TICK = 5.0


def body_with_header(size, blocks=2):
    return header_object(size) + data_object_start() + media_bytes(blocks * 4096)


@dataclass
class Case:
    name: str
    body: bytes = field(default_factory=asf_body)
    server: dict = field(default_factory=dict)
    source: dict = field(default_factory=dict)
    late: float = 0.0          # the source listens only after this many seconds (refused before)
    fails: str = None          # the session fails with this text and is restarted by the supervisor
    limit: float = 30.0        # seconds allowed for that restart (a tick comes within 5 s)
    acked: bool = False        # some blocks may be acknowledged before the failure
    garbage: bytes = None      # raw bytes the server writes once blocks are acknowledged
    blocks: int = None         # media blocks that reach the server, byte for byte
    headers: int = 1           # stream headers among them


class Run:
    """One case in flight: the doubles, the program as a controller sees it, and the checks."""

    def __init__(self, test, case, stack):
        self.t, self.case = test, case
        self.source = MediaSource(case.body, **case.source)
        self.server = BroadcastServer(**case.server)
        stack.callback(self.source.stop)
        stack.callback(self.server.stop)
        self.server.start()
        if case.late:
            timer = threading.Timer(case.late, self.source.start)
            stack.callback(timer.cancel)
            timer.start()
        else:
            self.source.start()
        self.began = time.monotonic()
        self.c = Controller()
        stack.callback(self.c.close)
        self.c.accept()

    def check(self, first, second):
        self.t.assertEqual(first, second, self.case.name)

    def counter(self, name):
        reply = self.c.ask(name)
        self.t.assertRegex(reply, COUNTER, self.case.name)
        return int(reply[3:-1])

    def state(self, allowed=WORKING):
        reply = self.c.ask("broadcastState")
        self.t.assertIn(reply, allowed, self.case.name)
        return reply

    def play(self):
        command = "startBroadcastSession %s %s 0 1" % (self.source.address, spec(self.server.port))
        self.check(self.c.ask(command), b"ok|session started\n")
        if self.case.fails:
            self.fails()
        elif self.case.blocks is not None:
            self.flows()
        else:
            self.keeps_reading()
        self.t.assertIsNone(self.c.process.poll(), self.case.name)
        self.check(self.c.ask("quit"), b"ok\n")
        self.check(self.c.wait(), 0)
        for reply in self.c.replies:
            self.t.assertNotIn(TOKEN, reply, self.case.name)

    def stop(self, state):
        self.check(self.c.ask("stopBroadcastSession " + spec(self.server.port)), b"ok|session stopped\n")
        self.check(self.c.ask("broadcastState"), state)
        self.check(self.c.ask("bytesUploaded"), b"ok|0\n")

    def fails(self):
        """Until the supervisor's tick the failed session reads as connecting; the tick records the
        error and starts a new session, which the server sees as a second connection."""
        case = self.case
        if case.garbage:
            self.t.assertTrue(wait_until(lambda: self.counter("bytesUploaded") >= 4 * BLOCK, 30), case.name)
            self.server.send_raw(case.garbage)

        def restarted():
            self.state()
            if not case.acked:
                self.check(self.counter("bytesUploaded"), 0)
            return len(self.server.connections()) >= 2
        self.t.assertTrue(wait_until(restarted, case.limit, 0.25), case.name)
        self.stop(b"error|" + case.fails.encode() + b"\n")

    def keeps_reading(self):
        """A source that fails is not a session failure: the reader is rebuilt every 0.5 s while the
        session keeps its one server connection, also past the supervisor's tick."""
        self.t.assertTrue(wait_until(lambda: self.state() and self.source.recording.count() >= 3, 30),
                          self.case.name)
        wait_until(lambda: self.state() and time.monotonic() - self.began > TICK + 1, TICK + 2, 0.25)
        self.state((READING,))
        self.check(self.counter("bytesReadFromVideoSource"), 0)
        self.check(len(self.server.connections()), 1)
        self.check(self.server.connections()[0]["headers"], [])
        self.stop(b"ok|No broadcast session\n")

    def flows(self):
        case, total = self.case, self.case.blocks * BLOCK

        def done():
            return self.state() == b"ok|Broadcasting\n" and self.counter("bytesUploaded") == total \
                and self.counter("bytesReadFromVideoSource") == total
        self.t.assertTrue(wait_until(done, 30, 0.2), case.name)
        self.check(self.counter("bytesInFlight"), 0)
        self.check(self.counter("bytesDropped"), 0)
        [conn] = self.server.connections()
        self.check(len(conn["headers"]), case.headers)
        self.check(len(conn["blocks"]), case.blocks)
        # Rebuild the upload in arrival order: every header and block carries on the offsets.
        headers, blocks, offset, uploaded = iter(conn["headers"]), iter(conn["blocks"]), 0, b""
        for kind in conn["types"]:
            if kind == STREAM_HEADER:
                header = next(headers)
                self.check(header[:16], HEADER_GUID)
                self.check(len(header), struct.unpack("<Q", header[16:24])[0] + 50)
                uploaded += header
                offset += len(header)
            elif kind == MEDIA_DATA:
                at, _, data = next(blocks)
                self.check((at, len(data)), (offset, 4096))
                uploaded += data
                offset += BLOCK
        self.check(self.source.recording.sent(0)[:len(uploaded)], uploaded)
        self.stop(b"ok|No broadcast session\n")


@unittest.skipUnless(QUORVANT, "QUORVANT names the program under test")
class QuorvantFaults(unittest.TestCase):
    def run_table(self, cases):
        def play(case):
            with contextlib.ExitStack() as stack:
                Run(self, case, stack).play()
        with ThreadPoolExecutor(len(cases)) as pool:
            futures = [(case.name, pool.submit(play, case)) for case in cases]
        for name, future in futures:
            with self.subTest(case=name):
                future.result()

    def test_server_faults(self):
        self.run_table([
            Case("short ack", server=dict(acks="short"), fails=MISMATCH),
            Case("acks out of order", server=dict(acks="swap"), fails=MISMATCH),
            # The header arrives alone, so the ack right after it finds nothing outstanding.
            Case("ack with nothing outstanding", server=dict(acks="unexpected"), source=dict(chunk=650, delay=0.5),
                 fails="Corrupted broadcast connection: receiving unexpected ack packet"),
            Case("ack for another token", server=dict(acks="foreign"),
                 fails="Corrupted broadcast connection: received invalid broadcast packet from server"),
            Case("announced length beyond the bound", garbage=struct.pack(">I", 65537), acked=True,
                 fails="Encountered error on connection to broadcast server"),
            Case("closes on the authentication", server=dict(auth="close"), fails=SERVER_CLOSED),
            # After the source's last block, so that nothing is left unread to turn the close into a reset.
            Case("closes mid-broadcast", server=dict(close_after=4), acked=True, fails=SERVER_CLOSED),
            Case("silent during the authentication", server=dict(auth="silent"), fails=TIMED_OUT, limit=45),
            # An answer of another type leaves the authentication wait running out.
            Case("type-7 answer to the authentication", server=dict(auth="other"), fails=TIMED_OUT, limit=45),
        ])

    def test_media_faults(self):
        self.run_table([
            Case("body not ASF", body=b"<html>not a stream</html>" * 40),
            Case("header object of 29 bytes", body=body_with_header(29)),
            Case("header object of 4047 bytes", body=body_with_header(4047)),
            Case("header object of 5000 bytes", body=body_with_header(5000)),
            Case("connections reset", source=dict(mode="reset")),
            Case("header object of 4046 bytes", body=body_with_header(4046), blocks=2),
            Case("one byte at a time", body=asf_body(600, 3), source=dict(chunk=1), blocks=3),
            Case("new header at a block boundary", body=asf_body(600, 4, new_header_after=2), blocks=4, headers=2),
            Case("new header inside a block", body=asf_body(600, 4, new_header_after=1.5), blocks=4),
            Case("source refuses at first", body=asf_body(600, 2), late=1.6, blocks=2),
        ])


if __name__ == "__main__":
    unittest.main()
