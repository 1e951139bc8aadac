"""The root's chunk exchange side (part of testbed.root.Root): the stream clock, the start message,
new chunks pushed to k clients, the late route, metadata and the CDN announcement.

The root's position advances by one per `position_period` seconds (one second by default) from its
start value; during position p it produces chunk ids 2p and 2p + 1, each pushed as one 0x5000 frame
to the next k started clients in turn. It holds the last 64 ids for the late route.
"""

import asyncio
import collections
import struct

from testbed import wire

HELD = 64


class RuntimeSettings(collections.namedtuple(
        "RuntimeSettings", "view_limit nat_pacing late_fetch queue_limit membership_period "
                           "stall_limit expiry report switches")):
    """The 25-byte runtime settings record of the start message."""

    __slots__ = ()

    def pack(self):
        return struct.pack(">HHIHIIIBH", *self)


DEFAULT_SETTINGS = RuntimeSettings(view_limit=0, nat_pacing=5, late_fetch=128, queue_limit=0,
                                   membership_period=0, stall_limit=0, expiry=0, report=1,
                                   switches=0x001F)


class Exchange:
    def _exchange_init(self, source, start_position, k, settings, start_mode, start_offset,
                       cdn_host, position_period, metadata_id):
        self.source = source
        self.k = k
        self.start_position = start_position
        self.position_period = position_period
        self.settings = settings.pack() if isinstance(settings, RuntimeSettings) else bytes(settings)
        self.start_mode = start_mode
        self.start_offset = start_offset
        self.cdn_host = cdn_host
        self.first_id = 2 * start_position
        if source.origin is None:
            source.origin = self.first_id
        self._next_id = self.first_id
        self._held = collections.OrderedDict()   # id -> (metadata id, payload)
        self._started = []                        # client ids in the order they got 0x7909
        self._cursor = 0
        self._pushed = collections.Counter()
        self._late = collections.Counter()
        self._metadata_id = metadata_id & 0xFFFFFFFF
        self._metadata = source.metadata
        self._t0 = None

    def _position(self):
        elapsed = asyncio.get_running_loop().time() - self._t0
        return self.start_position + int(elapsed // self.position_period)

    async def _produce(self):
        loop = asyncio.get_running_loop()
        while True:
            due = self._t0 + (self._next_id - self.first_id) * self.position_period / 2
            if due > loop.time():
                await asyncio.sleep(due - loop.time())
                continue
            self._emit(self._next_id & 0xFFFFFFFF)
            self._next_id += 1

    def _emit(self, chunk_id):
        self._held[chunk_id] = (self._metadata_id, self.source.chunk(chunk_id))
        while len(self._held) > HELD:
            self._held.popitem(last=False)
        targets = [c for c in (self._clients.get(i) for i in self._started)
                   if c is not None and c.links["data"] is not None]
        if targets:
            for j in range(min(self.k, len(targets))):
                client = targets[(self._cursor + j) % len(targets)]
                if self._send(client, "data", self._frame(chunk_id)):
                    self._pushed[client.id] += 1
            self._cursor = (self._cursor + min(self.k, len(targets))) % len(targets)
        self._lt.changed()

    def _frame(self, chunk_id):
        metadata_id, payload = self._held.get(chunk_id) or (self._metadata_id, self.source.chunk(chunk_id))
        offset = self.start_offset(chunk_id) if callable(self.start_offset) else self.start_offset
        return wire.frame(chunk_id, metadata_id, payload, start_offset=offset)

    # --- start message ---------------------------------------------------------------------------

    def _on_donet_hello(self, client):
        if client.awaiting_start:
            client.awaiting_start = False
            self._send_start(client)

    def _send_start(self, client):
        if client.links["data"] is None:
            client.start_pending = True
            return
        client.start_pending = False
        self._send(client, "data", wire.start_message(self._position(), self.settings, self.start_mode))
        self._send(client, "data", wire.metadata(self._metadata_id, self._metadata))
        if self.cdn_host is not None:
            self._send(client, "control", wire.cdn_announcement(self.cdn_host, self.node_id))
        if client.id not in self._started:
            self._started.append(client.id)

    def _forget_started(self, client):
        if client.id in self._started:
            self._started.remove(client.id)

    def _set_metadata(self, item):
        self._metadata_id = (self._metadata_id + 1) & 0xFFFFFFFF
        self._metadata = bytes(item)
        for client in self._started_clients():
            self._send(client, "data", wire.metadata(self._metadata_id, self._metadata))
        return self._metadata_id

    def _announce_cdn(self, host, flag, to):
        for client in self._started_clients() if to is None else [self._clients[to]]:
            self._send(client, "control", wire.cdn_announcement(host, self.node_id, flag))

    def _started_clients(self):
        return [self._clients[i] for i in self._started if i in self._clients]

    # --- late route ------------------------------------------------------------------------------

    def _on_request(self, client, header):
        seq, _, ids = wire.parse_request(header)
        if seq != wire.LATE_ROUTE_SEQ:
            return
        for chunk_id in ids:
            if chunk_id in self._held and self._send(client, "data", self._frame(chunk_id)):
                self._late[client.id] += 1
