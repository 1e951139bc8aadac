"""What the engine's end-to-end runs share: engines in their own host processes, players (a raw
socket, or ffmpeg behind a recording relay), keyframe start offsets for the root, and the check
that a player got the metadata item and then the root's chunks in id order."""

import contextlib
import functools
import glob
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from testbed.directory import Directory
from testbed.root import Root
from testbed.source import ChunkSource, ffmpeg_available

ENGINEHOST = os.environ.get("ENGINEHOST", "")
CLOCKSHIFT = os.environ.get("CLOCKSHIFT", "")  # the preload library that moves a host's clocks
LIMIT = 60  # seconds: generous, since the machine may be busy; a passing run never waits this long
OK = b"HTTP/1.1 200 OK\r\n\r\n"
PACKET = 188
NO_OFFSET = 0xFFFFFFFF
STAT = re.compile(r"(\w+)=(-?\d+)")
SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")


def wait_until(predicate, limit=LIMIT, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Engine:
    """One engine in an enginehost process. Its stdout lines are collected by a thread; `stat()`
    is the last status line as a dict. Each engine takes a NAT port the system chooses, so that
    engines on one machine never share one."""

    def __init__(self, *options, env=None):
        argv = [ENGINEHOST, "--id", "0:0,0"] + [str(o) for o in options]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
        self.lines = []
        self.errors = []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stderr, self.errors), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, into):
        for raw in stream:
            with self._changed:
                into.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        stream.close()
        with self._changed:
            into.append(None)  # the end of the stream
            self._changed.notify_all()

    def wait_line(self, prefix, limit=LIMIT):
        """The first stdout line that starts with `prefix`; AssertionError when none comes."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                for line in self.lines:
                    if line is not None and line.startswith(prefix):
                        return line
                if None in self.lines or time.monotonic() >= deadline:
                    raise AssertionError("no line %r from the engine; stderr: %s" % (prefix, self.stderr()[-2000:]))
                self._changed.wait(deadline - time.monotonic())

    @property
    def port(self):
        return int(self.wait_line("url ").rsplit(":", 1)[1].rstrip("/"))

    def stat(self):
        with self._changed:
            for line in reversed(self.lines):
                if line is not None and line.startswith("stat "):
                    return {k: int(v) for k, v in STAT.findall(line)}
        return {}

    def wait_stat(self, predicate, limit=LIMIT):
        """Waits for a status line for which predicate(stat) holds and returns it."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                s = self.stat_locked()
                if s and predicate(s):
                    return s
                if None in self.lines or time.monotonic() >= deadline:
                    raise AssertionError("engine status never matched; last %r; stderr: %s"
                                         % (s, self.stderr()[-2000:]))
                self._changed.wait(min(1.0, max(0.0, deadline - time.monotonic())))

    def stat_locked(self):
        for line in reversed(self.lines):
            if line is not None and line.startswith("stat "):
                return {k: int(v) for k, v in STAT.findall(line)}
        return {}

    def command(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def alive(self):
        return self.process.poll() is None

    def stderr(self):
        with self._changed:
            return "\n".join(l for l in self.errors if l is not None)

    def finish(self, limit=LIMIT):
        """Waits for the host to end by itself; returns its exit status."""
        self.process.wait(limit)
        for t in self._readers:
            t.join(limit)
        self.process.stdin.close()
        return self.process.returncode

    def stop(self, limit=LIMIT):
        """Stops the engine the way the page does (SIGTERM makes the host call stop) and returns
        the exit status."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        return self.finish(limit)

    def kill(self):
        if self.alive():
            self.process.kill()
        self.finish()

    def sanitizer_report(self):
        text = self.stderr()
        return text if SANITIZER.search(text) else ""


@functools.lru_cache(maxsize=None)
def _address_sanitizer_runtime(*binaries):
    """The AddressSanitizer runtime one of `binaries` loads, or "": it has to come first in
    LD_PRELOAD, ahead of any other preloaded library."""
    for binary in binaries:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
        found = re.search(r"\blibasan\.so\S* => (\S+)", out)
        if found:
            return found.group(1)
    return ""


class ShiftedClocks:
    """The clocks of one host process, moved from outside it by the clockshift preload library
    (CLOCKSHIFT): start the host with `env()`, give `process` its Popen, then `step_wall(seconds)`
    sets its wall clock forth (or back, negative) at once, and `suspend(seconds)` stands in for a
    suspended machine: the process stops that long, its wall and boot clocks run on, its monotonic
    clocks do not. Offsets change only while the process is stopped. The test's own clock
    (time.monotonic) is never moved."""

    def __init__(self):
        handle, self.path = tempfile.mkstemp(prefix="clockshift-")
        os.write(handle, bytes(16))
        os.close(handle)
        self.process = None
        self._wall = 0
        self._monotonic = 0

    def env(self, host=ENGINEHOST):
        preload = [p for p in (_address_sanitizer_runtime(host, CLOCKSHIFT), CLOCKSHIFT) if p]
        return {"LD_PRELOAD": " ".join(preload), "CLOCKSHIFT_STATE": self.path}

    def step_wall(self, seconds):
        with self._stopped():
            self._wall += int(seconds * 1e9)
            self._write()

    def suspend(self, seconds):
        with self._stopped():
            # Timed from the moment every thread is stopped to just before the resume: no longer
            # than the real stop, so the monotonic clocks never go back.
            begun = time.monotonic()
            time.sleep(seconds)
            self._monotonic -= int((time.monotonic() - begun) * 1e9)
            self._write()

    def close(self):
        os.unlink(self.path)

    def _write(self):
        with open(self.path, "r+b") as f:
            f.write(struct.pack("=qq", self._wall, self._monotonic))

    @contextlib.contextmanager
    def _stopped(self):
        pid = self.process.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            if not wait_until(lambda: self._every_thread_stopped(pid), step=0.01):
                raise AssertionError("the host process did not stop")
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    @staticmethod
    def _every_thread_stopped(pid):
        states = []
        for path in glob.glob("/proc/%d/task/*/stat" % pid):
            try:
                with open(path) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except (OSError, IndexError):
                pass  # a thread that ended meanwhile
        return bool(states) and all(s in "tT" for s in states)


class RawPlayer:
    """A player that sends one request line and records every byte until the engine closes."""

    def __init__(self, port, path, request=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.sock.sendall(request if request is not None else b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.data = bytearray()
        self.closed = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        self.sock.settimeout(None)
        while True:
            try:
                piece = self.sock.recv(65536)
            except OSError:
                piece = b""
            with self._lock:
                if not piece:
                    self.closed = True
                    return
                self.data += piece

    def received(self):
        with self._lock:
            return bytes(self.data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(LIMIT)


class RecordingRelay:
    """Stands between a real player and the engine: passes the player's request on and the
    engine's bytes back, keeping a copy of what the player received."""

    def __init__(self, engine_port):
        self.engine_port = engine_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.data = bytearray()
        self.request = b""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            player, _ = self.listener.accept()
        except OSError:
            return
        engine = socket.create_connection(("127.0.0.1", self.engine_port), timeout=LIMIT)
        engine.settimeout(None)
        while b"\r\n\r\n" not in self.request:
            piece = player.recv(4096)
            if not piece:
                break
            self.request += piece
        engine.sendall(self.request)
        threading.Thread(target=self._drain, args=(player,), daemon=True).start()
        while True:
            try:
                piece = engine.recv(65536)
            except OSError:
                piece = b""
            if not piece:
                break
            with self._lock:
                self.data += piece
            try:
                player.sendall(piece)
            except OSError:
                break
        engine.close()
        player.close()

    @staticmethod
    def _drain(player):
        try:
            while player.recv(4096):
                pass
        except OSError:
            pass

    def received(self):
        with self._lock:
            return bytes(self.data)

    def close(self):
        self.listener.close()


class FfmpegPlayer:
    """ffmpeg decoding an engine's stream through a RecordingRelay, printing a line per decoded
    video frame, so that errors can be placed after the first key frame."""

    def __init__(self, engine_port, path, seconds):
        self.relay = RecordingRelay(engine_port)
        url = "http://127.0.0.1:%d%s" % (self.relay.port, path)
        argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "level+info", "-threads", "1",
                "-i", url, "-t", str(seconds), "-map", "0:v:0", "-map", "0:a:0?",
                "-vf", "showinfo", "-f", "null", "-"]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.log = ""

    def finish(self, limit=LIMIT):
        _, err = self.process.communicate(timeout=limit)
        self.log = err.decode(errors="replace")
        self.relay.close()
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        self.relay.close()

    def frames(self):
        return [l for l in self.log.splitlines() if "Parsed_showinfo" in l and " n:" in l]

    def errors_after_first_key_frame(self):
        lines = self.log.splitlines()
        first = next((i for i, l in enumerate(lines) if "Parsed_showinfo" in l and "iskey:1" in l), None)
        if first is None:
            return ["no key frame decoded"]
        return [l for l in lines[first:] if l.startswith("[error]") or l.startswith("[fatal]")]


def _u16(p, at):
    return struct.unpack_from(">H", p, at)[0]


def _section(p):
    """Where the section begins in a packet that starts one (after the pointer field)."""
    start = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    return start + 1 + p[start]


def video_pid(data):
    """The PID of the first video stream (H.264 or MPEG-1/2) of a transport stream's program."""
    pmt_pid = None
    for at in range(0, len(data) - PACKET + 1, PACKET):
        p = data[at:at + PACKET]
        if p[0] != 0x47 or not p[1] & 0x40:
            continue
        pid = _u16(p, 1) & 0x1FFF
        s = _section(p)
        if pid == 0 and pmt_pid is None:
            for e in range(s + 8, s + 3 + (_u16(p, s + 1) & 0x0FFF) - 4, 4):
                if _u16(p, e) != 0:
                    pmt_pid = _u16(p, e + 2) & 0x1FFF
                    break
        elif pmt_pid is not None and pid == pmt_pid:
            e = s + 12 + (_u16(p, s + 10) & 0x0FFF)
            end = s + 3 + (_u16(p, s + 1) & 0x0FFF) - 4
            while e < end:
                if p[e] in (0x1B, 0x02, 0x01):
                    return _u16(p, e + 1) & 0x1FFF
                e += 5 + (_u16(p, e + 3) & 0x0FFF)
    return None


def key_frame_offset(payload, pid):
    """Offset of the first transport packet of `pid` that starts a key frame (random access
    indicator set), or NO_OFFSET."""
    for at in range(0, len(payload) - PACKET + 1, PACKET):
        p = payload[at:at + PACKET]
        if (_u16(p, 1) & 0x1FFF) == pid and p[1] & 0x40 and p[3] & 0x20 and p[4] > 0 and p[5] & 0x40:
            return at
    return NO_OFFSET


def key_frame_offsets(source):
    """A start-offset function for a testbed root serving `source`."""
    pid = video_pid(source.data)
    return lambda chunk_id: key_frame_offset(source.chunk(chunk_id), pid)


def stream_check(data, root, offsets=lambda chunk_id: 0):
    """Checks that `data` (what a player got after the status line) is the metadata item and
    then the root's chunks in id order, the first from its start offset. Returns (first id,
    whole chunks) or raises AssertionError with the place where the bytes differ."""
    _, item = root.metadata()
    if not data.startswith(item):
        raise AssertionError("the stream does not begin with the metadata item")
    rest = data[len(item):]
    if not rest:
        return None, 0
    last = root.last_id()
    first = None
    for cid in range(last, last - 400, -1):
        chunk = root.chunk_bytes(cid)
        offset = offsets(cid)
        start = chunk[offset:] if offset < len(chunk) else chunk
        if rest.startswith(start[:len(rest)]) and len(rest) >= min(len(start), PACKET):
            first = cid
            rest = rest[len(start):]
            break
    if first is None:
        raise AssertionError("the first chunk after the metadata is none of the root's last chunks")
    whole = 1
    cid = first + 1
    while rest:
        chunk = root.chunk_bytes(cid)
        if not chunk.startswith(rest[:len(chunk)]):
            raise AssertionError("chunk %d differs from the root's (a chunk skipped or out of order)" % cid)
        rest = rest[len(chunk):]
        whole += 1
        cid += 1
    return first, whole


def streaming_player(case, engine, path, root, chunks=3):
    """A raw player of `case` that has received the metadata item and `chunks` chunks (an
    engine starts writing once its window has filled, half a minute after it joined)."""
    player = case.raw_player(engine.port, path)
    need = len(OK) + len(root.metadata()[1]) + chunks * root.source.chunk_size
    case.assertTrue(wait_until(lambda: len(player.received()) > need or player.closed, 2 * LIMIT),
                    engine.stderr()[-2000:])
    case.assertGreater(len(player.received()), need, engine.stderr()[-2000:])
    return player


class EngineCase(unittest.TestCase):
    """Cleans up what a test started, and fails a test whose engine reported a sanitizer error."""

    def setUp(self):
        if not ENGINEHOST:
            self.skipTest("ENGINEHOST is not set")
        self.cleanups = []
        self.engines = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # clean up the rest whatever one cleanup did
                pass
        for e in self.engines:
            report = e.sanitizer_report()
            if report:
                self.fail("sanitizer report from an engine:\n" + report[-4000:])

    def engine(self, *options, **kw):
        e = Engine(*options, **kw)
        self.engines.append(e)
        self.cleanups.append(e.kill)
        return e

    def started(self, thing):
        self.cleanups.append(thing.stop)
        return thing.start()

    def channel(self, source=None, **root_options):
        """A root on a loopback address of its own (by default with a small synthetic source)
        and a directory that names it as channel "chan": (root, directory, the stream path)."""
        root = self.started(Root(None, source=source or ChunkSource.synthetic(packets=256, packets_per_chunk=8),
                                 **root_options))
        directory = self.started(Directory({"chan": root}))
        return root, directory, "/127.0.0.1:%d,chan" % directory.port

    def clock_engine(self, *options):
        """An engine whose clocks the test moves (skips the test without CLOCKSHIFT):
        (the engine, its ShiftedClocks)."""
        if not CLOCKSHIFT:
            self.skipTest("CLOCKSHIFT is not set")
        clocks = ShiftedClocks()
        self.cleanups.append(clocks.close)
        engine = self.engine(*options, env=clocks.env())
        clocks.process = engine.process
        return engine, clocks

    def raw_player(self, port, path, **kw):
        p = RawPlayer(port, path, **kw)
        self.cleanups.append(p.close)
        return p

    def ffmpeg(self, port, path, seconds):
        p = FfmpegPlayer(port, path, seconds)
        self.cleanups.append(p.kill)
        return p

    def ffmpeg_channel(self):
        """A channel of a real MPEG transport stream whose chunks holding the start of a key frame
        tell the player to start there: (root, the stream path, the start offsets). Skips the
        test without ffmpeg."""
        if not ffmpeg_available():
            self.skipTest("ffmpeg is not installed")
        source = ChunkSource.ffmpeg()
        offsets = key_frame_offsets(source)
        root, _, path = self.channel(source, start_offset=offsets)
        return root, path, offsets

    def assertDecoded(self, player, root, offsets, seconds):
        """The ffmpeg `player` decoded `seconds` of stream without an error after the first key
        frame, and received the status line, the metadata item, then the root's chunks in id order."""
        self.assertEqual(player.finish(), 0, player.log[-3000:])
        self.assertEqual(player.errors_after_first_key_frame(), [])
        self.assertGreaterEqual(len(player.frames()), seconds * 25 * 3 // 4)
        data = player.relay.received()
        self.assertTrue(data.startswith(OK))
        _, whole = stream_check(data[len(OK):], root, offsets)
        self.assertGreaterEqual(whole, seconds * 2)

    def assertStoppedCleanly(self, engine):
        self.assertEqual(engine.stop(), 0, engine.stderr()[-3000:])
        self.assertEqual(engine.sanitizer_report(), "")
