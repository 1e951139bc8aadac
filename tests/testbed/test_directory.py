"""The test-bed directory server against the lookup request a client sends, on real sockets."""

import os
import select
import signal
import socket
import subprocess
import sys
import unittest

from testbed.directory import Directory

WAIT = 30
SPEC = "127.0.0.2:4000,4001,4002"


class FakeRoot:
    spec = "127.0.0.3:5000,5001,5002"


def lookup(directory, path):
    """Sends the client's lookup request and returns everything until the server closes."""
    sock = socket.create_connection((directory.address, directory.port), timeout=WAIT)
    with sock:
        sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nUser-Agent: kestiv-core\r\n"
                     b"Host: 127.0.0.1\r\nPragma:.no-cache\r\nAccept:.*/*\r\n\r\n")
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece


def expected(body, status=b"200 OK"):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body) + body)


class Lookups(unittest.TestCase):
    def setUp(self):
        self.directory = Directory({"chan": SPEC, "rooted": FakeRoot()}).start()
        self.addCleanup(self.directory.stop)

    def test_answers(self):
        cases = [
            ("/channelHostPort/chan", expected(b"ok|" + SPEC.encode() + b"\n")),
            ("/channelHostPort/rooted", expected(b"ok|" + FakeRoot.spec.encode() + b"\n")),
            ("/channelHostPort/other", expected(b"No physical channel available\n")),
            ("/elsewhere", expected(b"Not Found\n", b"404 Not Found")),
        ]
        for path, reply in cases:
            with self.subTest(path=path):
                self.assertEqual(lookup(self.directory, path), reply)
        first = self.directory.requests()[0]
        self.assertEqual((first.line, first.channel), ("GET /channelHostPort/chan HTTP/1.1", "chan"))
        self.assertIn("User-Agent: kestiv-core", first.headers)

    def test_faulty_replies(self):
        self.directory.set_mode("garbage")
        reply = lookup(self.directory, "/channelHostPort/chan")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertNotIn(b"ok|", reply)
        self.assertNotIn(b"No physical channel available", reply)

        self.directory.set_mode("oversize")
        reply = lookup(self.directory, "/channelHostPort/chan")
        self.assertEqual(len(reply), 4096)
        self.assertIn(b"\r\n\r\nok|" + SPEC.encode() + b"\n", reply)

    def test_silence_reads_the_request_and_never_answers(self):
        self.directory.set_mode("silence")
        sock = socket.create_connection((self.directory.address, self.directory.port), timeout=WAIT)
        self.addCleanup(sock.close)
        sock.sendall(b"GET /channelHostPort/chan HTTP/1.1\r\n\r\n")
        self.directory.wait(lambda: self.directory.requests(), WAIT)
        self.assertEqual(select.select([sock], [], [], 0.3)[0], [])
        self.directory.stop()
        self.assertEqual(sock.recv(100), b"")   # closed, with nothing said


class CommandLine(unittest.TestCase):
    def test_front_prints_its_port_and_serves(self):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        proc = subprocess.Popen([sys.executable, "-m", "testbed.directory", "--channel", "chan=" + SPEC],
                                stdout=subprocess.PIPE, env=env, text=True)
        try:
            fields = dict(item.split("=", 1) for item in proc.stdout.readline().split())

            class At:
                address, port = fields["address"], int(fields["port"])
            self.assertIn(b"ok|" + SPEC.encode(), lookup(At, "/channelHostPort/chan"))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(WAIT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=WAIT)


if __name__ == "__main__":
    unittest.main()
