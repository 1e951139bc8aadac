"""The plug-in's HTTP fallback relay through nphost: the browser fetches the fallback server's
framed stream, the plug-in passes only the records' payloads to a player on its loopback URL. The
source is the fallback server double, a real MPEG transport stream by default, so that a real
player can decode what the relay gave it."""

import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from e2e.hfax import closed_port
from e2e.nphost import LIMIT, HostCase, read_all, relay_port
from testbed.fallback import (FRAME, HEADER_SIZE, MAX_PAYLOAD, METADATA, OTHER, FallbackServer, Stream,
                              every_split_cuts, record, source_stream, stream, ts_source)

REPLY = b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"


def relayed(s):
    """What the player must receive of `s`: the payloads of the 0x5000 and 0x5001 records, in order,
    as far as the body goes (a record of another type is its header alone; a record announcing more
    than the bound ends the relay)."""
    out = b""
    for start, length, _ in s.records:
        header = s.body[start:start + HEADER_SIZE]
        if len(header) < HEADER_SIZE:
            break
        rtype = int.from_bytes(header[:2], "big")
        if rtype not in (FRAME, METADATA):
            continue
        at = 12 if rtype == FRAME else 6
        if int.from_bytes(header[at:at + 4], "big") > MAX_PAYLOAD:
            break
        out += s.body[start + HEADER_SIZE:start + length]
    return out


class FallbackTest(HostCase):
    def server(self, **options):
        srv = FallbackServer(**options).start()
        self.cleanups.append(srv.stop)
        return srv

    def request(self, h, srv, path="live", receive_buffer=None):
        """httpFallbackRequest for `srv` and a player connected to the relay."""
        port = relay_port(h.cmd('invoke a httpFallbackRequest "http://127.0.0.1:%d/video/%s"' % (srv.port, path)))
        player = socket.socket()
        if receive_buffer:
            player.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        player.settimeout(LIMIT)
        player.connect(("127.0.0.1", port))
        player.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return player

    def relay(self, h, srv):
        """One whole relay of `srv`'s body, read by a player as it comes: what the player received."""
        player = self.request(h, srv)
        received = []
        reader = threading.Thread(target=lambda: received.append(read_all(player)))
        reader.start()
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        self.assertTrue(h.cmd("fetches %d" % LIMIT).startswith("active=0 "))
        reader.join(LIMIT)
        return received[0]

    def test_a_real_player_decodes_the_relayed_stream(self):
        if not shutil.which("ffmpeg"):
            self.skipTest("ffmpeg is not installed")
        with open(ts_source(), "rb") as f:
            source = f.read()
        s = source_stream(source)
        srv = self.server(body=s.body, cuts=every_split_cuts(s))
        h = self.host("--piece", 3000, "--seed", 7)
        self.element(h)
        received = self.relay(h, srv)
        self.assertEqual(received, REPLY + source)
        self.assertEqual(srv.request(), b"GET /video/live HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nUser-Agent: nphost\r\n"
                         b"Accept: */*\r\n\r\n" % srv.port)
        with tempfile.NamedTemporaryFile(suffix=".ts") as f:
            f.write(received[len(REPLY):])
            f.flush()
            probe = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", f.name, "-f", "null", "-"],
                                   capture_output=True, timeout=LIMIT)
        self.assertEqual((probe.returncode, probe.stderr), (0, b""))
        self.assertEqual(h.cmd("destroy a"), "0")
        self.finish(h)

    def test_faults_of_the_source_end_the_relay_cleanly(self):
        def base():
            return stream([b"first" * 50, b"second" * 70], FRAME).add(b"meta", METADATA)

        cases = [
            # A record of another type is its header alone, whatever its length fields say.
            ("type 0x5002 is a header alone", base().add(b"", OTHER, length=40).add(b"after it"), 0),
            ("zero-length record", base().add(b"").add(b"after the empty record"), 0),
            ("length beyond the bound", base().add(b"z" * 10, length=MAX_PAYLOAD + 1).add(b"never"), 1),
            ("the largest length", base().add(b"L" * MAX_PAYLOAD).add(b"after it"), 0),
            ("close mid-payload", base().add(b"y" * 1000).truncated(len(base().body) + HEADER_SIZE + 400), 0),
            ("close mid-header", base().add(b"y" * 10).truncated(len(base().body) + 30), 0),
        ]
        h = self.host("--piece", 700)
        self.element(h)
        held = h.number("memory")
        descriptors = h.number("fds")
        for name, s, ended in cases:
            with self.subTest(name):
                srv = self.server(body=s.body, cuts=every_split_cuts(s))
                before = int(h.cmd("fetches").split("endedByPlugin=")[1])
                self.assertEqual(self.relay(h, srv), REPLY + relayed(s))
                after = int(h.cmd("fetches").split("endedByPlugin=")[1])
                self.assertEqual(after - before, ended)
                self.assertEqual(h.number("memory"), held)
                self.assertEqual(h.number("fds"), descriptors)
        self.assertEqual(relayed(cases[0][1])[-8:], b"after it")
        self.finish(h)

    def test_a_slow_player_holds_the_browser_off_and_then_gets_everything(self):
        s = stream([bytes((i + k) % 256 for k in range(20000)) for i in range(200)])  # 4 MB
        srv = self.server(body=s.body)
        h = self.host("--piece", 30720)
        self.element(h)
        player = self.request(h, srv, receive_buffer=4096)
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        reply = h.cmd("fetches %d writeReadyZero 1" % LIMIT)
        self.assertIn("active=1 ", reply)  # more than ten records wait: the browser is held off
        self.assertEqual(read_all(player), REPLY + s.payload)
        self.assertTrue(h.cmd("fetches %d" % LIMIT).startswith("active=0 "))
        self.finish(h)

    def test_the_player_leaving_ends_the_fetch(self):
        srv = self.server(body=stream([b"x" * 5000]).body, repeat=True)
        h = self.host()
        self.element(h)
        player = self.request(h, srv)
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        self.assertIn("started=1", h.cmd("fetches %d started 1" % LIMIT))
        player.close()
        self.assertIn("active=0 ", h.cmd("fetches %d" % LIMIT))
        self.assertIn("endedByPlugin=1", h.cmd("fetches"))
        self.finish(h)

    def test_a_new_request_or_the_element_ending_stops_a_running_relay(self):
        srv = self.server(body=stream([b"y" * 3000]).body, after="hold")
        h = self.host()
        self.element(h)
        descriptors = h.number("fds")
        first = self.request(h, srv, "first")
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        self.assertIn("started=1", h.cmd("fetches %d started 1" % LIMIT))
        second = self.request(h, srv, "second")
        self.assertEqual(read_all(first), REPLY + b"y" * 3000)  # the first relay ended
        self.assertIn("active=0 ", h.cmd("fetches 0"))
        self.assertIn("endedByPlugin=1", h.cmd("fetches"))
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        self.assertIn("started=2", h.cmd("fetches %d started 2" % LIMIT))
        self.assertEqual(h.cmd("destroy a"), "0")
        self.assertEqual(read_all(second), REPLY + b"y" * 3000)
        self.assertEqual(h.number("fds"), descriptors)
        self.finish(h)

    def test_a_fetch_that_failed_without_a_stream_leaves_no_stream_to_take(self):
        # The browser's fetch fails before any stream (nothing listens, or the reply is not 2xx);
        # a stream nobody asked for that comes later must not feed the relay's player.
        not_found = self.server(body=b"", reply_header=b"HTTP/1.0 404 Not Found\r\n\r\n")
        unasked = "".join("\\x%02x" % b for b in record(b"unasked"))
        h = self.host()
        for e, port in [("unreachable", closed_port()), ("notfound", not_found.port)]:
            with self.subTest(e):
                self.element(h, e)
                relay = relay_port(h.cmd('invoke %s httpFallbackRequest "http://127.0.0.1:%d/video/x"' % (e, port)))
                player = socket.create_connection(("127.0.0.1", relay), timeout=LIMIT)
                self.assertEqual(h.cmd("invoke %s httpFallbackConnect" % e), "true void")
                self.assertIn("active=0 started=0 ", h.cmd("fetches %d" % LIMIT))
                self.assertEqual(h.cmd('newstream %s "%s"' % (e, unasked)), "0 stype=1 written=0")
                self.assertEqual(h.cmd("destroy " + e), "0")
                self.assertEqual(read_all(player), REPLY)
        self.finish(h)

    def test_a_stream_feeds_only_the_relay_of_the_fetch_that_asked_for_it(self):
        # The first relay's fetch still waits for its reply when a second request replaces that
        # relay and fetches anew. Whichever reply comes first, the second player gets the second
        # source's payload alone, and the first fetch's stream is ended.
        for order in (("first", "second"), ("second", "first")):
            with self.subTest(first_reply=order[0]):
                sources = {name: stream([name.encode() * 1000, b"end of " + name.encode()]) for name in order}
                servers = {name: self.server(body=s.body, held=True) for name, s in sources.items()}
                h = self.host()
                self.element(h)
                first = self.request(h, servers["first"], "first")
                self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
                second = self.request(h, servers["second"], "second")
                self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
                self.assertEqual(read_all(first), REPLY)  # its relay ended with the second request
                for started, name in enumerate(order, 1):
                    servers[name].release()
                    self.assertIn("started=%d " % started, h.cmd("fetches %d started %d" % (LIMIT, started)))
                self.assertIn("active=0 started=2 ", h.cmd("fetches %d" % LIMIT))
                self.assertIn("endedByPlugin=1", h.cmd("fetches"))
                self.assertEqual(read_all(second), REPLY + sources["second"].payload)
                self.finish(h)

    def test_a_stream_nobody_asked_for_is_refused_while_the_fetch_waits(self):
        s = stream([b"asked" * 600])
        srv = self.server(body=s.body, held=True)
        unasked = "".join("\\x%02x" % b for b in record(b"unasked"))
        h = self.host()
        self.element(h)
        player = self.request(h, srv)
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "true void")
        self.assertEqual(h.cmd('newstream a "%s"' % unasked), "0 stype=1 written=0")
        srv.release()
        self.assertIn("active=0 started=1 ", h.cmd("fetches %d" % LIMIT))
        self.assertEqual(read_all(player), REPLY + s.payload)
        self.finish(h)

    def test_no_player_within_three_seconds(self):
        srv = self.server(body=b"")
        h = self.host()
        self.element(h)
        relay_port(h.cmd('invoke a httpFallbackRequest "http://127.0.0.1:%d/video/x"' % srv.port))
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "false")
        self.assertEqual(srv.recording.count(), 0)  # the browser was not asked to fetch
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
