"""The engine's main road on loopback: a test-bed root streaming a real MPEG transport stream,
the directory, and two engines in their own hosts, one serving a real player (ffmpeg), the other
its own test player."""

import unittest

from e2e.engine import EngineCase

SECONDS = 8  # of stream the player decodes


class MainRoad(EngineCase):
    def test_a_real_player_and_the_test_player(self):
        root, path, offsets = self.ffmpeg_channel()
        engine = self.engine()
        tester = self.engine("--nullplayertestchanurl", path)
        player = self.ffmpeg(engine.port, path, SECONDS)
        self.assertDecoded(player, root, offsets, SECONDS)

        # The player left: that engine went back to idle and still runs.
        stat = engine.wait_stat(lambda s: s["status"] == -3)
        self.assertEqual(stat["missing"], 0)
        self.assertGreater(stat["root"], 0)
        self.assertTrue(engine.alive())
        self.assertStoppedCleanly(engine)

        # The test player counts the metadata item and every chunk written, the first possibly
        # from its start offset, the last possibly not yet whole.
        stat = tester.wait_stat(lambda s: s["written"] >= 20 and s["testplayer"] > 0)
        self.assertGreaterEqual(stat["status"], 1)
        self.assertEqual(stat["missing"], 0)
        item = root.metadata()[1]
        size = root.source.chunk_size
        stat = tester.wait_stat(lambda s: s["written"] >= stat["written"] + 2)
        self.assertGreater(stat["testplayer"], len(item) + (stat["written"] - 2) * size)
        self.assertLessEqual(stat["testplayer"], len(item) + stat["written"] * size)
        self.assertStoppedCleanly(tester)


if __name__ == "__main__":
    unittest.main()
