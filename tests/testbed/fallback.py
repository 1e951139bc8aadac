"""HTTP-fallback server on loopback: answers an HTTP/1.0 GET of "/video/..." with a reply header
and the framed records of a stream.

A record is a 75-byte header and a payload. The header's first two bytes (big-endian) are the
type: 0x5000 (a media frame) states its payload length as a big-endian u32 at offset 12, 0x5001 (a
metadata item) at offset 6. The other header bytes are filled with values a reader must not take
for a length or pass on. Only the payloads, in order, are meant for a player.

The body is given by a test (records built with record() and stream()) or cut from a file: by
default an MPEG transport stream that ffmpeg makes once and caches under KESTIV_BUILD_DIR, so that
a real player can decode what reaches it. Faults: writes cut at chosen places (every_split_cuts()
cuts each record at another offset), a record of type 0x5002, a zero-length record, an announced
length beyond the plug-in's 1 MiB bound, a body cut short (the connection closes mid-record), a reply header
of any text, a reply held back until the test releases it, a connection held open without data, and
a body repeated without end.

Each accepted connection is recorded: the request bytes read and the body bytes sent.
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from testbed.media import LoopbackServer, _read_request, serve_until_signalled

HEADER_SIZE = 75
FRAME = 0x5000
METADATA = 0x5001
OTHER = 0x5002
MAX_PAYLOAD = 0x100000  # the largest payload the plug-in accepts (the relay helper has no bound)
TS_PACKET = 188
REPLY_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n"


def record(payload=b"", rtype=FRAME, length=None, number=0):
    """One record's bytes. `length` is the announced payload length (default: the payload's), so
    a test can make a record announce what it does not carry."""
    if length is None:
        length = len(payload)
    header = bytearray(bytes(range(0xB0, 0xB0 + HEADER_SIZE)))  # filler no reader may use
    struct.pack_into(">H", header, 0, rtype)
    if rtype == FRAME:
        # id, metadata id, flags, payload length, hops, start offset: as a peer's frame has them
        struct.pack_into(">IIHIHI", header, 2, number, 0x7FFF0000 | number, 0, length, 1, 0)
    elif rtype == METADATA:
        struct.pack_into(">II", header, 2, number, length)
        struct.pack_into(">I", header, 12, 0xFFFFFFF0)  # where a frame's length would be
    else:
        struct.pack_into(">II", header, 6, length, length)
        struct.pack_into(">I", header, 12, length)
    return bytes(header) + payload


class Stream:
    """Records in order: `body` is what the server sends, `payload` what a player must receive
    (the payloads of every record up to the first one the reader refuses), `records` the (start,
    length, accepted) of each record in the body. `bound` is the reader's largest payload (the
    plug-in's by default; None for a reader without one)."""

    def __init__(self, bound=MAX_PAYLOAD):
        self.body = b""
        self.payload = b""
        self.records = []
        self.bound = bound
        self._broken = False

    def add(self, payload=b"", rtype=FRAME, length=None):
        data = record(payload, rtype, length, number=len(self.records))
        announced = len(payload) if length is None else length
        if rtype not in (FRAME, METADATA) or (self.bound is not None and announced > self.bound):
            self._broken = True
        self.records.append((len(self.body), len(data), not self._broken))
        self.body += data
        if not self._broken:
            self.payload += payload
        return self

    def truncated(self, at):
        """The same records with the body cut after `at` bytes; the payload keeps what arrived
        (payload bytes reach a player as they arrive, also those of the record that is cut)."""
        cut = Stream(self.bound)
        cut.body = self.body[:at]
        cut.records = [r for r in self.records if r[0] < at]
        cut.payload = b"".join(self.body[start:min(start + length, at)][HEADER_SIZE:]
                               for start, length, accepted in cut.records if accepted)
        cut._broken = True
        return cut


def stream(payloads, rtype=FRAME, bound=MAX_PAYLOAD):
    """A stream of one record per payload."""
    s = Stream(bound)
    for p in payloads:
        s.add(p, rtype)
    return s


def every_split_cuts(s):
    """Cut positions that split record i at offset i modulo its length (0: at its start), so that
    with enough records every offset of a header and of a payload is a cut once."""
    return [start + i % length for i, (start, length, _) in enumerate(s.records) if start + i % length > 0]


def source_stream(data, size=TS_PACKET * 7, metadata=TS_PACKET * 2):
    """`data` as one metadata record of its first `metadata` bytes and frame records of `size`
    bytes (whole transport packets for a transport stream) after it."""
    s = Stream()
    s.add(data[:metadata], METADATA)
    for at in range(metadata, len(data), size):
        s.add(data[at:at + size])
    return s


FFMPEG_ARGS = ["-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
               "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
               "-c:v", "mpeg2video", "-b:v", "800k", "-c:a", "mp2", "-b:a", "128k",
               "-f", "mpegts"]


def ts_source(directory=None):
    """The path of a 3-second MPEG transport stream (test pattern and tone) made by ffmpeg, cached
    in `directory` (default KESTIV_BUILD_DIR, else the temporary directory)."""
    directory = directory or os.environ.get("KESTIV_BUILD_DIR") or tempfile.gettempdir()
    path = os.path.join(directory, "testbed-fallback.ts")
    if os.path.exists(path):
        return path
    os.makedirs(directory, exist_ok=True)
    fd, partial = tempfile.mkstemp(suffix=".ts", dir=directory)
    os.close(fd)
    try:
        subprocess.run([shutil.which("ffmpeg") or "ffmpeg"] + FFMPEG_ARGS + [partial],
                       check=True, stdin=subprocess.DEVNULL, timeout=300)
        os.replace(partial, path)  # tests running at once each make it; one file wins whole
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return path


class FallbackServer(LoopbackServer):
    """Serves `body` after `reply_header` to every connection that sends a request header.

    cuts: positions in the body at which writes are cut (each piece is its own send()), or an int
      n for pieces of n bytes; None sends the body in one piece.
    delay: seconds between pieces.
    after: "close" ends the connection when the body is sent; "hold" keeps it open and silent.
    repeat: sends the body again and again until the client leaves or the server stops.
    held: the reply (header and body) waits, after the request has been read, until release().
    """

    def __init__(self, body=b"", reply_header=REPLY_HEADER, cuts=None, delay=0.0, after="close",
                 repeat=False, held=False):
        super().__init__()
        self.body = body
        self.reply_header = reply_header
        self.cuts = cuts
        self.delay = delay
        self.after = after
        self.repeat = repeat
        self._released = threading.Event()
        if not held:
            self._released.set()

    def release(self):
        """Lets the held replies go: those of connections waiting now and of any to come."""
        self._released.set()

    def pieces(self):
        if self.cuts is None:
            return [self.body]
        if isinstance(self.cuts, int):
            return [self.body[at:at + self.cuts] for at in range(0, len(self.body), self.cuts)]
        bounds = [0] + sorted(c for c in set(self.cuts) if 0 < c < len(self.body)) + [len(self.body)]
        return [self.body[a:b] for a, b in zip(bounds, bounds[1:])]

    def serve(self, conn, entry):
        entry["request"] = _read_request(conn)
        while not self._released.wait(0.1):
            if self._stopping.is_set():
                return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(self.reply_header)
        pieces = self.pieces()
        while True:
            for piece in pieces:
                self._send(conn, entry, piece)
                if self.delay:
                    time.sleep(self.delay)
            if not self.repeat or self._stopping.is_set():
                break
        if self.after == "hold":
            self._hold(conn)

    def _hold(self, conn):
        conn.settimeout(0.1)
        while not self._stopping.is_set():
            try:
                if not conn.recv(1024):
                    return
            except socket.timeout:
                continue

    def request(self, index=-1):
        with self.recording.lock:
            return bytes(self.recording.connections[index]["request"])


FAULTS = {
    "none": lambda s: s,
    "bad-type": lambda s: s.add(b"never forwarded", OTHER).add(b"after the bad record"),
    "zero-length": lambda s: s.add(b"").add(b"after the empty record"),
    "oversize": lambda s: s.add(b"x" * 64, length=MAX_PAYLOAD + 1),
    "truncate": lambda s: s.add(b"y" * 1000).truncated(len(s.body) - 500),
}


def main():
    parser = argparse.ArgumentParser(
        prog="python3 -m testbed.fallback",
        description="Serve a framed HTTP fallback stream over HTTP/1.0 on 127.0.0.1; prints port=N.")
    parser.add_argument("--source", help="file whose bytes the records carry (default: an MPEG-TS "
                        "made by ffmpeg, cached under KESTIV_BUILD_DIR)")
    parser.add_argument("--record-size", type=int, default=TS_PACKET * 7, help="payload bytes per frame record")
    parser.add_argument("--split", type=int, help="write the body in pieces of this many bytes")
    parser.add_argument("--every-split", action="store_true", help="cut each record at another offset")
    parser.add_argument("--fault", choices=sorted(FAULTS), default="none", help="append a faulty record")
    parser.add_argument("--repeat", action="store_true", help="send the body again and again")
    args = parser.parse_args()
    with open(args.source or ts_source(), "rb") as f:
        s = FAULTS[args.fault](source_stream(f.read(), args.record_size))
    cuts = every_split_cuts(s) if args.every_split else args.split
    serve_until_signalled(FallbackServer(s.body, cuts=cuts, repeat=args.repeat))


if __name__ == "__main__":
    main()
