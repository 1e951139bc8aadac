"""The root restarts while an engine streams: the player's stream ends cleanly, in order, the
engine goes back to idle and connects again for the next player."""

import unittest

from e2e.engine import OK, EngineCase, stream_check, streaming_player, wait_until


class RootRestart(EngineCase):
    def test_root_restart(self):
        root, directory, path = self.channel()
        engine = self.engine()
        first = streaming_player(self, engine, path, root)
        root.restart()
        self.assertTrue(wait_until(lambda: first.closed))
        stream_check(first.received()[len(OK):], root)
        engine.wait_stat(lambda s: s["status"] == -3)

        # The next player's request connects the engine to the restarted root again.
        received = engine.stat()["root"]
        second = self.raw_player(engine.port, path)
        engine.wait_stat(lambda s: s["status"] >= 1 and s["root"] > received + 2)
        self.assertFalse(second.closed)
        self.assertStoppedCleanly(engine)


if __name__ == "__main__":
    unittest.main()
