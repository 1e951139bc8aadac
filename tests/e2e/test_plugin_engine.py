"""The plug-in's engines through nphost: getChannelBaseUrl starts an element's engine after
stopping every other one, status and counters follow it, destroying an element while its engine
streams leaves no thread, descriptor or memory behind, an engine that cannot be created gives the
empty string, and a real player decodes a channel from the plug-in's local URL."""

import re
import socket
import unittest

from e2e.engine import OK, EngineCase, wait_until
from e2e.nphost import LIMIT, HostCase

BASE_URL = re.compile(r'^true string "http://127\.0\.0\.1:(\d+)/"$')
COUNTERS = ["bufsReceived", "bufsMissing", "pctBuffered", "bytesReceived"]
SECONDS = 8  # of stream the real player decodes


class PluginEngineTest(HostCase):
    # The channel fixtures the engine's own end-to-end runs use.
    started = EngineCase.started
    channel = EngineCase.channel
    raw_player = EngineCase.raw_player
    ffmpeg = EngineCase.ffmpeg
    ffmpeg_channel = EngineCase.ffmpeg_channel
    assertDecoded = EngineCase.assertDecoded

    def start(self, h, name):
        """getChannelBaseUrl on element `name`: the engine's HTTP port."""
        reply = h.cmd("invoke %s getChannelBaseUrl" % name)
        match = BASE_URL.match(reply)
        self.assertTrue(match, "%s; %s" % (reply, h.stderr()[-2000:]))
        return int(match.group(1))

    @staticmethod
    def read(h, name, method):
        reply = h.cmd("invoke %s %s" % (name, method))
        assert reply.startswith("true int "), reply
        return int(reply.split()[-1])

    def counters(self, h, name):
        return {m: self.read(h, name, m) for m in ["status"] + COUNTERS}

    def streaming(self, h, name):
        """Waits until element `name`'s engine is connected to the root and receiving chunks."""
        last = {}

        def flowing():
            last.update(self.counters(h, name))
            return last["status"] >= 1 and last["bufsReceived"] > 0 and last["bytesReceived"] > 0

        self.assertTrue(wait_until(flowing, step=0.2), "%s; %s" % (last, h.stderr()[-2000:]))
        return dict(last)

    def test_one_engine_at_a_time_and_destroying_a_streaming_element(self):
        root, directory, path = self.channel()
        h = self.host()
        self.element(h, "a", "id=0:0,0")
        self.element(h, "b", "id=0:0,0")
        fds, threads = h.number("fds"), h.number("threads")  # two idle workers, no engine
        self.assertEqual(self.counters(h, "a"), {"status": -1, **{m: 0 for m in COUNTERS}})

        a_port = self.start(h, "a")
        player_a = self.raw_player(a_port, path)
        self.streaming(h, "a")

        # Starting b's engine first stops a's and waits until its worker has released it: the
        # player loses its connection and the old port is closed by the time the call returns.
        b_port = self.start(h, "b")
        self.assertEqual(self.counters(h, "a"), {"status": -1, **{m: 0 for m in COUNTERS}})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", a_port), timeout=LIMIT).close()
        self.assertTrue(wait_until(lambda: player_a.closed))
        player_b = self.raw_player(b_port, path)
        self.streaming(h, "b")

        self.assertEqual(h.cmd("destroy b"), "0")
        self.assertEqual((h.number("threads"), h.number("fds")), (threads - 1, fds))
        self.assertTrue(wait_until(lambda: player_b.closed))

        # A core runs engines one after another; unsubscribe ends the player output.
        a_port = self.start(h, "a")
        player_a = self.raw_player(a_port, path)
        self.streaming(h, "a")
        self.assertEqual(h.cmd("invoke a unsubscribe 1 2"), "true null")
        self.assertTrue(wait_until(lambda: player_a.closed))
        self.assertTrue(player_a.received().startswith(OK))
        self.assertTrue(wait_until(lambda: self.read(h, "a", "status") == -3, step=0.2))
        player_a = self.raw_player(a_port, path)
        self.streaming(h, "a")
        self.assertEqual(h.cmd("destroy a"), "0")
        self.assertEqual((h.number("threads"), h.number("fds")), (threads - 2, fds))
        self.finish(h)

    def test_an_engine_that_cannot_be_created_gives_the_empty_string(self):
        h = self.host()
        # A node id that does not parse, a bad or missing buffer, a port above 65535, help.
        for attributes in ["id=1:2:3", "buffer=abc", "buffer", "httpPort=70000", "help"]:
            with self.subTest(attributes):
                self.element(h, "x", "id=0:0,0", attributes)
                for _ in range(2):  # the next call tries again, and fails alike
                    self.assertEqual(h.cmd("invoke x getChannelBaseUrl"), 'true string ""')
                    self.assertEqual(self.read(h, "x", "status"), -1)
                self.assertEqual(h.cmd("destroy x"), "0")
        # Unknown attributes are no obstacle.
        self.element(h, "y", "id=0:0,0", "width=0", "type=application/x-kestiv-core-plugin", "autostart")
        self.start(h, "y")
        self.assertEqual(self.read(h, "y", "status"), -3)
        self.finish(h)

    def test_a_real_player_decodes_the_channel_from_the_plugin(self):
        root, path, offsets = self.ffmpeg_channel()
        h = self.host()
        self.element(h, "a", "id=0:0,0")
        player = self.ffmpeg(self.start(h, "a"), path, SECONDS)
        # Status and counters move as the stream flows.
        first = self.streaming(h, "a")
        moved = {}

        def moving():
            moved.update(self.counters(h, "a"))
            return (moved["bufsReceived"] > first["bufsReceived"] and moved["bytesReceived"] > first["bytesReceived"]
                    and moved["pctBuffered"] > 0)

        self.assertTrue(wait_until(moving, step=0.2), moved)
        self.assertEqual(moved["bufsMissing"], 0)

        self.assertDecoded(player, root, offsets, SECONDS)

        # The player gone, the engine is idle again.
        self.assertTrue(wait_until(lambda: self.read(h, "a", "status") == -3, step=0.2))
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
