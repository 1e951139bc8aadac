#!/usr/bin/env python3
"""The demo's run (scripts/demo builds first and then starts this): a test-bed root and the
directory on loopback, N viewers with a player each, and a live table of what every engine does.
Each viewer is the browser plug-in itself: an nphost process with libnpkestiv.so loaded and one
element, whose scriptable object the demo calls as a page's script does (getChannelBaseUrl for
the player's URL, then status and the counters once a second)."""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT_DIR, "tests")
CHANNEL = "demo"
COLUMNS = [("state", 12), ("buf%", 5), ("chunks", 8), ("skipped", 8), ("bytes", 12)]
# The element's scriptable methods the table shows, read once a second.
READINGS = ["status", "pctBuffered", "bufsReceived", "bufsMissing", "bytesReceived"]
REPLY_LIMIT = 120  # seconds an nphost may take to answer (getChannelBaseUrl waits for the engine)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Starts on loopback a test-bed root with its source, the channel directory and "
                    "N viewers, each the browser plug-in loaded in its own host process with a "
                    "player, and shows a live table of the viewers. Ctrl-C stops everything it started.")
    p.add_argument("--viewers", type=int, default=4, metavar="N", help="viewers to start (default 4)")
    p.add_argument("--duration", type=int, metavar="SECONDS",
                   help="stop after this many seconds and print a summary line per viewer")
    p.add_argument("--k", type=int, default=2, help="viewers the root pushes each new chunk to (default 2)")
    p.add_argument("--bitrate", type=int, default=1000, metavar="KBITS",
                   help="bit rate of the test stream in kbit/s (default 1000)")
    p.add_argument("--player", choices=("ffplay", "vlc", "ffmpeg"),
                   help="ffplay or vlc in a window when a display is there, else ffmpeg decoding to null")
    p.add_argument("--build", default=os.path.join(ROOT_DIR, "build", "release"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.viewers < 1 or args.k < 1 or args.bitrate < 64 or (args.duration is not None and args.duration < 1):
        p.error("--viewers and --k must be at least 1, --bitrate at least 64, --duration at least 1")
    if args.player is None:
        display = os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
        args.player = "ffplay" if display and shutil.which("ffplay") else "ffmpeg"
    return args


def state_text(status):
    if status is None:
        return "starting"
    if status >= 1:
        return "streaming"
    if status in (-1, -2):
        return "no engine" if status == -1 else "not running"
    if status == 0:
        return "connecting"
    return {-3: "idle", -20: "no channel", -21: "bad lookup", -22: "no lookup"}.get(status, str(status))


class Process:
    """A child process whose stdout lines a thread reads; the first line that matches a pattern
    can be awaited."""

    def __init__(self, name, argv, log_dir, env=None, stdout=True):
        self.name = name
        self.log = open(os.path.join(log_dir, name + ".log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE if stdout else self.log,
                                     stderr=self.log, env=env, start_new_session=True)
        self.lines = []
        self._cv = threading.Condition()
        if stdout:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._cv:
                self.lines.append(line)
                self._cv.notify_all()
        with self._cv:
            self.lines.append(None)
            self._cv.notify_all()

    def wait_line(self, pattern, limit=120):
        deadline = time.monotonic() + limit
        with self._cv:
            while True:
                for line in self.lines:
                    if line is not None:
                        m = re.search(pattern, line)
                        if m:
                            return m
                if None in self.lines or time.monotonic() > deadline:
                    raise RuntimeError("%s did not start; see its log" % self.name)
                self._cv.wait(1)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


class Viewer:
    """One viewer: an nphost process (the browser) with the plug-in loaded and one element "v",
    driven through its scriptable object. Each command gets one reply line."""

    def __init__(self, n, nphost, library, log_dir):
        self.name = "viewer-%d" % n
        self.log = open(os.path.join(log_dir, self.name + ".log"), "wb")
        self.proc = subprocess.Popen([nphost, library], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, start_new_session=True)
        self.last_stat = None
        self._pending = b""

    def cmd(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + REPLY_LIMIT
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            piece = os.read(fd, 65536) if ready else b""
            if not piece:
                raise RuntimeError("%s stopped answering; see its log" % self.name)
            self._pending += piece
        reply, self._pending = self._pending.split(b"\n", 1)
        return reply.decode(errors="replace")

    def start(self):
        """Loads the plug-in, creates the element and starts its engine: the engine's port."""
        replies = [self.cmd(c) for c in ("entrypoints", "initialize", "new v id=0:0,0", "object v")]
        if not (replies[0].startswith("0 ") and replies[1].startswith("0 ") and replies[2:] == ["0", "0 object"]):
            raise RuntimeError("%s: the plug-in did not load: %s" % (self.name, replies))
        m = re.match(r'^true string "http://127\.0\.0\.1:(\d+)/"$', self.cmd("invoke v getChannelBaseUrl"))
        if not m:
            raise RuntimeError("%s: the plug-in started no engine; see its log" % self.name)
        return m.group(1)

    def poll(self):
        stat = {}
        for method in READINGS:
            reply = self.cmd("invoke v " + method)
            if not reply.startswith("true int "):
                raise RuntimeError("%s: %s answered %s" % (self.name, method, reply))
            stat[method] = int(reply.split()[-1])
        self.last_stat = stat

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """As a browser closing: destroys the element (its engine stops) and ends the host."""
        if self.alive():
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
                self.proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.log.close()


def player_argv(kind, url, n):
    if kind == "ffplay":
        return ["ffplay", "-loglevel", "error", "-window_title", "viewer %d" % n, url]
    if kind == "vlc":
        return ["vlc", "--no-one-instance", "--video-title", "viewer %d" % n, url]
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", url, "-f", "null", "-"]


def table(viewers, started, tty):
    rows = []
    header = "viewer " + " ".join(title.rjust(width) for title, width in COLUMNS)
    rows.append(header)
    for n, (viewer, player) in enumerate(viewers, 1):
        s = viewer.last_stat or {}
        state = state_text(s.get("status")) if viewer.alive() else "ended"
        cells = [state] + [s.get(m, 0) for m in READINGS[1:]]
        if player is not None and not player.alive() and viewer.alive():
            cells[0] = state + "*"
        rows.append(("%6d " % n) + " ".join(str(c).rjust(w) for c, (_, w) in zip(cells, COLUMNS)))
    rows.append("%d s; * = player ended; Ctrl-C stops everything" % int(time.monotonic() - started))
    if tty:
        sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(rows) + "\n")
    else:
        sys.stdout.write("\n".join(rows) + "\n\n")
    sys.stdout.flush()


def summary(viewers):
    for n, (viewer, _) in enumerate(viewers, 1):
        s = viewer.last_stat or {}
        print("viewer %d: %s, %d chunks received, %d skipped, %d %% buffered, %d bytes received"
              % (n, state_text(s.get("status")), s.get("bufsReceived", 0), s.get("bufsMissing", 0),
                 s.get("pctBuffered", 0), s.get("bytesReceived", 0)))


def main(argv):
    args = parse_args(argv)
    nphost = os.path.join(args.build, "nphost")
    library = os.path.join(args.build, "libnpkestiv.so")
    for needed in (nphost, library):
        if not os.access(needed, os.R_OK):
            sys.exit("scripts/demo: %s is missing; run scripts/demo (it builds first)" % needed)
    work = tempfile.mkdtemp(prefix="kestiv-demo-")
    env = dict(os.environ, PYTHONPATH=TESTS, KESTIV_BUILD_DIR=args.build)
    started = []
    stopping = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    viewers = []
    try:
        print("demo: starting the root (the first run makes the test stream with ffmpeg) ...", flush=True)
        root = Process("root", [sys.executable, "-m", "testbed.root", "--address", "auto", "--k", str(args.k),
                                "--bitrate", str(args.bitrate)], work, env)
        started.append(root)
        spec = root.wait_line(r"spec=(\S+)", limit=900).group(1)
        directory = Process("directory", [sys.executable, "-m", "testbed.directory", "--channel",
                                          "%s=%s" % (CHANNEL, spec)], work, env)
        started.append(directory)
        dir_port = directory.wait_line(r"port=(\d+)").group(1)
        path = "/127.0.0.1:%s,%s" % (dir_port, CHANNEL)
        print("demo: root %s, directory 127.0.0.1:%s; %d viewers with %s" % (spec, dir_port, args.viewers, args.player),
              flush=True)
        for n in range(1, args.viewers + 1):
            viewer = Viewer(n, nphost, library, work)
            started.append(viewer)
            url = "http://127.0.0.1:%s%s" % (viewer.start(), path)
            player = Process("player-%d" % n, player_argv(args.player, url, n), work, stdout=False)
            started.append(player)
            viewers.append((viewer, player))
        t0 = time.monotonic()
        tty = sys.stdout.isatty()
        while not stopping.is_set():
            for viewer, _ in viewers:
                if viewer.alive():
                    viewer.poll()
            table(viewers, t0, tty)
            if args.duration is not None and time.monotonic() - t0 >= args.duration:
                break
            if not root.alive() or not directory.alive():
                print("demo: the %s ended; see %s" % ("root" if not root.alive() else "directory", work))
                break
            stopping.wait(1)
        if args.duration is not None:
            summary(viewers)
    finally:
        for p in reversed(started):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
