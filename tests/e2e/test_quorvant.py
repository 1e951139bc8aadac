"""quorvant end to end: this test plays the controller that starts the program and drives it over
its command connection, with the broadcast server double and a live ASF source (ffmpeg, or the
scripted source) on loopback."""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

from e2e.engine import wait_until
from testbed.broadcast import AUTH_REQUEST, STREAM_HEADER, BroadcastServer
from testbed.media import HEADER_GUID, FfmpegSource, MediaSource, asf_body

QUORVANT = os.environ.get("QUORVANT", "")
CHANNEL = b"e2e-channel-1"
TOKEN = b"Tk9-secret-0042!"
USAGE = b"Usage: quorvant [localControlPort]\n"
COUNTER = re.compile(rb"^ok\|\d+\n$")


class Controller:
    """Listens on a loopback port, starts quorvant with it and exchanges request lines."""

    def __init__(self, listen=True):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        if listen:
            self.listener.listen(1)
        else:
            self.listener.close()  # the port is free again: every connect is refused
        self.process = subprocess.Popen([QUORVANT, str(self.port)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.conn = None
        self.pending = b""
        self.replies = []

    def accept(self, limit=10):
        self.listener.settimeout(limit)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(10)

    def send(self, data):
        self.conn.sendall(data)

    def reply(self):
        while b"\n" not in self.pending:
            piece = self.conn.recv(4096)
            if not piece:
                raise AssertionError("quorvant closed the command connection")
            self.pending += piece
        line, self.pending = self.pending.split(b"\n", 1)
        self.replies.append(line + b"\n")
        return line + b"\n"

    def ask(self, line):
        self.send(line.encode() + b"\n")
        return self.reply()

    def wait(self, limit=10):
        return self.process.wait(limit)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(5)
        self.process.stdout.close()
        self.process.stderr.close()
        for s in (self.conn, self.listener):
            if s:
                s.close()


def spec(server_port, token=TOKEN):
    return "%s:127.0.0.1:%d:%s" % (CHANNEL.decode(), server_port, token.decode())


@unittest.skipUnless(QUORVANT, "QUORVANT names the program under test")
class QuorvantEndToEnd(unittest.TestCase):
    def start(self, source, server):
        self.addCleanup(source.stop)
        self.addCleanup(server.stop)
        source.start()
        server.start()
        controller = Controller()
        self.addCleanup(controller.close)
        controller.accept()
        return controller

    def counter(self, controller, name):
        reply = controller.ask(name)
        self.assertRegex(reply, COUNTER)
        return int(reply[3:-1])

    def test_broadcasts_a_live_ffmpeg_stream(self):
        source, server = FfmpegSource(), BroadcastServer(channel=CHANNEL, token=TOKEN)
        c = self.start(source, server)
        self.assertEqual(c.ask("version"), b"ok|0.9.4\n")
        self.assertEqual(c.ask("broadcastState"), b"ok|No broadcast session\n")
        self.assertEqual(c.ask("bytesUploaded"), b"ok|0\n")
        command = "startBroadcastSession %s %s 0 5" % (source.address, spec(server.port))
        self.assertEqual(c.ask(command), b"ok|session started\n")

        def flowing():
            state = c.ask("broadcastState")
            self.assertIn(state, (b"ok|Connecting to broadcast server\n", b"ok|Reading from media\n",
                                  b"ok|Broadcasting\n"))
            read = self.counter(c, "bytesReadFromVideoSource")
            uploaded = self.counter(c, "bytesUploaded")
            return state == b"ok|Broadcasting\n" and uploaded >= 5 * 4100 and read >= uploaded
        self.assertTrue(wait_until(flowing, 30, 0.2))
        self.assertRegex(c.ask("bytesInFlight"), COUNTER)
        self.assertEqual(c.ask("bytesDropped"), b"ok|0\n")
        self.assertEqual(c.ask("stopBroadcastSession " + spec(server.port)), b"ok|session stopped\n")
        self.assertEqual(c.ask("broadcastState"), b"ok|No broadcast session\n")
        self.assertEqual(c.ask("quit"), b"ok\n")
        self.assertEqual(c.wait(), 0)

        first = server.connections()[0]
        self.assertEqual(first["auth"], (CHANNEL, TOKEN))
        self.assertEqual(first["types"][:2], [AUTH_REQUEST, STREAM_HEADER])
        self.assertEqual(first["foreign"], 0)
        header = first["headers"][0]
        self.assertEqual(header[:16], HEADER_GUID)
        self.assertEqual(len(header), struct.unpack("<Q", header[16:24])[0] + 50)
        blocks = first["blocks"]
        self.assertGreaterEqual(len(blocks), 5)
        offsets = [b[0] for b in blocks]
        self.assertEqual(offsets, [len(header) + i * 4100 for i in range(len(blocks))])
        times = [b[1] for b in blocks]
        self.assertEqual(times[0], 0)
        self.assertEqual(times, sorted(times))
        # Byte for byte what ffmpeg served: the stream header, then every block in order.
        uploaded = header + b"".join(b[2] for b in blocks)
        self.assertEqual(source.recording.sent(0)[:len(uploaded)], uploaded)
        for reply in c.replies:
            self.assertNotIn(TOKEN, reply)
        # Nor does the token reach the program's own output.
        self.assertNotIn(TOKEN, c.process.stdout.read() + c.process.stderr.read())

    def test_controller_closing_mid_broadcast_ends_the_program(self):
        source = MediaSource(asf_body(600, 400), chunk=4096, delay=0.02)
        server = BroadcastServer()
        c = self.start(source, server)
        command = "startBroadcastSession %s %s 0 5" % (source.address, spec(server.port))
        self.assertEqual(c.ask(command), b"ok|session started\n")
        self.assertTrue(wait_until(lambda: len(server.blocks()) >= 3, 20))
        c.conn.close()
        c.conn = None
        self.assertEqual(c.wait(10), 0)

    def test_rejected_broadcast_is_given_up(self):
        source, server = MediaSource(asf_body()), BroadcastServer(auth="reject")
        c = self.start(source, server)
        command = "startBroadcastSession %s %s 64000 2" % (source.address, spec(server.port))
        self.assertEqual(c.ask(command), b"ok|session started\n")
        failed = b"error|Failed to authenticate broadcast session\n"
        self.assertTrue(wait_until(lambda: c.ask("broadcastState") == failed, 30, 0.25))
        time.sleep(5.5)  # a further tick makes no new attempt
        self.assertEqual(len(server.connections()), 1)
        self.assertEqual(c.ask("quit"), b"ok\n")
        self.assertEqual(c.wait(), 0)

    def test_malformed_requests_get_error_replies(self):
        c = Controller()
        self.addCleanup(c.close)
        c.accept()
        c.send(b"version\r\n" + b"x" * 10000 + b"\nver")
        self.assertEqual(c.reply(), b"error|unknown command\n")
        self.assertEqual(c.reply(), b"error|unknown command\n")
        c.send(b"sion\n\nstartBroadcastSession 1.2.3.4:5 a:b:c:d 0\n")
        self.assertEqual(c.reply(), b"ok|0.9.4\n")
        self.assertEqual(c.reply(), b"error|unknown command\n")
        self.assertEqual(c.reply(), b"error|invalid startBroadcastSession arguments\n")
        self.assertEqual(c.ask("startBroadcastSession 1.2.3.4:5 short:127.0.0.1:9:%s 0 5" % TOKEN.decode()),
                         b"error|failed to start broadcast session\n")
        self.assertEqual(c.ask("quit"), b"ok\n")
        self.assertEqual(c.wait(), 0)

    def test_bad_command_lines_print_the_usage(self):
        for args in ([], ["1", "2"], ["0"], ["65536"], ["99999999999999999999"], ["port"], [""], ["80 "]):
            with self.subTest(args=args):
                run = subprocess.run([QUORVANT] + args, capture_output=True, timeout=10)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, USAGE)

    def test_unreachable_controller_ends_after_six_attempts(self):
        c = Controller(listen=False)
        self.addCleanup(c.close)
        began = time.monotonic()
        self.assertEqual(c.wait(15), 0)
        self.assertGreater(time.monotonic() - began, 2.5)


if __name__ == "__main__":
    unittest.main()
