"""Drives tests/hosts/axhost, the page's container for libKestiv.so: one command line in, one
reply line out, with a registry file of the test's own."""

import json
import os
import re
import subprocess
import tempfile
import unittest

AXHOST = os.environ.get("AXHOST", "")
LIBRARY = os.environ.get("KESTIV_AX", "")
KST_HFAX = os.environ.get("KST_HFAX", "")
PROGID = "Kestiv TV Core 0.9.16"
INSTALL_KEY = "HKEY_LOCAL_MACHINE\\Software\\Kestiv\\Player"
LIMIT = 120  # seconds for one reply: generous, since the machine may be busy


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class AxHost:
    """One axhost process. `env` adds to the environment; stderr is kept in a file so that a
    test can read what the host and the control wrote there."""

    def __init__(self, registry, env=None):
        self.stderr = tempfile.TemporaryFile()
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen([AXHOST, "--registry", registry, LIBRARY], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=environment)

    def __call__(self, line):
        """Sends one command and returns its reply line."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply:
            raise AssertionError("axhost ended: " + self.errors())
        return reply.decode().rstrip("\n")

    def json(self, line):
        reply = self(line)
        if not reply.startswith("ok "):
            raise AssertionError(line + ": " + reply)
        return json.loads(reply[3:])

    def bstr(self, line):
        """The BSTR a call returns: text, or None for a null BSTR."""
        reply = self(line)
        if reply == "ok null":
            return None
        match = re.match(r"^ok bstr (.*)$", reply)
        if not match:
            raise AssertionError(line + ": " + reply)
        return json.loads(match.group(1))

    def long(self, line):
        reply = self(line)
        match = re.match(r"^ok long (-?\d+)$", reply)
        if not match:
            raise AssertionError(line + ": " + reply)
        return int(match.group(1))

    def create(self):
        reply = self("create " + quoted(PROGID))
        if not reply.startswith("ok "):
            raise AssertionError(reply)
        return int(reply[3:])

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def fds(self):
        return sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % self.process.pid))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.process.pid))

    def children(self):
        """(pid, state) of the host's child processes."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid:
                found.append((int(entry), fields[0]))
        return found

    def quit(self):
        """Ends the host; returns its exit code."""
        if self.process.poll() is None:
            try:
                self("quit")
            except (AssertionError, BrokenPipeError):
                pass
        self.process.stdin.close()
        code = self.process.wait(timeout=LIMIT)
        self.process.stdout.close()
        return code


class AxHostCase(unittest.TestCase):
    """Each test gets a folder of its own with the registry file; hosts end with the test and
    must exit cleanly (the sanitizers' verdict is the exit code)."""

    def setUp(self):
        if not (AXHOST and LIBRARY):
            self.skipTest("AXHOST and KESTIV_AX are not set")
        self.folder = tempfile.TemporaryDirectory()
        self.registry = os.path.join(self.folder.name, "registry")
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            code = host.quit()
            self.assertEqual(code, 0, host.errors())
            host.stderr.close()
        self.folder.cleanup()

    def host(self, env=None):
        h = AxHost(self.registry, env)
        self.hosts.append(h)
        return h
