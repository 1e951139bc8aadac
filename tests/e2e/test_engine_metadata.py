"""The stream writer and the metadata item: a root whose item has id 0xFFFFFFFF is served like any
other (the item once, then the chunks), and a frame naming an item that never comes holds the
player's output back only until that chunk is due; it is then skipped as a missing chunk is."""

import unittest

from e2e.engine import OK, EngineCase, stream_check, streaming_player
from testbed import wire
from testbed.source import ChunkSource

UNKNOWN_ITEM = 0xDEAD


class Metadata(EngineCase):
    def test_item_id_0xffffffff_and_a_frame_naming_an_unknown_item(self):
        # No chunk repeats within the run, so that the bytes tell which chunk they are.
        root, _, path = self.channel(ChunkSource.synthetic(packets=8 * 1000, packets_per_chunk=8),
                                     metadata_id=0xFFFFFFFF)
        engine = self.engine()
        player = streaming_player(self, engine, path, root)
        item = root.metadata()[1]
        size = root.source.chunk_size
        first, _ = stream_check(player.received()[len(OK):len(OK) + len(item) + size], root)

        # Unasked, on the root's link, as any partner could send it: the id lies ahead of the
        # stream, so the writer meets it after the chunks before it.
        bad = root.last_id() + 12
        root.send_raw(root.started()[0], wire.frame(bad, UNKNOWN_ITEM, b"\x47" + bytes(size - 1)))
        stat = engine.wait_stat(lambda s: s["written"] >= bad - first + 10)
        self.assertEqual(stat["missing"], 1)

        # The item once, then the root's chunks in id order from the first, all but the one named
        # by the frame.
        data = player.received()[len(OK):]
        expected = item + b"".join(root.chunk_bytes(cid) for cid in range(first, root.last_id() + 1) if cid != bad)
        self.assertGreater(len(data), len(item) + (bad - first + 5) * size)
        differ = next((at for at, (a, b) in enumerate(zip(data, expected)) if a != b), None)
        self.assertIsNone(differ, "the player's bytes differ at %s (chunk %s on)"
                          % (differ, None if differ is None else first + (differ - len(item)) // size))
        self.assertLessEqual(len(data), len(expected))
        self.assertFalse(player.closed)
        self.assertStoppedCleanly(engine)


if __name__ == "__main__":
    unittest.main()
