"""The test-bed root against a small client that speaks the client's side on real sockets; every
answer is checked byte for byte against layouts written out here."""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from testbed import source as sources
from testbed.root import Root, RuntimeSettings
from testbed.wire import EndPoint, NodeId, header_length, payload_length

WAIT = 30   # seconds: generous, the machine may be busy
A_ID = NodeId("10.1.0.1", 4001, 4002)
B_ID = NodeId("10.1.0.2", 5001, 5002)
C_ID = NodeId("10.1.0.3", 6001, 6002)
DEFAULT_SETTINGS = bytes.fromhex("0000 0005 00000080 0000 00000000 00000000 00000000 01 001F")


def node_wire(node):
    return socket.inet_aton(node.addr) + struct.pack(">HH", node.dport, node.cport)


def ep_wire(ep):
    return struct.pack(">H", ep.port) + socket.inet_aton(ep.addr)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


def recv_packet(sock):
    """The next whole packet's bytes."""
    head = recv_exact(sock, 2)
    kind = struct.unpack(">H", head)[0]
    header = head + recv_exact(sock, header_length(kind) - 2)
    return header + recv_exact(sock, payload_length(kind, header))


def recv_skipping(sock, skip=(0x780B,)):
    while True:
        packet = recv_packet(sock)
        if struct.unpack_from(">H", packet)[0] not in skip:
            return packet


def at_eof(sock):
    """True once the peer has closed (reading whatever is still in flight)."""
    sock.settimeout(WAIT)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def nothing_pending(sock):
    return not select.select([sock], [], [], 0)[0]


def connect(address, port):
    sock = socket.create_connection((address, port), timeout=WAIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Client:
    """A client's data and control links to a root."""

    def __init__(self, root, node, hello=True):
        self.id = node
        self.data = connect(root.address, root.data_port)
        self.control = connect(root.address, root.control_port)
        if hello:
            hello_bytes = struct.pack(">H", 0x1001) + node_wire(node)
            self.data.sendall(hello_bytes)
            self.control.sendall(hello_bytes)

    def join(self, value=0x4B535631, marker=b"KESTIVPL"):
        self.control.sendall(struct.pack(">HI", 0x7801, value) + node_wire(self.id) + marker)

    def close(self):
        self.data.close()
        self.control.close()


class RootCase(unittest.TestCase):
    address = "127.0.77.1"
    options = {}

    def setUp(self):
        options = {"source": sources.ChunkSource.synthetic(), "probe_ports": False, "seed": 7,
                   **self.options}
        self.root = Root(self.address, **options).start()
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.root.stop()

    def client(self, node, hello=True):
        client = Client(self.root, node, hello)
        self.clients.append(client)
        if hello:
            self.root.wait(lambda: node in self.root.clients(), WAIT)
        return client

    def started_client(self, node):
        client = self.client(node)
        client.control.sendall(struct.pack(">H", 0x7908))
        self.root.wait(lambda: node in self.root.started(), WAIT)
        recv_packet(client.data)   # 0x7909
        recv_packet(client.data)   # 0x5001
        return client


class Membership(RootCase):
    options = {"heartbeat_period": 0.1}

    def test_join_answers_a_contact_and_checks_the_hello(self):
        root_wire = node_wire(self.root.node_id)
        a = self.client(A_ID)
        a.join()
        self.assertEqual(recv_skipping(a.control), b"\x78\x05" + root_wire + node_wire(A_ID))
        b = self.client(B_ID)
        b.join()
        self.assertEqual(recv_skipping(b.control), b"\x78\x05" + root_wire + node_wire(A_ID))

        c = self.client(C_ID)
        c.join(marker=b"KESTIVXX")
        c.join(value=0x4B535632)
        c.join()   # only this one is answered
        self.assertIn(recv_skipping(c.control)[10:], (node_wire(A_ID), node_wire(B_ID)))
        self.assertEqual([(r[1], r[2]) for r in self.root.hellos_refused()],
                         [(0x4B535631, b"KESTIVXX"), (0x4B535632, b"KESTIVPL")])
        for _ in range(5):   # every re-join names another joined client
            a.join()
            self.assertIn(recv_skipping(a.control)[10:], (node_wire(B_ID), node_wire(C_ID)))

    def test_heartbeats_rise_from_one_only_on_linked_clients(self):
        a = self.client(A_ID)
        first = struct.unpack(">HQ", recv_packet(a.control))
        second = struct.unpack(">HQ", recv_packet(a.control))
        self.assertEqual((first[0], second[1]), (0x780B, first[1] + 1))

        self.root.stop_heartbeats()
        self.root.restart()
        self.assertTrue(at_eof(a.control))
        b = self.client(B_ID)
        silent = Client(self.root, C_ID, hello=False)
        self.clients.append(silent)
        self.root.wait(lambda: self.root.connection_count() == 4, WAIT)
        self.root.resume_heartbeats()
        self.assertEqual(recv_packet(b.control), b"\x78\x0b" + struct.pack(">Q", 1))
        self.assertEqual(recv_packet(b.control), b"\x78\x0b" + struct.pack(">Q", 2))
        self.assertTrue(nothing_pending(silent.control) and nothing_pending(silent.data))


class StartMessage(RootCase):
    options = {"position_period": 1000.0, "start_position": 1000}

    def expect_start(self, client, settings, mode, metadata_id=1):
        item = self.root.metadata()[1]
        self.assertEqual(recv_packet(client.data),
                         struct.pack(">HIHH", 0x7909, 1000, mode, len(settings)) + settings)
        self.assertEqual(recv_packet(client.data),
                         struct.pack(">HII", 0x5001, metadata_id, len(item)) + item)

    def test_first_hello_gets_the_start_message_and_metadata(self):
        a = self.client(A_ID)
        a.control.sendall(b"\x79\x08")
        self.expect_start(a, DEFAULT_SETTINGS, 2)
        a.control.sendall(b"\x79\x08")   # not answered again
        self.assertEqual(self.root.set_metadata(b"\x47" + bytes(187)), 2)
        item = b"\x47" + bytes(187)
        self.assertEqual(recv_packet(a.data), struct.pack(">HII", 0x5001, 2, 188) + item)
        self.assertEqual(self.root.frame_bytes(5000)[6:10], struct.pack(">I", 2))

        a.control.sendall(b"\x78\x02")   # unsubscribed: the next hello starts it again
        self.root.wait(lambda: A_ID not in self.root.started(), WAIT)
        a.control.sendall(b"\x79\x08")
        self.expect_start(a, DEFAULT_SETTINGS, 2, metadata_id=2)

    def test_settings_a_test_gives(self):
        cases = [
            (RuntimeSettings(5, 300, 1024, 2, 5000, 60000, 600000, 0, 0x0002),
             bytes.fromhex("0005 012C 00000400 0002 00001388 0000EA60 000927C0 00 0002"), 2),
            (b"\x00" * 24, b"\x00" * 24, 2),   # a record of the wrong size, as it is
            (b"", b"", 1),
        ]
        for node, (settings, wire_bytes, mode) in zip((A_ID, B_ID, C_ID), cases):
            with self.subTest(settings=settings):
                self.root.set_start(settings=settings, mode=mode)
                client = self.client(node)
                client.control.sendall(b"\x79\x08")
                self.expect_start(client, wire_bytes, mode)

    def test_cdn_announcement(self):
        a = self.started_client(A_ID)
        self.root.announce_cdn("cdn.test")
        self.root.announce_cdn("x" * 64, flag=1)
        root_wire = node_wire(self.root.node_id)
        self.assertEqual(recv_skipping(a.control),
                         b"\x79\x0c" + b"cdn.test".ljust(64, b"\0") + b"\x00" + root_wire)
        self.assertEqual(recv_skipping(a.control), b"\x79\x0c" + b"x" * 64 + b"\x01" + root_wire)

    def test_start_waits_for_the_data_link(self):
        control = connect(self.root.address, self.root.control_port)
        self.addCleanup(control.close)
        control.sendall(b"\x10\x01" + node_wire(A_ID) + b"\x79\x08")
        self.root.wait(lambda: self.root.received(0x7908), WAIT)
        data = connect(self.root.address, self.root.data_port)
        self.addCleanup(data.close)
        data.sendall(b"\x10\x01" + node_wire(A_ID))
        self.assertEqual(struct.unpack_from(">H", recv_packet(data))[0], 0x7909)


class Chunks(RootCase):
    options = {"position_period": 0.2, "k": 2}

    def frames_until(self, client, last):
        frames = {}
        while True:
            packet = recv_packet(client.data)
            chunk_id = struct.unpack_from(">I", packet, 2)[0]
            frames[chunk_id] = packet
            if chunk_id >= last:
                return frames

    def test_each_new_chunk_goes_to_k_clients_in_turn(self):
        clients = [self.started_client(node) for node in (A_ID, B_ID, C_ID)]
        first = self.root.last_id() + 1   # produced once all three had started
        got = [self.frames_until(c, first + 8) for c in clients]
        for chunk_id in range(first, first + 6):
            receivers = [i for i, frames in enumerate(got) if chunk_id in frames]
            self.assertEqual(len(receivers), 2, chunk_id)
            payload = self.root.chunk_bytes(chunk_id)
            self.assertEqual(got[receivers[0]][chunk_id],
                             struct.pack(">HIIHIHI", 0x5000, chunk_id, 1, 0, len(payload), 0, 0) + payload)
        shares = [sum(1 for i in range(first, first + 6) if i in frames) for frames in got]
        self.assertEqual(shares, [4, 4, 4])
        pushed = self.root.counters()["frames_pushed"]
        self.assertEqual(sorted(pushed), sorted((A_ID, B_ID, C_ID)))

    def test_start_offset_and_position(self):
        self.root.set_start(offset=lambda chunk_id: chunk_id % 7)
        a = self.started_client(A_ID)
        packet = recv_packet(a.data)
        chunk_id, offset = struct.unpack_from(">I", packet, 2)[0], struct.unpack_from(">I", packet, 18)[0]
        self.assertEqual(offset, chunk_id % 7)


class LateRoute(RootCase):
    options = {"position_period": 1.0}

    def test_late_route_answers_held_ids_only(self):
        a = self.client(A_ID)   # not started: nothing is pushed to it
        held = self.root.wait(lambda: len(self.root.held()) >= 6 and self.root.held(), WAIT)
        base = held[0] - 2
        bits = (1 << 63) | (1 << 62) | (1 << 61) | (1 << 60)   # base .. base+3: two are gone
        a.control.sendall(struct.pack(">HIIQ", 0x7902, 7, base + 2, 1 << 63))   # not the late route
        a.control.sendall(struct.pack(">HIIQ", 0x7902, 0xFFFFFFFF, base, bits))
        a.control.sendall(struct.pack(">HIIQ", 0x7902, 0xFFFFFFFF, held[-1] + 1000, 1 << 63))
        a.control.sendall(struct.pack(">HIIQ", 0x7902, 0xFFFFFFFF, held[5], 1 << 63))
        for chunk_id in (held[0], held[1], held[5]):
            self.assertEqual(recv_packet(a.data), self.root.frame_bytes(chunk_id))
        self.assertEqual(self.root.counters()["frames_late"], {A_ID: 3})
        self.assertEqual(self.root.counters()["bytes_out"].get(0x7903), None)


class ClientMessages(RootCase):
    def test_reports_and_other_messages_are_kept_and_counted(self):
        a = self.client(A_ID)
        record = bytearray(4446)
        struct.pack_into(">H", record, 0, 1)
        record[2:10] = node_wire(B_ID)
        struct.pack_into(">6I", record, 10, 100, 2, 300, 4, 5, 6)
        struct.pack_into(">11I", record, 4358, 1000, 1060, 1000, 0xFFFFFFFF, 0, 0, 0, 0, 3, 2, 1)
        struct.pack_into(">H", record, 4402 + 2 * 21, 9)
        stat = struct.pack(">BIH", 31, 123456, 1394) + b"body"
        messages = [struct.pack(">HHH", 0x7905, 4, 4446) + bytes(record),
                    struct.pack(">HHH", 0x7905, 3, 10) + bytes(10),
                    struct.pack(">HH", 0x6901, len(stat)) + stat,
                    struct.pack(">HI", 0x7904, 2001), b"\x79\x0b", b"\x78\x0a", b"\x78\x02"]
        a.control.sendall(b"".join(messages))
        self.root.wait(lambda: len(self.root.received(client=A_ID)) == len(messages), WAIT)

        good, bad = self.root.node_reports()
        self.assertEqual((good.client, good.version, good.error), (A_ID, 4, None))
        report = good.report
        self.assertEqual(report["peers"], [{"peer": B_ID, "received_bytes": 100, "received_frames": 2,
                                            "sent_bytes": 300, "sent_frames": 4, "late_bytes": 5,
                                            "late_frames": 6}])
        self.assertEqual((report["period_start"], report["report_position"], report["leave_position"],
                          report["missed"], report["skipped"], report["late"], report["hops"][21]),
                         (1000, 1060, 0xFFFFFFFF, 3, 2, 1, 9))
        self.assertIsNone(bad.report)
        self.assertEqual(self.root.stat_records()[0].record,
                         {"type": 31, "time": 123456, "code": 1394, "body": b"body"})
        self.assertEqual([m.type for m in self.root.received(client=A_ID)],
                         [0x7905, 0x7905, 0x6901, 0x7904, 0x790B, 0x780A, 0x7802])
        counters = self.root.counters()
        self.assertEqual((counters["bytes_in"][0x7905], counters["bytes_in"][0x1001],
                          counters["node_reports"]), (6 + 4446 + 16, 20, 2))

    def test_a_link_must_start_with_its_hello(self):
        for first in (b"\x79\x08", b"\x20\x07", b"\x79\x0f" + bytes(8)):
            with self.subTest(first=first):
                sock = connect(self.root.address, self.root.data_port)
                self.addCleanup(sock.close)
                sock.sendall(first)
                self.assertTrue(at_eof(sock))
        self.assertEqual(self.root.clients(), [])


class Faults(RootCase):
    options = {"position_period": 1000.0}

    def test_drop_client_closes_both_links(self):
        for link in ("data", "control", "both"):
            with self.subTest(link=link):
                a = self.client(A_ID)
                self.root.drop_client(A_ID, link, reset=(link == "both"))
                self.assertTrue(at_eof(a.data) and at_eof(a.control))
                self.root.wait(lambda: A_ID not in self.root.clients(), WAIT)

    def test_malformed_and_unknown_bytes_reach_the_client(self):
        a = self.client(A_ID)
        self.root.send_malformed_frame(A_ID, "oversize")
        self.assertEqual(recv_exact(a.data, 22), bytes.fromhex("5000 00000000 00000001 0000 00100001 0000 00000000"))
        self.root.send_malformed_frame(A_ID, "far_id")
        far = recv_packet(a.data)
        self.assertGreater(struct.unpack_from(">I", far, 2)[0], self.root.last_id() + 50000)
        self.root.send_unknown_type(A_ID)
        self.assertEqual(recv_exact(a.control, 10), b"\x79\x0f" + bytes(8))

    def test_delay_holds_every_message_and_keeps_their_order(self):
        a = self.started_client(A_ID)
        self.root.set_delay(0.5)
        began = time.monotonic()
        for n in range(3):
            self.root.set_metadata(bytes([n]))
        ids = [struct.unpack_from(">I", recv_packet(a.data), 2)[0] for _ in range(3)]
        self.assertEqual(ids, [2, 3, 4])
        self.assertGreaterEqual(time.monotonic() - began, 0.5)

    def test_restart_with_a_pause_binds_the_same_ports_again(self):
        a = self.client(A_ID)
        ports = (self.root.control_port, self.root.data_port, self.root.nat_port)
        self.root.restart(pause=0.2)
        self.assertTrue(at_eof(a.data))
        self.assertEqual((self.root.control_port, self.root.data_port, self.root.nat_port), ports)
        self.client(B_ID)


class Session:
    """A rendezvous session seen from the client: its socket and the endpoint naming it."""

    def __init__(self, root):
        self.sock = connect(root.address, root.nat_port)
        self.ep = EndPoint(*self.sock.getsockname())

    def register(self):
        self.sock.sendall(b"\x30\x02" + bytes(6))
        return recv_packet(self.sock)

    def send(self, kind, *endpoints):
        self.sock.sendall(struct.pack(">H", kind) + b"".join(ep_wire(e) for e in endpoints))


class RendezvousCase(RootCase):
    def sessions(self, count=2):
        out = [Session(self.root) for _ in range(count)]
        for s in out:
            self.addCleanup(s.sock.close)
            s.register()
        self.root.wait(lambda: len(self.root.sessions()) >= count, WAIT)
        return out

    def pair(self, a, b):
        a.send(0x3015, a.ep, b.ep)
        b.send(0x3015, b.ep, a.ep)


class RendezvousService(RendezvousCase):
    def test_registration_answers_the_address_it_sees(self):
        s = Session(self.root)
        self.addCleanup(s.sock.close)
        s.sock.sendall(b"\x30\x01" + bytes(6) + b"\x30\x02" + bytes(6))   # keep-alive first: closed
        self.assertTrue(at_eof(s.sock))
        s = Session(self.root)
        self.addCleanup(s.sock.close)
        self.assertEqual(s.register(), b"\x30\x03" + socket.inet_aton(s.ep.addr) + struct.pack(">H", s.ep.port))
        s.sock.sendall(b"\x30\x01" + bytes(6) + b"\x30\x02" + bytes(6))   # keep-alive ignored
        self.assertEqual(recv_packet(s.sock)[0:2], b"\x30\x03")
        s.sock.sendall(b"\x79\x0b")   # another class ends the session
        self.assertTrue(at_eof(s.sock))

    def test_requests_are_relayed_or_failed(self):
        a, b = self.sessions()
        nobody = EndPoint("10.9.9.9", 999)
        for kind in (0x3010, 0x3011):
            a.send(kind, a.ep, b.ep)
            self.assertEqual(recv_packet(b.sock), struct.pack(">H", kind) + ep_wire(a.ep) + ep_wire(b.ep))
        a.send(0x3011, a.ep, nobody)
        self.assertEqual(recv_packet(a.sock), b"\x30\x13" + ep_wire(nobody))
        b.send(0x3014, a.ep, b.ep)   # busy: the other side hears it failed
        self.assertEqual(recv_packet(a.sock), b"\x30\x13" + ep_wire(b.ep))

    def test_pairing_report_and_candidates(self):
        a, b = self.sessions()
        target = EndPoint(self.root.address, self.root.report_port)
        self.pair(a, b)
        self.assertEqual(recv_packet(a.sock), b"\x30\x16" + ep_wire(b.ep) + ep_wire(a.ep) + ep_wire(target))
        self.assertEqual(recv_packet(b.sock), b"\x30\x16" + ep_wire(a.ep) + ep_wire(b.ep) + ep_wire(target))

        report = connect(target.addr, target.port)
        self.addCleanup(report.close)
        candidate_a = EndPoint(*report.getsockname())
        candidate_b = EndPoint("192.168.1.5", 40000)
        report.sendall(b"\x30\x17" + ep_wire(b.ep) + ep_wire(a.ep) + ep_wire(candidate_b))
        self.assertEqual(recv_packet(b.sock),
                         b"\x30\x18" + ep_wire(a.ep) + ep_wire(candidate_b) + ep_wire(candidate_a))
        self.assertEqual(self.root.reports()[0][:2], (candidate_a, b.ep))

    def test_faults(self):
        cases = ["fail", "duplicate", "close_on_accept", "close_on_report", "refuse"]
        for fault in cases:
            with self.subTest(fault=fault):
                self.root.set_rendezvous_fault(None)
                a, b = self.sessions()
                self.root.set_rendezvous_fault(fault)
                if fault == "fail":
                    a.send(0x3011, a.ep, b.ep)
                    self.assertEqual(recv_packet(a.sock), b"\x30\x13" + ep_wire(b.ep))
                elif fault == "refuse":
                    late = Session(self.root)
                    self.addCleanup(late.sock.close)
                    late.sock.sendall(b"\x30\x02" + bytes(6))
                    self.assertTrue(at_eof(late.sock))
                elif fault == "close_on_accept":
                    self.pair(a, b)
                    self.assertTrue(at_eof(a.sock) and at_eof(b.sock))
                else:
                    self.pair(a, b)
                    first = recv_packet(a.sock)
                    if fault == "duplicate":
                        self.assertEqual(recv_packet(a.sock), first)
                    report = connect(self.root.address, self.root.report_port)
                    self.addCleanup(report.close)
                    report.sendall(b"\x30\x17" + ep_wire(a.ep) + ep_wire(b.ep) + ep_wire(b.ep))
                    if fault == "duplicate":
                        candidates = recv_packet(a.sock)
                        self.assertEqual(recv_packet(a.sock), candidates)
                    else:
                        self.assertTrue(at_eof(a.sock))
                self.root.drop_sessions()
                self.root.wait(lambda: not self.root.sessions(), WAIT)


class ProbePorts(RootCase):
    address = None   # a free address: another root may hold the probe ports elsewhere
    options = {"probe_ports": True}

    def test_each_probe_port_reads_the_report_and_answers(self):
        for port in range(12007, 12013):
            sock = connect(self.root.address, port)
            self.addCleanup(sock.close)
            local = EndPoint(*sock.getsockname())
            sock.sendall(b"\x30\x19" + node_wire(A_ID) + socket.inet_aton(local.addr) + struct.pack(">H", local.port))
            self.assertEqual(recv_packet(sock), b"\x30\x03" + socket.inet_aton(local.addr) + struct.pack(">H", local.port))
        probes = self.root.probes()
        self.assertEqual([p.port for p in probes], list(range(12007, 12013)))
        self.assertTrue(all(p.node == A_ID and p.local == p.remote for p in probes))

    def test_roots_without_an_address_take_free_ones(self):
        with mock.patch("testbed.root.random.randrange", return_value=5):   # both try 127.0.100.6 first
            roots = [Root(None, source=sources.ChunkSource.synthetic()) for _ in range(2)]
            for root in roots:
                self.addCleanup(root.stop)
                root.start()
        self.assertNotEqual(roots[0].address, roots[1].address)   # the second skipped a taken one


class Source(unittest.TestCase):
    def test_chunks_are_whole_packets_of_the_looped_stream(self):
        src = sources.ChunkSource.synthetic(packets=10, packets_per_chunk=4)
        src.origin = 100
        stream = src.data * 3
        for chunk_id in (100, 101, 102, 103, 99):
            first = ((chunk_id - 100) * 4 % 10) * 188
            self.assertEqual(src.chunk(chunk_id), stream[first:first + 4 * 188], chunk_id)
        self.assertEqual(sources.packets_for(998656), 332)

    @unittest.skipUnless(sources.ffmpeg_available(), "ffmpeg is not installed")
    def test_test_pattern_is_a_transport_stream_cut_at_its_bit_rate(self):
        src = sources.ChunkSource.ffmpeg(bitrate=500000, duration=4)
        self.assertEqual((src.chunk_size, src.bitrate), (166 * 188, 166 * 188 * 16))
        made = os.stat(src.path).st_mtime_ns
        self.assertEqual(os.stat(sources.ChunkSource.ffmpeg(bitrate=500000, duration=4).path).st_mtime_ns, made)
        for chunk_id in range(src.packet_count // src.packets_per_chunk + 2):
            chunk = src.chunk(chunk_id)
            self.assertTrue(all(chunk[i] == 0x47 for i in range(0, len(chunk), 188)), chunk_id)
        pids = [struct.unpack_from(">H", src.metadata, at + 1)[0] & 0x1FFF for at in (0, 188)]
        self.assertEqual((len(src.metadata), pids[0]), (376, 0))
        self.assertNotEqual(pids[1], 0)


class CommandLine(unittest.TestCase):
    def run_front(self, module, *args):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        proc = subprocess.Popen([sys.executable, "-m", module, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, text=True)
        def finish():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=WAIT)
        self.addCleanup(finish)
        return proc

    def test_help_and_ports_line(self):
        proc = self.run_front("testbed.root", "--help")
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertIn("--address", proc.stdout.read())

        with tempfile.NamedTemporaryFile(suffix=".ts") as ts:
            ts.write(sources.ChunkSource.synthetic().data)
            ts.flush()
            proc = self.run_front("testbed.root", "--address", "127.0.77.3", "--no-probe",
                                  "--source", ts.name, "--bitrate", "100")
            fields = dict(item.split("=", 1) for item in proc.stdout.readline().split())
            self.assertEqual(fields["spec"], "127.0.77.3:%s,%s,%s" % (fields["control"], fields["data"], fields["nat"]))
            connect("127.0.77.3", int(fields["nat"])).close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(WAIT), 0)


if __name__ == "__main__":
    unittest.main()
