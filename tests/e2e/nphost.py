"""What the plug-in tests share: nphost, the browser that loads libnpkestiv.so and takes one
command per line, a player on the relay's loopback URL, and a test case that cleans up."""

import os
import re
import select
import subprocess
import tempfile
import unittest

from e2e.hfax import read_all  # noqa: F401 (the plug-in tests read players the same way)

NPHOST = os.environ.get("NPHOST", "")
NPKESTIV = os.environ.get("NPKESTIV", "")
LIMIT = 60  # seconds: generous, since the machine may be busy; a passing test never waits this long
RELAY_URL = re.compile(r'^true string "http://127\.0\.0\.1:(\d+)/"$')


class Host:
    """One nphost process. `options` go to its command line (--minor, --piece, ...). With
    `load`, the entry points are called at once, as a browser does."""

    def __init__(self, *options, load=True):
        # Standard error goes to a file: diagnostics must never fill a pipe nobody reads.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([NPHOST, NPKESTIV] + [str(o) for o in options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors)
        self._out = b""
        if load:
            assert self.cmd("entrypoints").startswith("0 ")
            assert self.cmd("initialize").startswith("0 ")

    def cmd(self, line, limit=LIMIT):
        """Sends one command and returns its reply line."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        return self._line(limit)

    def _line(self, limit):
        fd = self.process.stdout.fileno()
        while b"\n" not in self._out:
            ready, _, _ = select.select([fd], [], [], limit)
            if not ready:
                raise AssertionError("nphost gave no reply within %d s" % limit)
            piece = os.read(fd, 65536)
            if not piece:
                raise AssertionError("nphost ended: %s" % self.stderr())
            self._out += piece
        line, self._out = self._out.split(b"\n", 1)
        return line.decode()

    def number(self, line):
        return int(self.cmd(line))

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def quit(self):
        """Ends the host: returns (exit code, its last line)."""
        self.process.stdin.write(b"quit\n")
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.process.wait(timeout=LIMIT)
        last = (self._out + rest).decode().strip().splitlines()
        return self.process.returncode, last[-1] if last else ""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for f in (self.process.stdin, self.process.stdout):
            if not f.closed:
                f.close()
        self.errors.close()


def relay_port(reply):
    match = RELAY_URL.match(reply)
    if not match:
        raise AssertionError("not a relay URL: %s" % reply)
    return int(match.group(1))


class HostCase(unittest.TestCase):
    def setUp(self):
        if not (NPHOST and NPKESTIV):
            self.skipTest("NPHOST and NPKESTIV are not set")
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def host(self, *options, **kw):
        h = Host(*options, **kw)
        self.cleanups.append(h.kill)
        return h

    def finish(self, h):
        """Quits `h` and checks it ended cleanly: exit code 0 (the sanitizers make it fail on a
        fault or a leak) and no browser memory left."""
        code, last = h.quit()
        self.assertEqual((code, last), (0, "bye memory=0"), h.stderr())

    def element(self, h, name="a", *attributes):
        """A new instance with its scriptable object."""
        self.assertEqual(h.cmd(" ".join(["new", name] + list(attributes))), "0")
        self.assertEqual(h.cmd("object " + name), "0 object")
        return name
