"""The root's data and control links and its membership side (part of testbed.root.Root).

A client opens a data link and a control link; the first packet on each is the hello 0x1001 that
keys the link to the client's node id. Nothing is sent on a link before its hello. When either link
of a client closes, the client is gone and its other link is closed too.
"""

import asyncio
import collections
import random

from testbed import wire
from testbed.service import PacketConn

Message = collections.namedtuple("Message", "client link type header payload")
NodeReport = collections.namedtuple("NodeReport", "client version report error payload")
StatRecord = collections.namedtuple("StatRecord", "client record")


class Client:
    def __init__(self, node_id):
        self.id = node_id
        self.links = {"data": None, "control": None}
        self.joined = False          # its 0x7801 was accepted
        self.awaiting_start = True   # its next 0x7908 is answered with the start message
        self.start_pending = False   # asked for the start message before its data link came


class Links:
    def _links_init(self, heartbeat_period, seed, log_limit):
        self.heartbeat_period = heartbeat_period
        self._rng = random.Random(seed)
        self._clients = {}
        self._received = collections.deque(maxlen=log_limit)
        self._stat_records = collections.deque(maxlen=log_limit)
        self._node_reports = []
        self._hellos_refused = []
        self._link_errors = []
        self._heartbeat_seq = 0
        self._heartbeats_on = True

    # --- links -----------------------------------------------------------------------------------

    def _link_handler(self, link):
        async def handle(reader, writer):
            await self._serve_link(PacketConn(reader, writer, self._traffic, self._current_delay), link)
        return handle

    async def _serve_link(self, conn, link):
        self._conns.add(conn)
        client = None
        try:
            first = await conn.read_packet()
            if first is None or first[0] != 0x1001:
                self._link_errors.append((link, conn.peer, "no hello"))
                return
            client = self._attach(conn, link, wire.parse_link_hello(first[1]))
            while True:
                packet = await conn.read_packet()
                if packet is None:
                    break
                self._on_client_packet(client, link, *packet)
                self._lt.changed()
        except wire.ProtocolError as error:
            self._link_errors.append((link, conn.peer, str(error)))
        finally:
            conn.close()
            self._conns.discard(conn)
            if client is not None:
                self._detach(client, link, conn)
            self._lt.changed()

    def _attach(self, conn, link, node_id):
        client = self._clients.get(node_id)
        if client is None:
            client = self._clients[node_id] = Client(node_id)
        old = client.links[link]
        client.links[link] = conn
        if old is not None:
            old.close()
        if link == "data" and client.start_pending:
            self._send_start(client)
        self._lt.changed()
        return client

    def _detach(self, client, link, conn):
        if client.links[link] is not conn or self._clients.get(client.id) is not client:
            return
        self._drop(client)

    def _drop(self, client, reset=False):
        if self._clients.get(client.id) is client:
            del self._clients[client.id]
        self._forget_started(client)
        for conn in client.links.values():
            if conn is not None:
                conn.close(reset)

    def _send(self, client, link, data):
        conn = client.links[link]
        return conn is not None and conn.send(data)

    # --- what clients send ---------------------------------------------------------------------

    def _on_client_packet(self, client, link, kind, header, payload):
        self._received.append(Message(client.id, link, kind, header, payload))
        if kind == 0x7801:
            self._on_scamp_hello(client, header)
        elif kind == 0x7802:
            client.joined = False
            client.awaiting_start = True
            self._forget_started(client)
        elif kind == 0x7908:
            self._on_donet_hello(client)
        elif kind == 0x7902:
            self._on_request(client, header)
        elif kind == 0x7905:
            self._on_node_report(client, header, payload)
        elif kind == 0x6901:
            self._stat_records.append(StatRecord(client.id, wire.parse_stat_record(payload)))

    def _on_scamp_hello(self, client, header):
        value, sender, marker = wire.parse_scamp_hello(header)
        if self.hello_check and (value != wire.HELLO_VALUE or marker != wire.HELLO_MARKER):
            self._hellos_refused.append((client.id, value, marker))
            return
        others = [c.id for c in self._clients.values()
                  if c is not client and c.joined and c.links["control"] is not None]
        contact = self._rng.choice(others) if others else client.id
        client.joined = True
        self._send(client, "control", wire.contact(self.node_id, contact))

    def _on_node_report(self, client, header, payload):
        version = int.from_bytes(header[2:4], "big")
        try:
            report, error = wire.parse_node_report(version, payload), None
        except ValueError as problem:
            report, error = None, str(problem)
        self._node_reports.append(NodeReport(client.id, version, report, error, payload))

    # --- heartbeats ------------------------------------------------------------------------------

    async def _heartbeats(self):
        while True:
            await asyncio.sleep(self.heartbeat_period)
            if not self._heartbeats_on:
                continue
            self._heartbeat_seq += 1
            for client in list(self._clients.values()):
                self._send(client, "control", wire.root_heartbeat(self._heartbeat_seq))
            self._lt.changed()
