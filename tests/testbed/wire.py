"""Packets of the client's root and peer links, as the root side reads and writes them.

A packet is a header whose length follows from its 16-bit big-endian type, then a payload for the
five types whose header carries a payload length. Every field is big-endian. A node id on the wire
is 8 bytes: u32 address, u16 data port, u16 control port. An endpoint of the NAT messages from
0x3010 on is 6 bytes, u16 port then u32 address; 0x3001 to 0x3003 carry the address first.
"""

import ipaddress
import struct
from collections import namedtuple

MAX_PAYLOAD = 0x100000

HEADER_LENGTH = {}
for _length, _types in {
    2: (0x2001, 0x2003, 0x2004, 0x2006, 0x2007, 0x2008, 0x2009, 0x7802, 0x7803, 0x7804, 0x7808,
        0x780A, 0x7906, 0x7907, 0x7908, 0x790A, 0x790B),
    4: (0x6901,),
    6: (0x7904, 0x7905),
    8: (0x3001, 0x3002, 0x3003, 0x3004, 0x3012, 0x3013),
    10: (0x1001, 0x2002, 0x200A, 0x200B, 0x5001, 0x7806, 0x7807, 0x780B, 0x780C, 0x780D, 0x7909),
    12: (0x7809,),
    14: (0x3010, 0x3011, 0x3014, 0x3015),
    16: (0x3005, 0x3006, 0x3019),
    18: (0x2005, 0x7805, 0x7902, 0x7903),
    19: (0x4854,),
    20: (0x3016, 0x3017, 0x3018),
    22: (0x5000, 0x7801),
    30: (0x7901,),
    40: (0x4745,),
    75: (0x790C,),
}.items():
    for _type in _types:
        HEADER_LENGTH[_type] = _length

# type -> (offset, struct format) of the payload length field
PAYLOAD_FIELD = {0x5000: (12, ">I"), 0x5001: (6, ">I"), 0x6901: (2, ">H"), 0x7905: (4, ">H"),
                 0x7909: (8, ">H")}

# classes a link accepts; 0x20 (local events) never travels
LINK_CLASSES = frozenset((0x10, 0x30, 0x47, 0x48, 0x50, 0x69, 0x78, 0x79))

HELLO_VALUE = 0x4B535631
HELLO_MARKER = b"KESTIVPL"
LATE_ROUTE_SEQ = 0xFFFFFFFF
NODE_REPORT_SIZE = 4446


class ProtocolError(Exception):
    """Bytes on a link that the framing refuses."""


class NodeId(namedtuple("NodeId", "addr cport dport")):
    """A node's identity: IPv4 address text, control-link port, data-link port."""

    __slots__ = ()

    def __str__(self):
        return "%s:%d,%d" % (self.addr, self.cport, self.dport)

    def wire(self):
        return _addr(self.addr) + struct.pack(">HH", self.dport, self.cport)

    @classmethod
    def from_wire(cls, data):
        addr, dport, cport = struct.unpack(">IHH", data[:8])
        return cls(str(ipaddress.IPv4Address(addr)), cport, dport)


class EndPoint(namedtuple("EndPoint", "addr port")):
    """An IPv4 address text and a port, as the NAT messages carry them."""

    __slots__ = ()

    def __str__(self):
        return "%s:%d" % (self.addr, self.port)

    def wire(self):
        """Port first, then address (0x3010 and later)."""
        return struct.pack(">H", self.port) + _addr(self.addr)

    def wire_addr_first(self):
        """Address first, then port (0x3001 to 0x3003)."""
        return _addr(self.addr) + struct.pack(">H", self.port)

    @classmethod
    def from_wire(cls, data):
        port, addr = struct.unpack(">HI", data[:6])
        return cls(str(ipaddress.IPv4Address(addr)), port)

    @classmethod
    def from_wire_addr_first(cls, data):
        addr, port = struct.unpack(">IH", data[:6])
        return cls(str(ipaddress.IPv4Address(addr)), port)


def _addr(text):
    return ipaddress.IPv4Address(text).packed


def header_length(kind):
    return HEADER_LENGTH.get(kind, 0)


def payload_length(kind, header):
    field = PAYLOAD_FIELD.get(kind)
    if field is None:
        return 0
    offset, fmt = field
    return struct.unpack_from(fmt, header, offset)[0]


def check_type(kind):
    """The header length of `kind`; ProtocolError when a link refuses the type."""
    length = header_length(kind)
    if (kind >> 8) not in LINK_CLASSES or length == 0:
        raise ProtocolError("refused packet type 0x%04X" % kind)
    return length


def split(data):
    """Splits a byte string of whole packets into (type, header, payload) tuples."""
    out, at = [], 0
    while at < len(data):
        kind = struct.unpack_from(">H", data, at)[0]
        length = check_type(kind)
        header = data[at:at + length]
        size = payload_length(kind, header)
        out.append((kind, header, data[at + length:at + length + size]))
        at += length + size
    return out


# --- root to client -----------------------------------------------------------------------------

def contact(root_id, contact_id):
    """0x7805: bytes 2-9 are not read by the client (the root's id here), 10-17 the contact."""
    return struct.pack(">H", 0x7805) + root_id.wire() + contact_id.wire()


def root_heartbeat(sequence):
    return struct.pack(">HQ", 0x780B, sequence)


def start_message(position, settings, mode=2):
    """0x7909 with the settings record as payload (any bytes: a test may send a bad record)."""
    return struct.pack(">HIHH", 0x7909, position & 0xFFFFFFFF, mode, len(settings)) + settings


def frame(chunk_id, metadata_id, payload, flags=0, hops=0, start_offset=0):
    return struct.pack(">HIIHIHI", 0x5000, chunk_id, metadata_id, flags, len(payload), hops,
                       start_offset) + payload


def metadata(metadata_id, item):
    return struct.pack(">HII", 0x5001, metadata_id, len(item)) + item


def cdn_announcement(host, root_id, flag=0):
    text = host.encode() if isinstance(host, str) else host
    if len(text) > 64:
        raise ValueError("a host text has at most 64 bytes")
    return struct.pack(">H", 0x790C) + text.ljust(64, b"\0") + bytes([flag]) + root_id.wire()


# --- client to root -----------------------------------------------------------------------------

def parse_link_hello(header):
    return NodeId.from_wire(header[2:10])


def parse_scamp_hello(header):
    """0x7801 -> (value, sender id, marker)."""
    value = struct.unpack_from(">I", header, 2)[0]
    return value, NodeId.from_wire(header[6:14]), bytes(header[14:22])


def parse_request(header):
    """0x7902 -> (sequence, base id, [ids asked for])."""
    seq, base, bits = struct.unpack_from(">IIQ", header, 2)
    return seq, base, [(base + i) & 0xFFFFFFFF for i in range(64) if bits >> (63 - i) & 1]


def parse_stat_record(payload):
    """0x6901 payload -> {type, time, code, body} (the 7-byte record header and the rest)."""
    if len(payload) < 7:
        return {"type": None, "time": None, "code": None, "body": bytes(payload)}
    kind, time, code = struct.unpack_from(">BIH", payload)
    return {"type": kind, "time": time, "code": code, "body": bytes(payload[7:])}


def parse_node_report(version, payload):
    """The 4446-byte node statistics record of 0x7905; ValueError on a bad record."""
    if version != 4:
        raise ValueError("node report version %d" % version)
    if len(payload) != NODE_REPORT_SIZE:
        raise ValueError("node report of %d bytes" % len(payload))
    count = struct.unpack_from(">H", payload)[0]
    if count > 64:
        raise ValueError("node report with %d peers" % count)
    peers = []
    for i in range(count):
        at = 2 + 32 * i
        counters = struct.unpack_from(">6I", payload, at + 8)
        peers.append({"peer": NodeId.from_wire(payload[at:at + 8]),
                      **dict(zip(("received_bytes", "received_frames", "sent_bytes",
                                  "sent_frames", "late_bytes", "late_frames"), counters))})
    words = struct.unpack_from(">11I", payload, 4358)
    return {
        "peers": peers,
        "nat_counts": (struct.unpack_from(">H", payload, 2050)[0],
                       struct.unpack_from(">H", payload, 3204)[0]),
        "period_start": words[0], "report_position": words[1], "start_position": words[2],
        "leave_position": words[3], "missed": words[8], "skipped": words[9], "late": words[10],
        "hops": list(struct.unpack_from(">22H", payload, 4402)),
    }


# --- rendezvous ---------------------------------------------------------------------------------

def registered(endpoint):
    return struct.pack(">H", 0x3003) + endpoint.wire_addr_first()


def nat_fail(peer):
    return struct.pack(">H", 0x3013) + peer.wire()


def connect_to(peer, echo, target):
    return struct.pack(">H", 0x3016) + peer.wire() + echo.wire() + target.wire()


def candidates(reporter, candidate_b, candidate_a):
    return struct.pack(">H", 0x3018) + reporter.wire() + candidate_b.wire() + candidate_a.wire()


def endpoints(header, count, at=2):
    """The `count` 6-byte endpoints of a NAT message from offset `at`."""
    return [EndPoint.from_wire(header[at + 6 * i:at + 6 * i + 6]) for i in range(count)]


def parse_probe(header):
    """0x3019 -> (node id, local endpoint the node reported)."""
    return NodeId.from_wire(header[2:10]), EndPoint.from_wire_addr_first(header[10:16])
