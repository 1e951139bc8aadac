"""A small swarm: one root pushing each chunk to k = 2 clients, and eight engines in their own
processes, each with a real player. Every player decodes the stream in order, and once the
engines stream, most chunks reach them from their peers rather than from the root."""

import sys
import unittest

from e2e.engine import LIMIT, OK, EngineCase, key_frame_offsets, stream_check
from testbed.source import ChunkSource, ffmpeg_available

ENGINES = 8
# Seconds of stream each player decodes. An engine starts writing once its window (32 s of
# stream) has filled; what it holds then goes to the player at once.
SECONDS = 20


def share(from_root, from_peers):
    return from_peers / max(1, from_root + from_peers)


class SmallSwarm(EngineCase):
    def test_players_decode_and_peers_carry_most_chunks(self):
        if not ffmpeg_available():
            self.skipTest("ffmpeg is not installed")
        source = ChunkSource.ffmpeg()
        offsets = key_frame_offsets(source)
        root, directory, path = self.channel(source, k=2, start_offset=offsets)

        engines = [self.engine() for _ in range(ENGINES)]
        players = [self.ffmpeg(e.port, path, SECONDS) for e in engines]
        streaming = [e.wait_stat(lambda s: s["written"] > 0, limit=2 * LIMIT) for e in engines]
        for n, p in enumerate(players):
            self.assertEqual(p.finish(limit=2 * LIMIT), 0, "player %d: %s" % (n, p.log[-2000:]))
        final = []
        for n, (e, p) in enumerate(zip(engines, players)):
            with self.subTest(engine=n):
                self.assertEqual(p.errors_after_first_key_frame(), [])
                data = p.relay.received()
                self.assertTrue(data.startswith(OK))
                _, whole = stream_check(data[len(OK):], root, offsets)
                self.assertGreaterEqual(whole, SECONDS * 2)
                # The engine notices that its player left at its next write, which may wait
                # for a chunk still on its way: its counters now are the run's.
                final.append(e.stat())
                self.assertEqual(final[-1]["missing"], 0)
        total = share(sum(s["root"] for s in final), sum(s["peers"] for s in final))
        late_after = sum(f["late"] - s["late"] for f, s in zip(final, streaming))
        root_after = sum(f["root"] - s["root"] for f, s in zip(final, streaming))
        peers_after = sum(f["peers"] - s["peers"] for f, s in zip(final, streaming))
        print("\nsmall swarm: %d engines, k=2: share of chunks from peers %.2f over the whole run, "
              "%.2f once streaming (%d from the root, %d late-route requests, %d from peers)"
              % (ENGINES, total, share(root_after, peers_after), root_after, late_after, peers_after),
              file=sys.stderr)
        self.assertGreater(share(root_after, peers_after), 0.5)
        for e in engines:
            e.process.terminate()
        for e in engines:
            self.assertStoppedCleanly(e)


if __name__ == "__main__":
    unittest.main()
