"""kst_hfax as a process: this test plays the starter (a control port that takes the announcement)
and the player, with the HTTP-fallback server double as the source, all on loopback. The faults of
the player and of the source are in test_kst_hfax_faults."""

import random
import shutil
import socket
import subprocess
import sys
import unittest

from e2e.hfax import ANNOUNCEMENT, LIMIT, REQUEST, HelperCase, Listener, closed_port, read_all
from e2e.player import framemd5
from testbed.fallback import (HEADER_SIZE, MAX_PAYLOAD, METADATA, OTHER, REPLY_HEADER, Stream, every_split_cuts,
                              source_stream, stream, ts_source)


def sample_stream():
    """Metadata, frames of several sizes and an empty frame."""
    s = Stream().add(b"metadata item", METADATA)
    for i, size in enumerate([1, 74, 75, 76, 1500, 3000, 0, 188 * 7]):
        s.add(bytes((i * 31 + k) % 251 for k in range(size)))
    return s

class StreamTest(HelperCase):
    def test_announces_requests_and_relays_only_payloads(self):
        s = sample_stream()
        srv = self.server(body=s.body)
        h = self.helper("http://127.0.0.1:%d/video/ch7/live?k=v&x=/video/y" % srv.port)
        announcement = h.announcement()
        match = ANNOUNCEMENT.match(announcement)
        self.assertTrue(match, announcement)
        player = socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=LIMIT)
        player.sendall(REQUEST)
        self.assertEqual(read_all(player), REPLY_HEADER + s.payload)
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.stderr, b"")
        self.assertEqual(srv.request(), b"GET /video/ch7/live?k=v&x=/video/y HTTP/1.0\r\n\r\n")
        self.assertEqual(srv.recording.count(), 1)

    def test_forwards_any_reply_header_then_reads_records(self):
        header = b"HTTP/1.0 404 Not Found\r\nServer: double\r\nX-Empty:\r\n\r\n"
        s = stream([b"after a 404"])
        received, code, stderr = self.relay(self.server(body=s.body, reply_header=header))
        self.assertEqual((received, code, stderr), (header + b"after a 404", 0, b""))

    def test_records_split_in_every_way(self):
        # Record i is cut at offset i of itself under "every offset": every header offset is a cut once.
        s = Stream().add(b"metadata item", METADATA)
        for i in range(100):
            s.add(b"" if i % 10 == 9 else bytes((i + k) % 256 for k in range(30 + i % 31)))
        for name, cuts in [("one write", None), ("byte by byte", 1), ("pieces of 7", 7),
                           ("every offset", every_split_cuts(s))]:
            with self.subTest(name):
                received, code, _ = self.relay(self.server(body=s.body, cuts=cuts))
                self.assertEqual(received, REPLY_HEADER + s.payload)
                self.assertEqual(code, 0)

    def test_reply_header_split_from_the_records(self):
        s = stream([b"abc", b"def"])
        body = REPLY_HEADER + s.body
        for cut in [1, len(REPLY_HEADER) - 2, len(REPLY_HEADER), len(REPLY_HEADER) + 3]:
            with self.subTest(cut=cut):
                srv = self.server(body=body, reply_header=b"", cuts=[cut])
                received, code, _ = self.relay(srv)
                self.assertEqual((received, code), (REPLY_HEADER + b"abcdef", 0))

    def test_faults_of_the_source(self):
        def base():
            return stream([b"first", b"second"])

        cases = [
            ("type 0x5002 ends the relay", base().add(b"skipped", OTHER).add(b"never"), b""),
            ("zero-length record", base().add(b"").add(b"after it"), b""),
            ("close mid-payload", base().add(b"y" * 1000).truncated(len(base().body) + HEADER_SIZE + 400), b""),
            ("close mid-header", base().add(b"y" * 10).truncated(len(base().body) + 30), b""),
        ]
        for name, s, message in cases:
            with self.subTest(name):
                received, code, stderr = self.relay(self.server(body=s.body))
                self.assertEqual(received, REPLY_HEADER + s.payload)
                self.assertEqual((code, stderr), (0, message))
        self.assertIn(b"after it", cases[1][1].payload)
        self.assertEqual(len(cases[2][1].payload), len(b"firstsecond") + 400)

    def test_records_of_any_length_pass_in_bounded_memory(self):
        # The helper holds no payload: a record far beyond the plug-in's 1 MiB bound passes byte
        # for byte, and the helper's peak memory does not grow with the record's length.
        peaks = []
        for size in [1000, 16 * MAX_PAYLOAD]:
            s = stream([random.Random(size).randbytes(size), b"end"], bound=None)
            srv = self.server(body=s.body, after="hold")  # the helper stays while we look at it
            h = self.helper("http://127.0.0.1:%d/video/big" % srv.port)
            player = h.player()
            player.sendall(REQUEST)
            expected = REPLY_HEADER + s.payload
            received = read_exactly(player, len(expected))
            self.assertEqual(len(received), len(expected), size)
            self.assertTrue(received == expected, size)
            peaks.append(peak_memory_kib(h.process.pid))
            srv.stop()  # the end of the stream: the helper exits
            self.assertEqual((h.finish(), h.stderr), (0, b""))
            player.close()
        self.assertLess(peaks[1] - peaks[0], 4096, peaks)


def read_exactly(conn, n):
    """Reads until `n` bytes have come or the helper closes."""
    data = bytearray()
    while len(data) < n:
        piece = conn.recv(min(n - len(data), 1 << 20))
        if not piece:
            break
        data += piece
    return bytes(data)


def peak_memory_kib(pid):
    """The peak resident memory of a running process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class CommandLineTest(HelperCase):
    def test_bad_command_lines_end_at_once(self):
        url = "http://127.0.0.1:1/video/x"
        cases = [[], ["5000"], ["0", url], ["65536", url], ["12a", url], ["-5", url], [" 5", url],
                 ["CONTROL", url, "extra"]]
        for args in cases:
            with self.subTest(args=args):
                control = Listener()
                self.cleanups.append(control.close)
                h = self.helper(args=[str(control.port) if a == "CONTROL" else a for a in args])
                self.assertEqual((h.finish(), h.stdout, h.stderr), (0, b"", b""))
                self.assertFalse(control.connected())

    def test_control_port_unreachable(self):
        h = self.helper(args=[str(closed_port()), "http://127.0.0.1:1/video/x"])
        self.assertEqual((h.finish(), h.stderr), (0, b""))

    def test_listener_failure(self):
        # In a network namespace of its own whose only ephemeral port is taken, binding port 0 fails.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespaces here")
        no_free_port = ["unshare", "-n", sys.executable, "-c", "\n".join([
            "import os, socket, sys",
            "open('/proc/sys/net/ipv4/ip_local_port_range', 'w').write('40000 40000')",
            "s = socket.socket(); s.bind(('127.0.0.1', 40000)); s.listen(1); s.set_inheritable(True)",
            "os.execv(sys.argv[1], sys.argv[1:])"])]
        h = self.helper(wrapper=no_free_port)
        self.assertEqual(h.finish(), 255)
        self.assertTrue(h.stderr.startswith(b"bind failed: "), h.stderr)
        self.assertFalse(h.control.connected())


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed")
class RealPlayerTest(HelperCase):
    def setUp(self):
        super().setUp()
        with open(ts_source(), "rb") as f:
            self.source = f.read()
        self.stream = source_stream(self.source)

    def test_bytes_equal_the_source(self):
        received, code, _ = self.relay(self.server(body=self.stream.body, cuts=4000))
        self.assertEqual(code, 0)
        self.assertEqual(received, REPLY_HEADER + self.source)

    def test_ffmpeg_decodes_the_relayed_stream(self):
        srv = self.server(body=self.stream.body)
        h = self.helper("http://127.0.0.1:%d/video/ts" % srv.port)
        url = h.announcement()
        self.assertTrue(ANNOUNCEMENT.match(url), url)
        relayed = self.framemd5(url)
        self.assertEqual(h.finish(), 0)
        direct = self.framemd5(ts_source())
        self.assertGreater(relayed.count(b"\n0,"), 50)  # video frames decoded
        self.assertEqual(relayed, direct)

    def framemd5(self, source):
        return framemd5(source)


if __name__ == "__main__":
    unittest.main()
