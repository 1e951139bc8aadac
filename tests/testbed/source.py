"""The stream a test-bed root serves: an MPEG transport stream cut into chunks.

Chunk id N is a fixed slice of the looped file: the `packets_per_chunk` 188-byte transport packets
that start at packet (N - origin) * packets_per_chunk, modulo the file's packet count. So every
chunk is a whole number of packets, consecutive ids are consecutive stream bytes, the chunk at
`origin` starts the file (a root sets it to its first id unless a test did), and any counterpart
built on the same source object (the root, a CDN host) gives the same bytes for the same id. At two
ids per second the chunk size is the stream's bit rate / 16 bytes, rounded to whole packets.

The default source is a test pattern with sound (H.264 and AAC, constant mux rate) that ffmpeg
makes once and that is cached by its parameters under the build directory (KESTIV_BUILD_DIR).
"""

import fcntl
import os
import shutil
import struct
import subprocess
import tempfile

PACKET = 188
SYNC = 0x47
CHUNKS_PER_SECOND = 2
DEFAULT_BITRATE = 1000000
DEFAULT_DURATION = 60


def packets_for(bitrate):
    """Whole transport packets per chunk for a stream of `bitrate` bit/s at two chunks a second."""
    return max(1, round(bitrate / (8 * PACKET * CHUNKS_PER_SECOND)))


class ChunkSource:
    def __init__(self, data, packets_per_chunk, metadata=None, path=None, origin=None):
        count = len(data) // PACKET
        if count == 0:
            raise ValueError("a source needs at least one 188-byte packet")
        self.data = bytes(data[:count * PACKET])
        self.packet_count = count
        self.packets_per_chunk = packets_per_chunk
        self.metadata = metadata if metadata is not None else psi_packets(self.data)
        self.path = path
        self.origin = origin

    @property
    def chunk_size(self):
        return self.packets_per_chunk * PACKET

    @property
    def bitrate(self):
        return self.chunk_size * 8 * CHUNKS_PER_SECOND

    def chunk(self, chunk_id):
        """The payload of chunk `chunk_id` (any u32)."""
        first = ((chunk_id - (self.origin or 0)) * self.packets_per_chunk) % self.packet_count
        out = bytearray()
        need = self.packets_per_chunk
        while need:
            take = min(need, self.packet_count - first)
            out += self.data[first * PACKET:(first + take) * PACKET]
            need -= take
            first = 0
        return bytes(out)

    @classmethod
    def synthetic(cls, packets=64, packets_per_chunk=4):
        """A source of numbered packets (sync byte, u32 packet number, filler): cheap, and every
        chunk differs from its neighbours."""
        data = bytearray()
        for n in range(packets):
            body = struct.pack(">BHI", SYNC, 0x100, n)
            data += body + bytes((n + i) & 0xFF for i in range(PACKET - len(body)))
        return cls(data, packets_per_chunk, metadata=bytes(data[:PACKET]))

    @classmethod
    def from_file(cls, path, bitrate):
        with open(path, "rb") as f:
            return cls(f.read(), packets_for(bitrate), path=path)

    @classmethod
    def ffmpeg(cls, bitrate=DEFAULT_BITRATE, duration=DEFAULT_DURATION, cache_dir=None):
        """The test pattern with sound at `bitrate` bit/s (rounded so that a chunk is a whole
        number of packets), made once and cached."""
        per_chunk = packets_for(bitrate)
        muxrate = per_chunk * PACKET * 8 * CHUNKS_PER_SECOND
        path = make_test_stream(muxrate, duration, cache_dir)
        with open(path, "rb") as f:
            return cls(f.read(), per_chunk, path=path)


def cache_directory(cache_dir=None):
    if cache_dir is None:
        build = os.environ.get("KESTIV_BUILD_DIR")
        base = build if build else os.path.join(tempfile.gettempdir(), "kestiv-testbed-%d" % os.getuid())
        cache_dir = os.path.join(base, "testbed-cache")
    os.makedirs(cache_dir, exist_ok=True)
    return cache_dir


def ffmpeg_available():
    return shutil.which("ffmpeg") is not None


def make_test_stream(muxrate, duration, cache_dir=None):
    """Path of the cached transport stream; makes it with ffmpeg when missing. Parallel callers
    wait for one another on a lock file, so the stream is made once."""
    directory = cache_directory(cache_dir)
    path = os.path.join(directory, "pattern-%d-%ds.ts" % (muxrate, duration))
    if os.path.exists(path):
        return path
    if not ffmpeg_available():
        raise RuntimeError("ffmpeg is needed to make the test stream")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            _encode(path, muxrate, duration)
    return path


def _encode(path, muxrate, duration):
    audio = 64000
    video = max(100000, int(muxrate * 0.8) - audio)
    partial = path + ".part"
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-t", str(duration),
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-b:v", str(video), "-maxrate", str(video), "-bufsize", str(video),
               "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
               "-c:a", "aac", "-b:a", str(audio), "-ac", "2",
               "-f", "mpegts", "-muxrate", str(muxrate), partial]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s" % result.stderr.decode(errors="replace")[-2000:])
    os.replace(partial, path)


def _pid(packet):
    return struct.unpack_from(">H", packet, 1)[0] & 0x1FFF


def psi_packets(data):
    """The first PAT packet and the first packet of its first program's PMT: the item a player
    needs before the first chunk. The first packet when the data has no PAT."""
    packets = [data[i:i + PACKET] for i in range(0, len(data), PACKET)]
    pat = next((p for p in packets if p[0] == SYNC and _pid(p) == 0 and p[1] & 0x40), None)
    if pat is None:
        return bytes(packets[0])
    section = 5 + pat[4]
    length = struct.unpack_from(">H", pat, section + 1)[0] & 0x0FFF
    pmt_pid = None
    for at in range(section + 8, section + 3 + length - 4, 4):
        number, pid = struct.unpack_from(">HH", pat, at)
        if number != 0:
            pmt_pid = pid & 0x1FFF
            break
    pmt = next((p for p in packets if p[0] == SYNC and _pid(p) == pmt_pid and p[1] & 0x40), None)
    return bytes(pat) + (bytes(pmt) if pmt is not None else b"")
