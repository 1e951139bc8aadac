"""What the kst_hfax tests share: the starter's side (a control port that takes the helper's
announcement), a player, and a test case that cleans up what it started."""

import os
import re
import socket
import subprocess
import unittest

from testbed.fallback import FallbackServer

KST_HFAX = os.environ.get("KST_HFAX", "")
ANNOUNCEMENT = re.compile(r"^http://127\.0\.0\.1:(\d+)/$")
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n"
LIMIT = 60  # seconds: generous, since the machine may be busy; a passing test never waits this long


def closed_port():
    """A loopback port on which nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Listener:
    """A loopback listener that never accepts: connects reach its queue, and a test can check
    afterwards, without waiting, whether any did."""

    def __init__(self, backlog=4):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]

    def connected(self):
        self.sock.setblocking(False)
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self):
        self.sock.close()


class Helper:
    """Plays the starter: listens on a control port, starts kst_hfax with it and `url` (or with
    `args` as the whole command line) and reads the announcement until the helper closes."""

    def __init__(self, url="http://127.0.0.1:1/video/x", timeouts=None, args=None, wrapper=()):
        self.control = Listener(backlog=1)
        env = dict(os.environ)
        if timeouts:
            env["KST_HFAX_TEST_TIMEOUTS"] = timeouts
        argv = list(wrapper) + [KST_HFAX] + (args if args is not None else [str(self.control.port), url])
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.stdout = self.stderr = None

    def announcement(self):
        self.control.sock.settimeout(LIMIT)
        conn, _ = self.control.sock.accept()
        conn.settimeout(LIMIT)
        text = b""
        while True:
            piece = conn.recv(4096)
            if not piece:
                break
            text += piece
        conn.close()
        return text.decode()

    def player(self):
        """Takes the announcement and connects a player to it."""
        match = ANNOUNCEMENT.match(self.announcement())
        if not match:
            raise AssertionError("bad announcement")
        conn = socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=LIMIT)
        return conn

    def finish(self):
        """Waits for the helper to end; returns its exit code (stdout and stderr are kept)."""
        self.stdout, self.stderr = self.process.communicate(timeout=LIMIT)
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        self.control.close()


def read_all(conn):
    data = b""
    while True:
        try:
            piece = conn.recv(65536)
        except ConnectionResetError:
            break
        if not piece:
            break
        data += piece
    conn.close()
    return data


class HelperCase(unittest.TestCase):
    def setUp(self):
        if not KST_HFAX:
            self.skipTest("KST_HFAX is not set")
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, **options):
        srv = FallbackServer(**options).start()
        self.cleanups.append(srv.stop)
        return srv

    def helper(self, url=None, **options):
        h = Helper(url, **options) if url is not None else Helper(**options)
        self.cleanups.append(h.kill)
        return h

    def relay(self, srv, path="live", request=REQUEST, **options):
        """One whole run against `srv`: returns (what the player received, exit code, stderr)."""
        h = self.helper("http://127.0.0.1:%d/video/%s" % (srv.port, path), **options)
        player = h.player()
        player.sendall(request)
        received = read_all(player)
        return received, h.finish(), h.stderr
