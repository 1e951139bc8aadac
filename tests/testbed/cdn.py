"""CDN host on loopback: serves chunk frames over HTTP/1.1 keep-alive on port 80 of its own address.

A node asks for "GET /<prefix>/buffers/<channel>_<ten-digit id> HTTP/1.1" with a Host header and
expects 200 with a Content-Length and the chunk's whole frame as body: the 22-byte header of
message 0x5000 (type, u32 id, u32 metadata id, u16 flags, u32 payload length, u16 hops, u32 start
offset, all big-endian) followed by the payload. Frames come from bytes a test gives, or from a
directory laid out like the URL paths (<dir>/<prefix>/buffers/<channel>_<id>), the same tree a
real web server can serve. Anything else gets 404.

Faults, per chunk id, for every request or only the first few: "404", "short" (200 with a frame
cut by a few bytes, so its payload length field disagrees), "nolength" (200 without
Content-Length, the body, then a close), "close" (a close in the middle of the body) and "slow"
(the reply after a delay). Every request is recorded: its request line and its Host header.
"""

import argparse
import os
import random
import socket
import struct
import time

from testbed.media import LoopbackServer, serve_until_signalled

FRAME_TYPE = 0x5000
HEADER_LENGTH = 22
FAULTS = ("404", "short", "nolength", "close", "slow")


def frame(chunk_id, payload, metadata_id=0, flags=0, hops=0, start_offset=0):
    """A whole 0x5000 frame message: header and payload."""
    header = struct.pack(">HIIHIHI", FRAME_TYPE, chunk_id, metadata_id, flags, len(payload), hops,
                         start_offset)
    return header + payload


def _bind_port(address, port):
    """A listening socket on (address, port); a missing address picks a free 127.x.y.z."""
    candidates = [address] if address else [
        "127.%d.%d.%d" % (random.randint(80, 119), random.randint(0, 255), random.randint(1, 254))
        for _ in range(64)]
    error = None
    for candidate in candidates:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((candidate, port))
            s.listen(16)
            return s
        except OSError as e:
            error = e
            s.close()
    raise error


class CdnHost(LoopbackServer):
    """Start, script, inspect, stop. `directory` and `frames` ({(channel, id): frame bytes}) are
    the two sources; a test may add frames while it runs. `ip` is the bound address."""

    def __init__(self, address=None, port=80, directory=None, prefix="kestiv", frames=None, delay=0.3):
        super().__init__(listener=_bind_port(address, port))
        self.ip = self._listener.getsockname()[0]
        self.directory = directory
        self.prefix = prefix
        self.delay = delay
        self._frames = dict(frames or {})
        self._faults = {}  # id -> [kind, remaining or None]
        self._requests = []

    # --- scripting and inspection ---------------------------------------------------------

    def add_frame(self, channel, chunk_id, data):
        with self._lock:
            self._frames[(channel, chunk_id)] = data

    def fault(self, chunk_id, kind, times=None):
        """Answers requests for `chunk_id` with fault `kind`: every time, or the first `times`."""
        if kind not in FAULTS:
            raise ValueError("unknown fault %r" % kind)
        with self._lock:
            self._faults[chunk_id] = [kind, times]

    def requests(self):
        """(request line, Host header value) of every request so far, in arrival order."""
        with self._lock:
            return list(self._requests)

    def connections(self):
        return self.recording.count()

    # --- serving --------------------------------------------------------------------------

    def serve(self, conn, entry):
        pending = b""
        while not self._stopping.is_set():
            head, pending = _read_header(conn, pending)
            if head is None:
                return
            with self.recording.lock:
                entry["request"] += head
            if not self._answer(conn, entry, head):
                return

    def _answer(self, conn, entry, head):
        """Sends the reply to one request; False when the connection is to be closed."""
        lines = head.decode("latin-1").split("\r\n")
        host = next((line[5:].strip() for line in lines[1:] if line.lower().startswith("host:")), None)
        with self._lock:
            self._requests.append((lines[0], host))
        found = self._lookup(lines[0])
        if found is None:
            self._send(conn, entry, _reply("404 Not Found", b""))
            return True
        chunk_id, body = found
        kind = self._take_fault(chunk_id)
        if kind == "404":
            self._send(conn, entry, _reply("404 Not Found", b"no such chunk"))
        elif kind == "short":
            self._send(conn, entry, _reply("200 OK", body[:-3]))
        elif kind == "nolength":
            self._send(conn, entry, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body)
            return False
        elif kind == "close":
            whole = _reply("200 OK", body)
            self._send(conn, entry, whole[:len(whole) - len(body) // 2])
            return False
        else:
            if kind == "slow":
                time.sleep(self.delay)
            self._send(conn, entry, _reply("200 OK", body))
        return True

    def _lookup(self, request_line):
        """(id, frame bytes) for a chunk request this host can answer, else None."""
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "GET" or parts[2] != "HTTP/1.1":
            return None
        start = "/%s/buffers/" % self.prefix
        if not parts[1].startswith(start):
            return None
        name = parts[1][len(start):]
        channel, sep, digits = name.rpartition("_")
        if not sep or len(digits) != 10 or not digits.isdigit() or "/" in channel or channel in ("", ".", ".."):
            return None
        chunk_id = int(digits)
        with self._lock:
            data = self._frames.get((channel, chunk_id))
        if data is None and self.directory:
            try:
                with open(os.path.join(self.directory, self.prefix, "buffers", name), "rb") as f:
                    data = f.read()
            except OSError:
                data = None
        return None if data is None else (chunk_id, data)

    def _take_fault(self, chunk_id):
        with self._lock:
            entry = self._faults.get(chunk_id)
            if not entry:
                return None
            kind, remaining = entry
            if remaining is not None:
                if remaining <= 0:
                    return None
                entry[1] = remaining - 1
            return kind


def _reply(status, body):
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
            % (status, len(body))).encode("latin-1") + body


def _read_header(conn, pending, limit=16384):
    """(header up to its blank line, bytes after it); (None, b"") when the client closed."""
    data = pending
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            return None, b""
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def _fault_arg(text):
    """ID=KIND or ID=KIND:TIMES."""
    try:
        chunk, spec = text.split("=", 1)
        kind, _, times = spec.partition(":")
        if kind not in FAULTS:
            raise ValueError
        return int(chunk), kind, int(times) if times else None
    except ValueError:
        raise argparse.ArgumentTypeError("expected ID=KIND[:TIMES], KIND one of %s" % ", ".join(FAULTS))


def main():
    parser = argparse.ArgumentParser(prog="python3 -m testbed.cdn",
                                     description="CDN host double: chunk frames over HTTP/1.1 keep-alive.")
    parser.add_argument("--address", help="loopback address to bind (default: a free 127.x.y.z)")
    parser.add_argument("--port", type=int, default=80, help="port (default 80, which needs root)")
    parser.add_argument("--dir", help="directory laid out as <prefix>/buffers/<channel>_<id>")
    parser.add_argument("--prefix", default="kestiv", help="site prefix of every chunk path")
    parser.add_argument("--fault", type=_fault_arg, action="append", default=[],
                        help="ID=KIND[:TIMES], KIND one of " + ", ".join(FAULTS))
    parser.add_argument("--delay", type=float, default=0.3, help="seconds a slow reply waits")
    args = parser.parse_args()
    host = CdnHost(address=args.address, port=args.port, directory=args.dir, prefix=args.prefix,
                   delay=args.delay)
    for chunk_id, kind, times in args.fault:
        host.fault(chunk_id, kind, times)
    serve_until_signalled(host, "address=%s port=%d" % (host.ip, host.port))


if __name__ == "__main__":
    main()
