"""Local media source on loopback: serves a live ASF body over HTTP/1.0.

Two sources:
- MediaSource plays a scripted body built by asf_body() (or any bytes a test gives), with the
  faults the broadcasting client must survive: a body that is not ASF, an oversized Header Object,
  a new header at or off a 4096-byte boundary, bytes written one at a time, connections that are
  refused or reset.
- FfmpegSource serves ASF that ffmpeg encodes live from a test pattern, so the reader is proven on
  ASF written by someone else. ffmpeg's own HTTP server always answers with chunked transfer
  encoding, which an HTTP/1.0 reader does not undo; so ffmpeg writes to a pipe and this class
  serves its output as a plain HTTP/1.0 body.

Each source records, per accepted connection, the request it read and the body bytes it sent.
"""

import argparse
import random
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

HEADER_GUID = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
DATA_GUID = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")
REPLY_HEADER = b"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n"
BLOCK = 4096


def header_object(size, seed=1):
    """An ASF Header Object of `size` bytes: GUID, little-endian u64 size, filler."""
    if size < 24:
        raise ValueError("a Header Object has at least 24 bytes")
    rng = random.Random(seed)
    filler = rng.randbytes(size - 24)
    return HEADER_GUID + struct.pack("<Q", size) + filler


def data_object_start(packets=0):
    """The 50 bytes that open an ASF Data Object: GUID, size, file id, packet count, reserved."""
    return DATA_GUID + struct.pack("<Q", 0) + bytes(range(16)) + struct.pack("<Q", packets) + b"\x01\x01"


def media_bytes(count, seed=7):
    """Deterministic filler for media blocks; never contains a Header Object GUID."""
    rng = random.Random(seed)
    out = rng.randbytes(count)
    assert HEADER_GUID not in out
    return out


def asf_body(header_size=600, blocks=4, new_header_after=None, new_header_size=500, tail=0):
    """A body of one stream header (Header Object plus the 50 Data Object bytes) and `blocks`
    blocks of 4096 media bytes. With `new_header_after` = k, a second stream header is placed
    after k*4096 media bytes (at a block boundary); with a non-integral k (for example 1.5) it
    lands inside a block. `tail` extra media bytes end the body."""
    first = header_object(header_size) + data_object_start()
    media = media_bytes(blocks * BLOCK + tail)
    if new_header_after is None:
        return first + media
    cut = int(new_header_after * BLOCK)
    second = header_object(new_header_size, seed=2) + data_object_start()
    return first + media[:cut] + second + media[cut:]


class Recording:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = []  # one dict per accepted connection: request, sent

    def open(self):
        entry = {"request": b"", "sent": bytearray()}
        with self.lock:
            self.connections.append(entry)
        return entry

    def count(self):
        with self.lock:
            return len(self.connections)

    def sent(self, index=-1):
        with self.lock:
            return bytes(self.connections[index]["sent"])


class LoopbackServer:
    """Accepts on 127.0.0.1 (port chosen by the system), or on a bound `listener` a subclass
    gives, and runs serve(conn, entry) per client in a thread of its own; entry is the
    connection's record in self.recording."""

    def __init__(self, listener=None):
        self.recording = Recording()
        self._listener = listener
        if listener is None:
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._clients = set()
        self._lock = threading.Lock()
        self._thread = None

    def start(self):
        self._listener.listen(16)
        self._listener.settimeout(0.1)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._thread:
            self._thread.join(5)
        self._listener.close()
        with self._lock:
            clients = list(self._clients)
        for c in clients:
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._clients.add(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        entry = self.recording.open()
        try:
            self.serve(conn, entry)
        except OSError:
            pass
        finally:
            with self._lock:
                self._clients.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def _send(self, conn, entry, data):
        conn.sendall(data)
        with self.recording.lock:
            entry["sent"] += data

    def serve(self, conn, entry):
        raise NotImplementedError


def _read_request(conn, limit=16384):
    conn.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        piece = conn.recv(1024)
        if not piece:
            break
        data += piece
    conn.settimeout(None)
    return data


class MediaSource(LoopbackServer):
    """Serves `body` after an HTTP/1.0 reply header to every connection.

    mode: "serve" (the body, then `after`), "reset" (accept and reset at once, so every connect
    counts as a broken connection), "refuse" (the port is bound but not listening: every connect
    is refused). `chunk` and `delay` pace the writes (chunk=1 sends bytes one at a time).
    after: "close" closes when the body is sent; "hold" keeps the connection open.
    """

    def __init__(self, body=b"", mode="serve", chunk=65536, delay=0.0, after="hold"):
        super().__init__()
        self.body = body
        self.mode = mode
        self.chunk = chunk
        self.delay = delay
        self.after = after

    def start(self):
        if self.mode == "refuse":
            return self
        return super().start()

    def serve(self, conn, entry):
        if self.mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        entry["request"] = _read_request(conn)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(REPLY_HEADER)
        for at in range(0, len(self.body), self.chunk):
            self._send(conn, entry, self.body[at:at + self.chunk])
            if self.delay:
                time.sleep(self.delay)
        if self.after == "hold":
            while not self._stopping.is_set():
                conn.settimeout(0.1)
                try:
                    if not conn.recv(1024):
                        return
                except socket.timeout:
                    continue


FFMPEG_ARGS = ["-hide_banner", "-loglevel", "error", "-re",
               "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
               "-f", "lavfi", "-i", "sine",
               "-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf", "pipe:1"]


class FfmpegSource(LoopbackServer):
    """A live ASF stream from ffmpeg: one encoder process per connection, its output served as
    the body until the client leaves or the source stops."""

    def __init__(self, ffmpeg=None):
        super().__init__()
        self.ffmpeg = ffmpeg or shutil.which("ffmpeg")
        self._procs = []

    @staticmethod
    def available():
        return shutil.which("ffmpeg") is not None

    def stop(self):
        super().stop()
        for p in list(self._procs):
            if p.poll() is None:
                p.kill()
            p.wait(5)
            p.stdout.close()

    def serve(self, conn, entry):
        proc = subprocess.Popen([self.ffmpeg] + FFMPEG_ARGS, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._procs.append(proc)
        try:
            entry["request"] = _read_request(conn)
            conn.sendall(REPLY_HEADER)
            while not self._stopping.is_set():
                piece = proc.stdout.read1(65536)
                if not piece:
                    return
                self._send(conn, entry, piece)
        finally:
            if proc.poll() is None:
                proc.kill()


def main():
    parser = argparse.ArgumentParser(prog="python3 -m testbed.media",
                                     description="Serve a live ASF body over HTTP/1.0 on 127.0.0.1.")
    parser.add_argument("--source", choices=["ffmpeg", "synthetic", "notasf"], default="synthetic")
    parser.add_argument("--header-size", type=int, default=600)
    parser.add_argument("--blocks", type=int, default=64)
    parser.add_argument("--chunk", type=int, default=65536)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    if args.source == "ffmpeg":
        server = FfmpegSource()
    elif args.source == "notasf":
        server = MediaSource(b"<html>not a stream</html>", chunk=args.chunk, delay=args.delay)
    else:
        server = MediaSource(asf_body(args.header_size, args.blocks), chunk=args.chunk, delay=args.delay)
    serve_until_signalled(server)


def serve_until_signalled(server, announcement=None):
    """The command-line front: starts the server, prints its port (or `announcement`) as one
    line of key=value pairs and serves until SIGTERM or SIGINT."""
    server.start()
    print(announcement or "port=%d" % server.port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    try:
        done.wait()
    except KeyboardInterrupt:
        pass
    server.stop()


if __name__ == "__main__":
    main()
