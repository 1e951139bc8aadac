"""The root's rendezvous service, report listener and probe ports (part of testbed.root.Root).

A session starts with 0x3002 and is named from then on by its socket's remote endpoint, which the
service returns in 0x3003. 0x3010 and 0x3011 {A, B} are relayed unchanged to the session named B,
or answered with 0x3013 {B} when there is none. Once both sides of a pair have sent 0x3015 naming
each other (within ACCEPT_LIFETIME seconds: a client gives a traversal 15 s), each gets 0x3016
{peer, itself, report listener}. A report connection carries one
0x3017 {peer, public, local}: its remote endpoint is the reporter's candidate A and `local` its
candidate B, and the peer's session gets 0x3018 {reporter, B, A}. 0x3014 from either side ends the
traversal with 0x3013 to the other.

Faults (`rendezvous_fault`): "refuse" (sessions are closed as they are accepted), "fail" (every
0x3010/0x3011 is answered with 0x3013), "duplicate" (0x3016 and 0x3018 go out twice),
"close_on_accept" (both sessions are closed when the pair is agreed, before 0x3016),
"close_on_report" (the peer's session is closed when the report arrives, instead of 0x3018).
"""

import asyncio
import collections

from testbed import wire
from testbed.service import PacketConn

PROBE_PORTS = tuple(range(12007, 12013))
ACCEPT_LIFETIME = 30.0
FAULTS = (None, "refuse", "fail", "duplicate", "close_on_accept", "close_on_report")

Probe = collections.namedtuple("Probe", "port remote node local")
Report = collections.namedtuple("Report", "remote peer public local")
NatMessage = collections.namedtuple("NatMessage", "session type header")


class Rendezvous:
    def _rendezvous_init(self, probe_answer, log_limit):
        self.probe_answer = probe_answer   # "packet", "close" or "silent"
        self.rendezvous_fault = None
        self._sessions = {}
        self._accepts = {}   # (session, peer) -> loop time of its 0x3015
        self._nat_log = collections.deque(maxlen=log_limit)
        self._probes = []
        self._reports = []

    def _conn(self, reader, writer):
        conn = PacketConn(reader, writer, self._traffic, self._current_delay)
        self._conns.add(conn)
        return conn

    def _finish(self, conn):
        conn.close()
        self._conns.discard(conn)
        self._lt.changed()

    # --- sessions --------------------------------------------------------------------------------

    async def _serve_session(self, reader, writer):
        conn = self._conn(reader, writer)
        key = None
        try:
            if self.rendezvous_fault == "refuse":
                return
            while True:
                packet = await conn.read_packet()
                if packet is None:
                    return
                kind, header, _ = packet
                self._nat_log.append(NatMessage(key or conn.peer, kind, header))
                if kind >> 8 != 0x30 or (key is None and kind != 0x3002):
                    return
                if key is None:
                    key = conn.peer
                    old = self._sessions.get(key)
                    self._sessions[key] = conn
                    if old is not None:
                        old.close()
                self._on_nat_message(conn, key, kind, header)
                self._lt.changed()
        except wire.ProtocolError:
            pass
        finally:
            if key is not None and self._sessions.get(key) is conn:
                del self._sessions[key]
                self._forget_accepts(lambda pair, _: key in pair)
            self._finish(conn)

    def _on_nat_message(self, conn, key, kind, header):
        if kind == 0x3002:
            conn.send(wire.registered(key))
        elif kind in (0x3010, 0x3011):
            _, named = wire.endpoints(header, 2)
            target = self._sessions.get(named)
            if target is None or self.rendezvous_fault == "fail":
                conn.send(wire.nat_fail(named))
            else:
                target.send(header)
        elif kind == 0x3015:
            self._on_accept(key, wire.endpoints(header, 2)[1])
        elif kind == 0x3014:
            first, second = wire.endpoints(header, 2)
            other = first if first != key else second
            self._forget_accepts(lambda pair, _: pair in ((key, other), (other, key)))
            target = self._sessions.get(other)
            if target is not None:
                target.send(wire.nat_fail(key))

    def _forget_accepts(self, matches):
        self._accepts = {pair: at for pair, at in self._accepts.items() if not matches(pair, at)}

    def _on_accept(self, key, peer):
        now = asyncio.get_running_loop().time()
        self._forget_accepts(lambda _, at: now - at > ACCEPT_LIFETIME)
        if (peer, key) not in self._accepts:
            self._accepts[(key, peer)] = now
            return
        self._forget_accepts(lambda pair, _: pair in ((peer, key), (key, peer)))
        if self.rendezvous_fault == "close_on_accept":
            for side in (key, peer):
                if side in self._sessions:
                    self._sessions[side].close()
            return
        target = wire.EndPoint(self.address, self.report_port)
        for side, other in ((key, peer), (peer, key)):
            if side in self._sessions:
                self._send_twice_if_asked(self._sessions[side], wire.connect_to(other, side, target))

    def _send_twice_if_asked(self, conn, data):
        conn.send(data)
        if self.rendezvous_fault == "duplicate":
            conn.send(data)

    # --- report connections ------------------------------------------------------------------------

    async def _serve_one(self, reader, writer, kind, on_message):
        """A connection that carries one message of `kind`: on_message(conn, header) handles it
        and says whether to read on (and discard) until the other side closes."""
        conn = self._conn(reader, writer)
        try:
            packet = await conn.read_packet()
            if packet is None or packet[0] != kind or not on_message(conn, packet[1]):
                return
            while await conn.read_packet() is not None:
                pass
        except wire.ProtocolError:
            pass
        finally:
            self._finish(conn)

    async def _serve_report(self, reader, writer):
        await self._serve_one(reader, writer, 0x3017, self._on_report)

    def _on_report(self, conn, header):
        peer, public, local = wire.endpoints(header, 3)
        self._reports.append(Report(conn.peer, peer, public, local))
        target = self._sessions.get(peer)
        if target is not None:
            if self.rendezvous_fault == "close_on_report":
                target.close()
            else:
                self._send_twice_if_asked(target, wire.candidates(public, local, conn.peer))
        self._lt.changed()
        return True

    # --- probe ports -----------------------------------------------------------------------------

    def _probe_handler(self, port):
        def on_probe(conn, header):
            node, local = wire.parse_probe(header)
            self._probes.append(Probe(port, conn.peer, node, local))
            self._lt.changed()
            if self.probe_answer == "packet":
                conn.send(wire.registered(conn.peer))
            return self.probe_answer != "close"

        async def handle(reader, writer):
            await self._serve_one(reader, writer, 0x3019, on_probe)
        return handle

    def _drop_sessions(self):
        for conn in list(self._sessions.values()):
            conn.close()
