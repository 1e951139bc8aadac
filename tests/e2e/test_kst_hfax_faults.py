"""kst_hfax as a process when the player or the source misbehaves: a player that never comes,
leaves, or sends no request line; a source whose header is too long, that stalls, or that cannot
be reached; source URLs the helper refuses."""

import socket
import unittest

from e2e.hfax import ANNOUNCEMENT, REQUEST, HelperCase, Listener, closed_port, read_all
from testbed.fallback import HEADER_SIZE, REPLY_HEADER, stream

ACCEPT_MESSAGE = b"select failed or timed out waiting for accept\n"


class PlayerTest(HelperCase):
    def test_player_that_never_comes(self):
        source = Listener()
        self.cleanups.append(source.close)
        h = self.helper("http://127.0.0.1:%d/video/x" % source.port, timeouts="200")
        self.assertTrue(ANNOUNCEMENT.match(h.announcement()))
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.stderr, ACCEPT_MESSAGE)
        self.assertFalse(source.connected())

    def test_player_that_leaves(self):
        srv = self.server(body=stream([b"p" * 4000] * 16).body, repeat=True)
        h = self.helper("http://127.0.0.1:%d/video/x" % srv.port)
        player = h.player()
        player.sendall(REQUEST)
        got = b""
        while len(got) < 100000:
            got += player.recv(65536)
        player.close()
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.stderr, b"")
        self.assertTrue(got.startswith(REPLY_HEADER + b"p" * 1000))

    def test_player_without_a_request_line(self):
        cases = [
            ("closes before the line ends", b"GET / HTTP/1.0\r", None, b""),
            ("line too long", b"G" * 8192 + b"\r\n", None, b"request line too long\n"),
            ("silent", b"", "15000,15000,3000", b"timed out waiting for the player\n"),
        ]
        for name, request, timeouts, message in cases:
            with self.subTest(name):
                source = Listener()
                self.cleanups.append(source.close)
                h = self.helper("http://127.0.0.1:%d/video/x" % source.port, timeouts=timeouts)
                player = h.player()
                try:
                    player.sendall(request)
                    if request.endswith(b"\r"):
                        player.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_all(player), b"")
                except ConnectionResetError:
                    pass
                self.assertEqual((h.finish(), h.stderr), (0, message))
                self.assertFalse(source.connected())

    def test_line_of_exactly_the_bound_is_taken(self):
        s = stream([b"ok"])
        received, code, _ = self.relay(self.server(body=s.body), request=b"G" * 8190 + b"\r\n")
        self.assertEqual((received, code), (REPLY_HEADER + b"ok", 0))


class UpstreamTest(HelperCase):
    def test_reply_header_bound(self):
        def header(size):
            head = b"HTTP/1.0 200 OK\r\nX: "
            return head + b"h" * (size - len(head) - 4) + b"\r\n\r\n"

        s = stream([b"body"])
        for size, expected, message in [(16384, header(16384) + b"body", b""),
                                        (16385, b"", b"reply header too long\n")]:
            with self.subTest(size=size):
                received, code, stderr = self.relay(self.server(body=s.body, reply_header=header(size)))
                self.assertEqual((received, code, stderr), (expected, 0, message))

    def test_server_ends_or_stalls(self):
        s = stream([b"sent before the stall"])
        cases = [
            ("closes inside its header", dict(reply_header=b"HTTP/1.0 200 OK\r\n", body=b""), None,
             b"", b""),
            ("stalls inside its header", dict(reply_header=b"HTTP/1.0 200 OK\r\n", body=b"", after="hold"),
             "15000,15000,3000", b"", b"timed out waiting for the server\n"),
            ("stalls inside the stream", dict(body=s.body + s.body[:HEADER_SIZE - 1], after="hold"),
             "15000,15000,3000", REPLY_HEADER + s.payload, b"timed out waiting for the server\n"),
        ]
        for name, options, timeouts, expected, message in cases:
            with self.subTest(name):
                received, code, stderr = self.relay(self.server(**options), timeouts=timeouts)
                self.assertEqual((received, code, stderr), (expected, 0, message))

    def test_connect_failures(self):
        full = Listener(backlog=0)
        self.cleanups.append(full.close)
        filler = socket.create_connection(("127.0.0.1", full.port))  # fills the queue: SYNs are dropped
        self.cleanups.append(filler.close)
        cases = [
            ("refused", "127.0.0.1:%d" % closed_port(), None),
            ("host name", "localhost:%d" % closed_port(), None),
            ("no answer", "127.0.0.1:%d" % full.port, "15000,300,30000"),
        ]
        for name, hostport, timeouts in cases:
            with self.subTest(name):
                h = self.helper("http://%s/video/x" % hostport, timeouts=timeouts)
                player = h.player()
                player.sendall(REQUEST)
                self.assertEqual(read_all(player), b"")
                self.assertEqual((h.finish(), h.stderr), (0, b"connect failed\n"))

    def test_bad_source_urls(self):
        source = Listener()
        self.cleanups.append(source.close)
        p = source.port
        urls = ["127.0.0.1:%d/video/x" % p, "http://127.0.0.1/video/x", "http://127.0.0.1:%d/live/x" % p,
                "http://127.0.0.1:0/video/x", "http://127.0.0.1:65536/video/x", "http://127.0.0.1:%dx/video/x" % p,
                "http://127.0.0.1:%d/video/x y" % p, "http://127.0.0.1:%d/video/x\r\nHost: y" % p,
                "http://127.0.0.1:%d/video/x\x7f" % p, "http://127.0.0.1:%d/video/x\t" % p]
        for url in urls:
            with self.subTest(url=url):
                h = self.helper(url)
                player = h.player()
                player.sendall(REQUEST)
                self.assertEqual(read_all(player), b"")
                self.assertEqual((h.finish(), h.stderr), (0, b""))
                self.assertFalse(source.connected())



if __name__ == "__main__":
    unittest.main()
