"""A peer engine is killed (SIGKILL) in the middle of the stream: the other engine goes on
streaming every chunk in order."""

import unittest

from e2e.engine import OK, EngineCase, stream_check, wait_until


class PeerKilled(EngineCase):
    def test_peer_killed_mid_stream(self):
        # Each chunk is pushed to one engine only, so the two depend on each other.
        root, directory, path = self.channel(k=1)
        a = self.engine()
        b = self.engine()
        pa = self.raw_player(a.port, path)
        pb = self.raw_player(b.port, path)
        a.wait_stat(lambda s: s["written"] > 10 and s["peers"] > 0 and s["tosent"] > 0)
        b.kill()
        self.assertTrue(wait_until(lambda: pb.closed))
        written = a.stat()["written"]
        a.wait_stat(lambda s: s["written"] > written + 10)
        self.assertFalse(pa.closed)
        _, whole = stream_check(pa.received()[len(OK):], root)
        self.assertGreater(whole, 20)
        self.assertStoppedCleanly(a)


if __name__ == "__main__":
    unittest.main()
