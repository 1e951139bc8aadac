"""The player goes away mid-stream and another comes, and a player replaces the current one:
the engine releases the old connection once and serves the new one."""

import unittest

from e2e.engine import OK, EngineCase, streaming_player, wait_until


class PlayerChanges(EngineCase):
    def test_player_leaves_another_comes_and_a_third_replaces_it(self):
        root, directory, path = self.channel()
        engine = self.engine()
        first = streaming_player(self, engine, path, root)
        first.close()
        engine.wait_stat(lambda s: s["status"] == -3)
        self.assertEqual(engine.stat()["missing"], 0)

        second = self.raw_player(engine.port, path)
        engine.wait_stat(lambda s: s["status"] >= 1)
        # A third player's request replaces the second: its connection is closed, once, and the
        # engine starts over for the third.
        third = self.raw_player(engine.port, path)
        self.assertTrue(wait_until(lambda: second.closed))
        self.assertEqual(second.received(), OK)
        engine.wait_stat(lambda s: s["status"] >= 1)
        self.assertFalse(third.closed)
        self.assertTrue(engine.alive())
        self.assertStoppedCleanly(engine)


if __name__ == "__main__":
    unittest.main()
