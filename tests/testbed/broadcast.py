"""Broadcast server on loopback: the far end of the broadcasting client's upload.

Frames are a 4-byte big-endian length and the packet. Every packet starts with a type byte, the
13-byte channel id and the 16-byte token. The client sends AuthRequest (0), StreamHeader (4: the
ASF stream header) and MediaData (5: u64 offset, u32 time in 500 ms units, media bytes); the server
answers AuthAccepted (2), AuthRejected (3) and MediaAck (6: u64 offset, u32 length).

The server records every connection (packet types in order, the stream headers, the media blocks)
so a test can compare what arrived with what the media source served, and it can be scripted to
misbehave: reject, stay silent, close, acknowledge out of order, short or unexpectedly, or send
raw bytes such as an oversized length.
"""

import argparse
import socket
import struct

from testbed.media import LoopbackServer, serve_until_signalled

AUTH_REQUEST, AUTH_ACCEPTED, AUTH_REJECTED, STREAM_HEADER, MEDIA_DATA, MEDIA_ACK = 0, 2, 3, 4, 5, 6
PREFIX = 30


def packet(kind, channel, token, body=b""):
    """One framed packet: length, type, channel id, token, body."""
    payload = bytes([kind]) + channel + token + body
    return struct.pack(">I", len(payload)) + payload


def ack(channel, token, offset, length):
    return packet(MEDIA_ACK, channel, token, struct.pack(">QI", offset, length))


def _recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return bytes(data)


class BroadcastServer(LoopbackServer):
    """auth: "accept", "reject", "silent", "close" (on the AuthRequest) or "other" (answer with a
    valid packet of type 7 and nothing else). A client whose channel or token differs from
    `channel`/`token` (when given) is rejected.
    acks: "inorder", "swap" (the first two blocks acknowledged second-first), "short" (a 38-byte
    acknowledgement), "unexpected" (an acknowledgement right after the stream header), "foreign"
    (an acknowledgement with another token) or "none".
    close_after: close the connection after that many media blocks."""

    def __init__(self, auth="accept", acks="inorder", channel=None, token=None, close_after=None):
        super().__init__()
        self.auth = auth
        self.acks = acks
        self.channel = channel
        self.token = token
        self.close_after = close_after
        self._conns = []

    # --- inspection -------------------------------------------------------------------------

    def connections(self):
        with self.recording.lock:
            return [dict(e, blocks=list(e.get("blocks", [])), headers=list(e.get("headers", [])),
                         types=list(e.get("types", []))) for e in self.recording.connections]

    def blocks(self, index=-1):
        """(offset, time, data) of every MediaData on one connection, in arrival order."""
        with self.recording.lock:
            if not self.recording.connections:
                return []
            return list(self.recording.connections[index].get("blocks", []))

    def send_raw(self, data):
        """Writes raw bytes on every open connection (fault injection)."""
        for conn in list(self._conns):
            try:
                conn.sendall(data)
            except OSError:
                pass

    def close_all(self):
        for conn in list(self._conns):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # --- serving ----------------------------------------------------------------------------

    def serve(self, conn, entry):
        with self.recording.lock:
            entry.update(types=[], headers=[], blocks=[], auth=None, foreign=0)
        self._conns.append(conn)
        try:
            self._serve(conn, entry)
        finally:
            self._conns.remove(conn)

    def _serve(self, conn, entry):
        held = []
        while not self._stopping.is_set():
            head = _recv_exact(conn, 4)
            if head is None:
                return
            (length,) = struct.unpack(">I", head)
            payload = _recv_exact(conn, length)
            if payload is None or length < PREFIX:
                return
            kind, channel, token, body = payload[0], payload[1:14], payload[14:30], payload[30:]
            with self.recording.lock:
                entry["types"].append(kind)
                if entry["auth"] and entry["auth"] != (channel, token):
                    entry["foreign"] += 1
            if kind == AUTH_REQUEST:
                if not self._answer_auth(conn, entry, channel, token):
                    return
            elif kind == STREAM_HEADER:
                with self.recording.lock:
                    entry["headers"].append(body)
                if self.acks == "unexpected":
                    conn.sendall(ack(channel, token, 0, 4100))
            elif kind == MEDIA_DATA and len(body) >= 12:
                offset, when = struct.unpack(">QI", body[:12])
                with self.recording.lock:
                    entry["blocks"].append((offset, when, body[12:]))
                    count = len(entry["blocks"])
                self._acknowledge(conn, channel, token, offset, len(body) - 8, held)
                if self.close_after is not None and count >= self.close_after:
                    return

    def _answer_auth(self, conn, entry, channel, token):
        with self.recording.lock:
            entry["auth"] = (channel, token)
        if self.auth == "close":
            return False
        wrong = (self.channel is not None and channel != self.channel) or \
                (self.token is not None and token != self.token)
        if self.auth == "reject" or wrong:
            conn.sendall(packet(AUTH_REJECTED, channel, token))
        elif self.auth == "accept":
            conn.sendall(packet(AUTH_ACCEPTED, channel, token))
        elif self.auth == "other":
            conn.sendall(packet(7, channel, token))
        return True

    def _acknowledge(self, conn, channel, token, offset, length, held):
        if self.acks == "inorder":
            conn.sendall(ack(channel, token, offset, length))
        elif self.acks == "swap":
            held.append((offset, length))
            if len(held) == 2:
                for o, n in reversed(held):
                    conn.sendall(ack(channel, token, o, n))
        elif self.acks == "short":
            conn.sendall(short_ack(channel, token, offset))
        elif self.acks == "foreign":
            other = bytes(16) if token != bytes(16) else b"\x01" * 16
            conn.sendall(ack(channel, other, offset, length))


def short_ack(channel, token, offset):
    """An acknowledgement cut to 38 bytes (its length field missing)."""
    body = struct.pack(">Q", offset)
    return packet(MEDIA_ACK, channel, token, body)


def main():
    parser = argparse.ArgumentParser(prog="python3 -m testbed.broadcast",
                                     description="Broadcast server double on 127.0.0.1.")
    parser.add_argument("--auth", choices=["accept", "reject", "silent", "close", "other"], default="accept")
    parser.add_argument("--acks", choices=["inorder", "swap", "short", "unexpected", "foreign", "none"],
                        default="inorder")
    args = parser.parse_args()
    serve_until_signalled(BroadcastServer(auth=args.auth, acks=args.acks))


if __name__ == "__main__":
    main()
