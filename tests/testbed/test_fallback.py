"""Self-test of the HTTP-fallback server double: its record bytes, what it says a player must
receive, and what it serves on the wire."""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from testbed.fallback import (HEADER_SIZE, MAX_PAYLOAD, METADATA, OTHER, REPLY_HEADER, FallbackServer, Stream,
                              every_split_cuts, record, source_stream, stream)


def fetch(port, request=b"GET /video/ch HTTP/1.0\r\n\r\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(request)
        data = b""
        while True:
            piece = conn.recv(65536)
            if not piece:
                return data
            data += piece


class RecordTest(unittest.TestCase):
    def test_header_layout(self):
        frame = record(b"abc", number=5)
        self.assertEqual(len(frame), HEADER_SIZE + 3)
        self.assertEqual(struct.unpack_from(">H", frame, 0)[0], 0x5000)
        self.assertEqual(struct.unpack_from(">I", frame, 12)[0], 3)
        self.assertNotEqual(struct.unpack_from(">I", frame, 6)[0], 3)  # a reader of the wrong offset fails
        meta = record(b"m" * 9, METADATA)
        self.assertEqual(struct.unpack_from(">HIIHI", meta, 0)[::2], (0x5001, 9, 0xFFFFFFF0))
        self.assertEqual(record(b"", length=7)[12:16], b"\x00\x00\x00\x07")

    def test_payload_a_player_must_receive(self):
        s = stream([b"one", b"", b"two"]).add(b"x", OTHER).add(b"never")
        self.assertEqual(s.payload, b"onetwo")
        self.assertEqual(Stream().add(b"a").add(b"b", length=MAX_PAYLOAD + 1).add(b"c").payload, b"a")
        self.assertEqual(Stream(bound=None).add(b"a").add(b"b" * (MAX_PAYLOAD + 1)).add(b"c").payload,
                         b"a" + b"b" * (MAX_PAYLOAD + 1) + b"c")
        cut = stream([b"one", b"0123456789"]).truncated(HEADER_SIZE * 2 + 3 + 4)
        self.assertEqual(cut.payload, b"one0123")
        data = bytes(range(256)) * 10
        whole = source_stream(data, size=1000)
        self.assertEqual((whole.payload, len(whole.records)), (data, 4))

    def test_every_split_cuts_each_record_at_its_own_offset(self):
        s = stream([b"p" * 30] * 120)
        offsets = {cut - start for cut, (start, _, _) in zip(every_split_cuts(s), s.records[1:])}
        self.assertTrue(set(range(1, HEADER_SIZE + 30)) <= offsets)


class ServerTest(unittest.TestCase):
    def test_serves_the_body_in_its_pieces_and_records_the_request(self):
        s = stream([b"first", b"second"])
        for cuts in [None, 1, [3, 80, 81]]:
            with self.subTest(cuts=cuts), FallbackServer(s.body, cuts=cuts) as srv:
                self.assertEqual(fetch(srv.port), REPLY_HEADER + s.body)
                self.assertEqual(srv.request(), b"GET /video/ch HTTP/1.0\r\n\r\n")
                self.assertEqual(srv.recording.sent(), s.body)

    def test_command_line_prints_its_port(self):
        with tempfile.NamedTemporaryFile(suffix=".ts") as source:
            source.write(b"G" * 188 * 10)
            source.flush()
            proc = subprocess.Popen([sys.executable, "-m", "testbed.fallback", "--source", source.name,
                                     "--fault", "bad-type"], stdout=subprocess.PIPE, cwd=os.path.dirname(
                                         os.path.dirname(os.path.abspath(__file__))))
            try:
                line = proc.stdout.readline().decode()
                self.assertRegex(line, r"^port=\d+\n$")
                body = fetch(int(line.split("=")[1]))[len(REPLY_HEADER):]
                self.assertEqual(body[:2], b"\x50\x01")
                self.assertIn(b"never forwarded", body)
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.wait(30)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
