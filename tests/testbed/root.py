"""A channel's root on a loopback address: links and membership, chunk exchange, rendezvous
service and probe ports, with counters and fault injection for tests.

    with Root("127.0.0.2") as root:            # binds control, data, NAT and report ports
        spec = root.spec                       # "127.0.0.2:<control>,<data>,<nat>"
        root.wait(lambda: root.started())      # a client got its start message
        root.chunk_bytes(2000)                 # exact payload of chunk id 2000

Every public method may be called from any thread; state lives on the root's own asyncio loop
(see testbed.service). Pieces: root_links (links, membership, heartbeats, what clients send),
root_exchange (stream clock, start message, pushes, late route, metadata, CDN announcement),
root_rendezvous (rendezvous sessions, report listener, probe ports).
"""

import argparse
import asyncio
import errno
import json
import os
import random

from testbed import wire
from testbed.root_exchange import DEFAULT_SETTINGS, Exchange, RuntimeSettings
from testbed.root_links import Links
from testbed.root_rendezvous import FAULTS, PROBE_PORTS, Rendezvous
from testbed.service import LoopThread, Traffic, bound_port, listen, stop_signals
from testbed.source import DEFAULT_BITRATE, DEFAULT_DURATION, ChunkSource, packets_for

__all__ = ["Root", "RuntimeSettings", "DEFAULT_SETTINGS", "PROBE_PORTS"]

MALFORMED = {
    # a frame header announcing one byte more than a link takes
    "oversize": lambda root: wire.frame(0, 1, b"")[:12] + (0x100001).to_bytes(4, "big") + bytes(6),
    # a well-formed frame whose id lies far ahead of every window
    "far_id": lambda root: wire.frame((root._next_id + 100000) & 0xFFFFFFFF, root._metadata_id,
                                      root.source.chunk(0)),
}


class Root(Links, Exchange, Rendezvous):
    """address: the IPv4 address every port binds (127.0.0.2, 127.0.0.3, ... on loopback); None
    picks a free one in 127.0.100.0-127.0.199.255 (its probe ports are the reservation, so
    parallel test processes never share one).
    ports: {"control", "data", "nat", "report"} -> port, 0 (the default) for a free one.
    source: a ChunkSource; default the ffmpeg test pattern (cached under KESTIV_BUILD_DIR).
    k: clients each new chunk is pushed to. start_position: the position at start (ids 2p, 2p+1).
    settings: RuntimeSettings, or raw bytes sent as the start message's payload; start_mode: its
    mode field. start_offset: the frames' start offset, an int or a function of the chunk id.
    cdn_host: when set, 0x790C naming it follows every start message.
    metadata_id: the id of the first metadata item (each set_metadata takes the next, modulo 2^32).
    heartbeat_period / position_period: seconds between root heartbeats / positions.
    probe_ports: bind 12007-12012 on the address. probe_answer: "packet", "close" or "silent".
    hello_check: answer only a 0x7801 with the client's hello value and marker.
    """

    def __init__(self, address="127.0.0.2", *, ports=None, source=None, k=2, start_position=1000,
                 settings=DEFAULT_SETTINGS, start_mode=2, start_offset=0, cdn_host=None,
                 heartbeat_period=3.0, position_period=1.0, probe_ports=True,
                 probe_answer="packet", hello_check=True, seed=None, log_limit=100000, metadata_id=1):
        self.address = address
        self._wanted = {"control": 0, "data": 0, "nat": 0, "report": 0, **(ports or {})}
        self.probe_ports = PROBE_PORTS if probe_ports else ()
        self.hello_check = hello_check
        self.delay = 0.0
        self._traffic = Traffic()
        self._conns = set()
        self._servers = {}
        self._tasks = []
        self._lt = LoopThread("root-%s" % address)
        self._links_init(heartbeat_period, seed, log_limit)
        self._exchange_init(source or ChunkSource.ffmpeg(), start_position, k, settings, start_mode,
                            start_offset, cdn_host, position_period, metadata_id)
        self._rendezvous_init(probe_answer, log_limit)

    # --- lifetime --------------------------------------------------------------------------------

    def start(self):
        self._lt.start()
        try:
            self._lt.run(self._begin())
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self._lt.loop.is_running():
            self._lt.run(self._close(tasks=True))
        self._lt.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def _open(self):
        handlers = {"control": self._link_handler("control"), "data": self._link_handler("data"),
                    "nat": self._serve_session, "report": self._serve_report}
        for name, handler in handlers.items():
            server = await listen(self.address, self._wanted[name], handler)
            self._servers[name] = server
            self._wanted[name] = bound_port(server)
        for port in self.probe_ports:
            self._servers[port] = await listen(self.address, port, self._probe_handler(port))

    async def _open_anywhere(self):
        wanted = dict(self._wanted)
        first = random.randrange(100 * 254)
        for n in range(100 * 254):
            at = (first + n) % (100 * 254)
            self.address = "127.0.%d.%d" % (100 + at // 254, 1 + at % 254)
            try:
                return await self._open()
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
                await self._close()
                self._wanted = dict(wanted)
        raise OSError(errno.EADDRINUSE, "no free loopback address for a root")

    async def _begin(self):
        loop = asyncio.get_running_loop()
        self._t0 = loop.time()   # the stream clock runs before the first link can arrive
        await (self._open() if self.address is not None else self._open_anywhere())
        self._tasks = [loop.create_task(self._produce()), loop.create_task(self._heartbeats())]

    async def _close(self, tasks=False, servers=True):
        if tasks:
            for task in self._tasks:
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
        if servers:
            for server in self._servers.values():
                server.close()
        for client in list(self._clients.values()):
            self._drop(client)
        for conn in list(self._conns):
            conn.close()
        self._conns.clear()
        self._sessions.clear()
        self._accepts.clear()
        if servers:
            for server in self._servers.values():
                await server.wait_closed()
            self._servers.clear()
        self._lt.changed()

    def _current_delay(self):
        return self.delay

    # --- addresses -------------------------------------------------------------------------------

    control_port = property(lambda self: self._wanted["control"])
    data_port = property(lambda self: self._wanted["data"])
    nat_port = property(lambda self: self._wanted["nat"])
    report_port = property(lambda self: self._wanted["report"], doc="the report listener's port")

    @property
    def node_id(self):
        return wire.NodeId(self.address, self.control_port, self.data_port)

    @property
    def spec(self):
        """The root address a directory answers: address:control,data,nat."""
        return "%s:%d,%d,%d" % (self.address, self.control_port, self.data_port, self.nat_port)

    def ports_line(self):
        probe = "%d-%d" % (self.probe_ports[0], self.probe_ports[-1]) if self.probe_ports else "none"
        return ("address=%s control=%d data=%d nat=%d report=%d probe=%s spec=%s chunk_bytes=%d"
                % (self.address, self.control_port, self.data_port, self.nat_port, self.report_port,
                   probe, self.spec, self.source.chunk_size))

    # --- inspection ------------------------------------------------------------------------------

    def wait(self, predicate, timeout=30):
        """Waits until predicate() is true (re-checked whenever the root's state changes) and
        returns its value; TimeoutError after `timeout` seconds."""
        return self._lt.wait(predicate, timeout)

    def clients(self):
        """Node ids of the linked clients (keyed by their hello)."""
        return self._lt.call(lambda: list(self._clients))

    def joined(self):
        return self._lt.call(lambda: [c.id for c in self._clients.values() if c.joined])

    def started(self):
        """Clients that got the start message, in that order (the push order)."""
        return self._lt.call(lambda: list(self._started))

    def received(self, kind=None, client=None):
        """Messages clients sent (Message: client, link, type, header, payload), oldest first."""
        return self._lt.call(lambda: [m for m in self._received
                                      if (kind is None or m.type == kind)
                                      and (client is None or m.client == client)])

    def node_reports(self):
        """NodeReport(client, version, report dict or None, error or None, payload) per 0x7905."""
        return self._lt.call(lambda: list(self._node_reports))

    def stat_records(self):
        """StatRecord(client, {type, time, code, body}) per 0x6901, oldest first."""
        return self._lt.call(lambda: list(self._stat_records))

    def hellos_refused(self):
        """(client, value, marker) of every 0x7801 that failed the check."""
        return self._lt.call(lambda: list(self._hellos_refused))

    def connection_count(self):
        """Connections the root holds open now (links, sessions, report and probe connections)."""
        return self._lt.call(lambda: len(self._conns))

    def link_errors(self):
        """(link, remote endpoint, reason) of every link the root closed for what it sent."""
        return self._lt.call(lambda: list(self._link_errors))

    def counters(self):
        """frames_pushed / frames_late: per client id; bytes_in / bytes_out / packets_in /
        packets_out: per message type; node_reports: how many arrived; heartbeat_sequence."""
        def snapshot():
            return {"frames_pushed": dict(self._pushed), "frames_late": dict(self._late),
                    "node_reports": len(self._node_reports),
                    "heartbeat_sequence": self._heartbeat_seq, **self._traffic.snapshot()}
        return self._lt.call(snapshot)

    def position(self):
        return self._lt.call(self._position)

    def last_id(self):
        """The newest chunk id produced."""
        return self._lt.call(lambda: next(reversed(self._held), None))

    def held(self):
        """Chunk ids the late route still answers, oldest first."""
        return self._lt.call(lambda: list(self._held))

    def chunk_bytes(self, chunk_id):
        """The payload of chunk `chunk_id`, exactly as the root sends it."""
        return self.source.chunk(chunk_id & 0xFFFFFFFF)

    def frame_bytes(self, chunk_id):
        """The whole 0x5000 frame (22-byte header and payload) of `chunk_id`."""
        return self._lt.call(lambda: self._frame(chunk_id & 0xFFFFFFFF))

    def metadata(self):
        """(metadata id, item) current now."""
        return self._lt.call(lambda: (self._metadata_id, self._metadata))

    def sessions(self):
        """Endpoints naming the registered rendezvous sessions."""
        return self._lt.call(lambda: list(self._sessions))

    def nat_messages(self, kind=None):
        """NatMessage(session, type, header) of everything the rendezvous service received."""
        return self._lt.call(lambda: [m for m in self._nat_log if kind is None or m.type == kind])

    def probes(self):
        """Probe(port, remote endpoint, node id, reported local endpoint) per 0x3019."""
        return self._lt.call(lambda: list(self._probes))

    def reports(self):
        """Report(remote endpoint, peer, public, local) per 0x3017."""
        return self._lt.call(lambda: list(self._reports))

    # --- control ---------------------------------------------------------------------------------

    def set_metadata(self, item):
        """A new metadata item: its id is the next one, and every started client gets 0x5001."""
        return self._lt.call(self._set_metadata, item)

    def announce_cdn(self, host, flag=0, client=None):
        """0x790C naming `host` to `client`, or to every started client."""
        self._lt.call(self._announce_cdn, host, flag, client)

    def set_start(self, settings=None, mode=None, offset=None):
        """Changes what later start messages carry (settings, mode) and the frames' start offset."""
        def change():
            if settings is not None:
                self.settings = settings.pack() if isinstance(settings, RuntimeSettings) else bytes(settings)
            if mode is not None:
                self.start_mode = mode
            if offset is not None:
                self.start_offset = offset
        self._lt.call(change)

    # --- faults ----------------------------------------------------------------------------------

    def drop_client(self, client, link="both", reset=False):
        """Closes a client's data or control link or both (with reset=True by RST); the root
        forgets the client once either link is gone."""
        def drop():
            entry = self._clients.get(client)
            if entry is None:
                return False
            for name in ("data", "control") if link == "both" else (link,):
                if entry.links[name] is not None:
                    entry.links[name].close(reset)
            return True
        return self._lt.call(drop)

    def stop_heartbeats(self):
        self._lt.call(setattr, self, "_heartbeats_on", False)

    def resume_heartbeats(self):
        self._lt.call(setattr, self, "_heartbeats_on", True)

    def restart(self, pause=0.0):
        """Drops every link, session and connection and starts the heartbeat sequence again; with
        a pause the ports refuse connections for that many seconds and are then bound again. The
        stream clock and chunk ids go on."""
        async def run():
            await self._close(servers=pause > 0)
            self._heartbeat_seq = 0
            if pause > 0:
                await asyncio.sleep(pause)
                await self._open()
            self._lt.changed()
        self._lt.run(run(), timeout=pause + 60)

    def send_raw(self, client, data, link="data"):
        """Writes bytes as they are on a client's link (counted by their first two bytes)."""
        return self._lt.call(lambda: self._clients[client].links[link].send(bytes(data)))

    def send_malformed_frame(self, client, kind="oversize"):
        """"oversize": a 0x5000 header announcing 0x100001 payload bytes (the link must end);
        "far_id": a well-formed frame whose id lies far beyond every window."""
        return self.send_raw(client, self._lt.call(MALFORMED[kind], self), "data")

    def send_unknown_type(self, client, link="control", kind=0x790F):
        """A type the framing does not know (no header length), then a few bytes."""
        return self.send_raw(client, kind.to_bytes(2, "big") + bytes(8), link)

    def set_delay(self, seconds):
        """Every message the root sends from now on leaves `seconds` after it was queued."""
        self._lt.call(setattr, self, "delay", float(seconds))

    def set_rendezvous_fault(self, fault):
        """One of None, "refuse", "fail", "duplicate", "close_on_accept", "close_on_report"."""
        if fault not in FAULTS:
            raise ValueError("unknown rendezvous fault %r" % (fault,))
        self._lt.call(setattr, self, "rendezvous_fault", fault)

    def drop_sessions(self):
        """Closes every rendezvous session now."""
        self._lt.call(self._drop_sessions)


def _json_counters(root):
    counters = root.counters()
    for key in ("frames_pushed", "frames_late"):
        counters[key] = {str(k): v for k, v in counters[key].items()}
    for key in ("bytes_in", "bytes_out", "packets_in", "packets_out"):
        counters[key] = {"0x%04X" % k: v for k, v in counters[key].items()}
    counters["position"] = root.position()
    return counters


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m testbed.root",
        description="A channel root on a loopback address: links, membership, chunk exchange, "
                    "rendezvous service and probe ports. Prints the bound ports on one line.")
    parser.add_argument("--address", default="127.0.0.2",
                        help="address to bind (default 127.0.0.2); 'auto' picks a free 127.0.1xx.y")
    for name in ("control", "data", "nat", "report"):
        parser.add_argument("--%s-port" % name, type=int, default=0, help="0: a free port")
    parser.add_argument("--k", type=int, default=2, help="clients each new chunk is pushed to")
    parser.add_argument("--start-position", type=int, default=1000)
    parser.add_argument("--bitrate", type=int, default=DEFAULT_BITRATE // 1000, help="kbit/s of the test pattern")
    parser.add_argument("--duration", type=int, default=DEFAULT_DURATION, help="seconds of the test pattern before it loops")
    parser.add_argument("--source", help="a transport stream file to serve instead of the test pattern, "
                                         "or 'synthetic' for numbered packets (no ffmpeg)")
    parser.add_argument("--cache-dir", help="where the test pattern is cached (default under KESTIV_BUILD_DIR)")
    parser.add_argument("--cdn-host", help="announce this CDN host after every start message")
    parser.add_argument("--heartbeat-period", type=float, default=3.0)
    parser.add_argument("--no-probe", action="store_true", help="do not bind the probe ports 12007-12012")
    parser.add_argument("--seed", type=int, help="seed of the contact choice")
    parser.add_argument("--stats", help="write the counters as JSON to this file every second")
    args = parser.parse_args(argv)
    done = stop_signals()

    bitrate = args.bitrate * 1000
    if args.source == "synthetic":
        source = ChunkSource.synthetic(packets=1024, packets_per_chunk=packets_for(bitrate))
    elif args.source:
        source = ChunkSource.from_file(args.source, bitrate)
    else:
        source = ChunkSource.ffmpeg(bitrate, args.duration, args.cache_dir)
    root = Root(None if args.address == "auto" else args.address, source=source, k=args.k, start_position=args.start_position,
                ports={"control": args.control_port, "data": args.data_port, "nat": args.nat_port,
                       "report": args.report_port},
                cdn_host=args.cdn_host, heartbeat_period=args.heartbeat_period,
                probe_ports=not args.no_probe, seed=args.seed)
    root.start()
    print(root.ports_line(), flush=True)
    while not done.wait(1.0):
        if args.stats:
            with open(args.stats + ".part", "w") as f:
                json.dump(_json_counters(root), f)
            os.replace(args.stats + ".part", args.stats)
    root.stop()


if __name__ == "__main__":
    main()
