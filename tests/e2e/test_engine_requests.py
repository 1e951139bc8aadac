"""What players and directories can do to a running engine: bad requests, unknown channels,
a directory that answers garbage or nothing, UNSUBSCRIBE and SHUTDOWN. After each the engine
still runs (or, for SHUTDOWN, ends cleanly) and the sanitizers found nothing."""

import unittest

from e2e.engine import OK, EngineCase, wait_until

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\n\r\n"


class Requests(EngineCase):
    def setUp(self):
        super().setUp()
        self.root, self.directory, self.path = self.channel()
        self.engine_ = self.engine()
        self.port = self.engine_.port

    def connected_player(self):
        """A player whose request has connected the engine to the root and brought chunks."""
        player = self.raw_player(self.port, self.path)
        received = self.engine_.stat().get("root", 0)
        self.engine_.wait_stat(lambda s: s["status"] >= 1 and s["root"] > received)
        self.assertEqual(player.received(), OK)
        return player

    def assertServes(self):
        """A new player is served: the engine is fine."""
        self.connected_player().close()

    def test_bad_request_lines_are_refused_and_closed(self):
        for request in (b"GET /a,b\x01c HTTP/1.1\r\n\r\n", b"GET /a,\tb HTTP/1.1\r\n\r\n",
                        b"POST " + self.path.encode() + b" HTTP/1.1\r\n\r\n"):
            with self.subTest(request=request):
                player = self.raw_player(self.port, "", request=request)
                self.assertTrue(wait_until(lambda: player.closed))
                self.assertEqual(player.received(), NOT_FOUND)
        # A request line of 64 KiB: the connection is closed without a reply.
        player = self.raw_player(self.port, "", request=b"GET /" + b"x" * 65536 + b" HTTP/1.1\r\n\r\n")
        self.assertTrue(wait_until(lambda: player.closed))
        self.assertEqual(player.received(), b"")
        self.assertTrue(self.engine_.alive())
        self.assertServes()
        self.assertStoppedCleanly(self.engine_)

    def test_unknown_channel_garbage_and_silence(self):
        unknown = self.raw_player(self.port, "/127.0.0.1:%d,nochannel" % self.directory.port)
        self.assertTrue(wait_until(lambda: unknown.closed))
        self.assertEqual(unknown.received(), OK)
        self.engine_.wait_stat(lambda s: s["status"] == -20)

        self.directory.set_mode("garbage")
        garbage = self.raw_player(self.port, self.path)
        self.assertTrue(wait_until(lambda: garbage.closed))
        self.assertEqual(garbage.received(), OK)
        self.engine_.wait_stat(lambda s: s["status"] == -21)

        self.directory.set_mode("oversize")
        oversize = self.raw_player(self.port, self.path)
        self.assertTrue(wait_until(lambda: oversize.closed))
        self.engine_.wait_stat(lambda s: s["status"] == -22)

        # A directory that never answers: the player waits with its status line; the next
        # player's request drops that lookup and is served.
        self.directory.set_mode("silence")
        waiting = self.raw_player(self.port, self.path)
        self.directory.wait(lambda: len(self.directory.requests()) >= 4)
        self.assertTrue(wait_until(lambda: waiting.received() == OK))
        self.directory.set_mode("ok")
        self.assertServes()
        self.assertTrue(wait_until(lambda: waiting.closed))
        self.assertStoppedCleanly(self.engine_)

    def test_unsubscribe_by_request_and_from_the_page(self):
        player = self.connected_player()
        control = self.raw_player(self.port, "/UNSUBSCRIBE")
        self.assertTrue(wait_until(lambda: player.closed and control.closed))
        self.assertEqual(control.received(), OK)
        self.engine_.wait_stat(lambda s: s["status"] == -3)

        # The page's unsubscribe (another thread) stops the stream at its next step.
        player = self.connected_player()
        self.engine_.command("unsubscribe")
        self.assertTrue(wait_until(lambda: player.closed))
        self.engine_.wait_stat(lambda s: s["status"] == -3)
        self.assertServes()
        self.assertStoppedCleanly(self.engine_)

    def test_shutdown_ends_the_engine(self):
        player = self.connected_player()
        control = self.raw_player(self.port, "/SHUTDOWN")
        self.assertEqual(self.engine_.finish(), 0, self.engine_.stderr()[-3000:])
        self.assertIn("ended", self.engine_.lines)
        self.assertTrue(wait_until(lambda: player.closed and control.closed))
        self.assertEqual(control.received(), b"")
        self.assertEqual(self.engine_.sanitizer_report(), "")


if __name__ == "__main__":
    unittest.main()
