"""The control's engine through axhost: status and counters, two controls in one process, what
destroying the window leaves behind, an engine that ends by itself, a start before the window
exists, and a real player decoding a test-bed channel from GetUrl's URL."""

import re
import socket
import unittest

from e2e.axhost import AxHostCase
from e2e.engine import OK, FfmpegPlayer, RawPlayer, key_frame_offsets, stream_check, wait_until
from testbed.directory import Directory
from testbed.root import Root
from testbed.source import ChunkSource, ffmpeg_available

URL = re.compile(r"^http://127\.0\.0\.1:(\d+)/$")
SECONDS = 8  # of stream the real player decodes


def port_of(url):
    match = URL.match(url or "")
    if not match:
        raise AssertionError("not a local URL: %r" % url)
    return int(match.group(1))


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        return True
    except OSError:
        return False


class ControlEngineCase(AxHostCase):
    def setUp(self):
        super().setUp()
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        super().tearDown()

    def control(self, ax, window=True):
        n = ax.create()
        if window:
            self.assertEqual(ax("window %d create" % n), "hr 0x00000000")
        return n

    def started(self, thing):
        self.cleanups.append(thing.stop)
        return thing.start()

    def registered_host(self):
        ax = self.host()
        self.assertEqual(ax("register"), "hr 0x00000000")
        return ax


class ControlEngineTest(ControlEngineCase):
    def test_status_and_counters_before_and_after_get_url(self):
        ax = self.registered_host()
        n = self.control(ax)
        for method, value in [("status", -1), ("bufsReceived", 0), ("bufsMissing", 0), ("pctBuffered", 0),
                              ("bytesReceived", 0)]:
            self.assertEqual(ax.long("call %d %s" % (n, method)), value, method)
        self.assertEqual(ax("call %d unsubscribe" % n), "ok void")
        port = port_of(ax.bstr("call %d GetUrl" % n))
        self.assertTrue(accepts(port))
        self.assertEqual(ax.long("call %d status" % n), -3)  # running, idle, no lookup yet
        for method in ["bufsReceived", "bufsMissing", "pctBuffered", "bytesReceived"]:
            self.assertEqual(ax.long("call %d %s" % (n, method)), 0, method)
        self.assertEqual(ax("call %d unsubscribe" % n), "ok void")
        self.assertEqual(ax("call %d httpFallbackConnect" % n), "ok void")

    def test_the_second_controls_start_stops_the_first_ones_engine(self):
        ax = self.registered_host()
        first, second = self.control(ax), self.control(ax)
        first_port = port_of(ax.bstr("call %d GetUrl" % first))
        second_port = port_of(ax.bstr("call %d getChannelBaseUrl" % second))
        # GetUrl returned only after the first engine was stopped and removed.
        self.assertEqual(ax.long("call %d status" % first), -1)
        self.assertFalse(accepts(first_port))
        self.assertEqual(ax.long("call %d status" % second), -3)
        self.assertTrue(accepts(second_port))
        # And back: the first control's start stops the second's engine.
        port_of(ax.bstr("call %d GetUrl" % first))
        self.assertEqual(ax.long("call %d status" % second), -1)
        self.assertEqual(ax.long("call %d status" % first), -3)

    def test_destroying_the_window_leaves_no_thread_engine_or_socket(self):
        ax = self.registered_host()
        n = self.control(ax, window=False)
        threads, fds = ax.threads(), ax.fds()
        self.assertEqual(ax("window %d create" % n), "hr 0x00000000")
        self.assertEqual(ax.threads(), threads + 1)  # the worker
        port = port_of(ax.bstr("call %d GetUrl" % n))
        # A player whose request has not ended: the engine holds its connection when it goes.
        player = RawPlayer(port, "", request=b"GET /")
        self.cleanups.append(player.close)
        self.assertTrue(wait_until(lambda: len(ax.fds()) >= len(fds) + 2))
        self.assertEqual(ax("window %d destroy" % n), "hr 0x00000000")
        self.assertEqual(ax.long("call %d status" % n), -1)
        self.assertEqual((ax.threads(), ax.fds()), (threads, fds))
        self.assertFalse(accepts(port))
        self.assertEqual(ax("release %d" % n), "ok refs 0")
        self.assertEqual(ax("canunload"), "hr 0x00000000")

    def test_an_engine_that_ends_by_itself_leaves_the_control_ready_for_the_next(self):
        ax = self.registered_host()
        n = self.control(ax)
        port = port_of(ax.bstr("call %d GetUrl" % n))
        shutdown = RawPlayer(port, "/SHUTDOWN")
        self.cleanups.append(shutdown.close)
        self.assertTrue(wait_until(lambda: ax.long("call %d status" % n) == -1))
        self.assertFalse(accepts(port))
        self.assertTrue(accepts(port_of(ax.bstr("call %d GetUrl" % n))))

    def test_a_start_before_the_window_exists_starts_the_worker(self):
        ax = self.registered_host()
        n = self.control(ax, window=False)
        threads = ax.threads()
        port = port_of(ax.bstr("call %d GetUrl" % n))
        self.assertEqual(ax.threads(), threads + 1)
        self.assertEqual(ax.long("call %d status" % n), -3)
        # Creating the window now keeps that worker; the last release ends it and the engine.
        self.assertEqual(ax("window %d create" % n), "hr 0x00000000")
        self.assertEqual(ax.threads(), threads + 1)
        self.assertEqual(ax("release %d" % n), "ok refs 0")
        self.assertEqual(ax.threads(), threads)
        self.assertFalse(accepts(port))


@unittest.skipUnless(ffmpeg_available(), "ffmpeg is not installed")
class ControlEndToEndTest(ControlEngineCase):
    def test_a_real_player_decodes_the_channel_from_get_urls_url(self):
        source = ChunkSource.ffmpeg()
        offsets = key_frame_offsets(source)
        root = self.started(Root(None, source=source, start_offset=offsets))
        directory = self.started(Directory({"chan": root}))
        path = "/127.0.0.1:%d,chan" % directory.port

        ax = self.registered_host()
        n = self.control(ax)
        port = port_of(ax.bstr("call %d GetUrl" % n))
        player = FfmpegPlayer(port, path, SECONDS)
        self.cleanups.append(player.kill)
        # While the player plays, the page sees the engine connected and counting.
        self.assertTrue(wait_until(lambda: ax.long("call %d bufsReceived" % n) > 0, 120))
        self.assertGreaterEqual(ax.long("call %d status" % n), 1)
        self.assertGreater(ax.long("call %d bytesReceived" % n), 0)
        self.assertTrue(0 <= ax.long("call %d pctBuffered" % n) <= 100)

        self.assertEqual(player.finish(120), 0, player.log[-3000:])
        self.assertEqual(player.errors_after_first_key_frame(), [])
        self.assertGreaterEqual(len(player.frames()), SECONDS * 25 * 3 // 4)
        data = player.relay.received()
        self.assertTrue(data.startswith(OK))
        _, whole = stream_check(data[len(OK):], root, offsets)
        self.assertGreaterEqual(whole, SECONDS * 2)
        self.assertEqual(ax.long("call %d bufsMissing" % n), 0)
        self.assertEqual(ax("window %d destroy" % n), "hr 0x00000000")


if __name__ == "__main__":
    unittest.main()
