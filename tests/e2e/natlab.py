"""Whole-system NAT traversal runs: a lab of two real NAT routers (the natlab script, built from
network namespaces and nftables), a test-bed root in the lab's public namespace and nathost
clients behind the routers.

    with Lab("ee", nat_a="eim", nat_b="eim") as lab:
        root = lab.start_root()
        a, b = lab.start_host("hostA", root), lab.start_host("hostB", root)
        a.say("connect " + b.node_id)
        a.expect(r"linked %s (\\d+)" % re.escape(b.node_id))

Every wait is for an output line or a state (polled) with a deadline that leaves a busy machine
ample room; nothing sleeps in the hope that something has happened.
"""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

E2E = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(E2E))
NATHOST = os.environ.get("NATHOST", "")

# Generous limits: the machine may be busy with other builds and tests.
START_LIMIT = 60.0     # a program's first line, a lab's build
LINK_LIMIT = 60.0      # a traversal that should succeed (it takes about a second when idle)


def natlab_script():
    """The natlab script: $NATLAB, else the repository's sibling ../shared/natlab/natlab, else
    /work/shared/natlab/natlab. None when none of them exists."""
    for path in (os.environ.get("NATLAB"), os.path.join(os.path.dirname(REPO), "shared", "natlab", "natlab"),
                 "/work/shared/natlab/natlab"):
        if path and os.path.isfile(path):
            return path
    return None


_support = None


def unsupported():
    """None when the lab can be built here, else why not (checked once per process)."""
    global _support
    if _support is None:
        script = natlab_script()
        if not NATHOST or not os.access(NATHOST, os.X_OK):
            _support = "natlab: no nathost program (set NATHOST)"
        elif script is None:
            _support = "natlab: no script (set NATLAB, or keep shared/ beside the repository)"
        else:
            check = subprocess.run(["bash", script, "check"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            _support = "" if check.returncode == 0 else "natlab: " + check.stdout.strip()
    return _support or None


class Program:
    """A program started in a lab namespace. Its standard output is collected line by line on a
    thread; its standard error is kept for failure messages."""

    def __init__(self, argv, name, env=None):
        self.name = name
        self.lines = []
        self.errors = []
        self._cond = threading.Condition()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1, env=env)
        self._readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stderr, self.errors), daemon=True)]
        for reader in self._readers:
            reader.start()

    @property
    def pid(self):
        return self.process.pid

    def _read(self, stream, into):
        for line in stream:
            with self._cond:
                into.append((time.monotonic(), line.rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def expect(self, pattern, limit=LINK_LIMIT, since=0):
        """The match of the first output line from index `since` on that matches `pattern`
        (re.fullmatch); AssertionError with the output so far after `limit` seconds."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + limit
        with self._cond:
            while True:
                for _, line in self.lines[since:]:
                    match = regex.fullmatch(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._readers[0].is_alive()):
                    raise AssertionError("%s: no line %r within %.0f s\n%s" % (self.name, pattern, limit,
                                                                               self.transcript()))
                self._cond.wait(left)

    def matches(self, pattern, since=0):
        """Every output line from index `since` on that matches `pattern`, as match objects."""
        regex = re.compile(pattern)
        with self._cond:
            return [m for m in (regex.fullmatch(line) for _, line in self.lines[since:]) if m]

    def mark(self):
        """The index of the next output line."""
        with self._cond:
            return len(self.lines)

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def alive(self):
        return self.process.poll() is None

    def transcript(self):
        with self._cond:
            out = "\n".join("  %s" % line for _, line in self.lines)
            err = "\n".join("  ! %s" % line for _, line in self.errors[-40:])
        return "%s output:\n%s\n%s" % (self.name, out, err)

    def stop(self, limit=30.0):
        """Ends the program with TERM, then KILL after `limit` seconds. Returns the exit status."""
        if self.process.poll() is None:
            try:
                self.process.terminate()
            except ProcessLookupError:
                pass
            try:
                self.process.wait(limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        return self.process.returncode


class Host(Program):
    """nathost in a lab node: linked to the root, its public identity known (`node_id`)."""

    def __init__(self, argv, name):
        super().__init__(argv, name)
        self.node_id = self.expect(r"id (\S+)", START_LIMIT).group(1)

    def quit(self, limit=30.0):
        """Asks the host to leave and returns its exit status (KILL after `limit` seconds)."""
        if self.process.poll() is None:
            self.say("quit")
            try:
                self.process.wait(limit)
            except subprocess.TimeoutExpired:
                pass
        return self.stop()

    def open_fds(self):
        """How many descriptors the process holds now."""
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def socket_fds(self):
        """The descriptors of the process that are sockets."""
        fds = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (self.pid, fd)).startswith("socket:"):
                    fds.add(int(fd))
            except OSError:
                pass   # closed since the listing
        return fds


class Root(Program):
    """The test-bed root in the lab's public namespace, bound to the public address."""

    def __init__(self, argv, name):
        # The environment passes through `ip netns exec` as it is.
        super().__init__(argv, name, env=dict(os.environ, PYTHONPATH=os.path.join(REPO, "tests")))
        fields = dict(item.split("=", 1) for item in self.expect(r"address=.*", START_LIMIT).group(0).split())
        self.address = fields["address"]
        self.nat_port = int(fields["nat"])
        self.id = "%s:%s,%s" % (self.address, fields["control"], fields["data"])
        # What a client holds open to the root: its two links and its two rendezvous sessions.
        self.endpoints = {"%s:%s" % (self.address, fields[name]) for name in ("control", "data", "nat")}


class Lab:
    """One natlab lab under a prefix of its own ("nl", a tag, the process id)."""

    def __init__(self, tag, nat_a="eim", nat_b="eim", filter="drop"):
        self.script = natlab_script()
        self.prefix = ("nl%s%d" % (tag, os.getpid()))[:12]
        self.kinds = (nat_a, nat_b, filter)
        self.info = {}
        self.programs = []

    def _natlab(self, *args):
        return ["bash", self.script, "--prefix", self.prefix] + list(args)

    def up(self):
        """Builds the lab (after removing what a crashed run may have left under the prefix)."""
        self.down()
        nat_a, nat_b, filter = self.kinds
        built = subprocess.run(self._natlab("--nat-a", nat_a, "--nat-b", nat_b, "--filter", filter, "up"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        if built.returncode != 0:
            raise AssertionError("natlab up failed:\n" + built.stdout)
        self.info = dict(item.split("=", 1) for item in built.stdout.split() if "=" in item)
        return self

    def down(self):
        """Ends every program in the lab and removes it (nothing there is not an error)."""
        for program in self.programs:
            program.stop(10)
        self.programs = []
        subprocess.run(self._natlab("down", "--kill"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()

    def command(self, node, *argv):
        return self._natlab("exec", node, *argv)

    def start_root(self):
        """A root on the public address, streaming numbered packets (no media needed)."""
        root = Root(self.command("public", sys.executable, "-m", "testbed.root", "--address", self.info["public"],
                                 "--source", "synthetic"), "root")
        self.programs.append(root)
        return root

    def start_host(self, node, root):
        host = Host(self.command(node, NATHOST, root.id, str(root.nat_port)), node)
        self.programs.append(host)
        return host

    def tcp_sockets(self, node, pid):
        """(state, local, peer) of every TCP socket that process `pid` holds in `node`."""
        return [entry[:3] for entry in self.sockets(node, pid) if entry[3] == "tcp"]

    def sockets(self, node, pid):
        """(state, local, peer, kind, fd) of every TCP and UDP socket that process `pid` holds in
        `node` and that is bound or connected (a socket between its creation and its first bind or
        connect, or one a reset has taken out of the tables, is not listed)."""
        listing = subprocess.run(self.command(node, "ss", "-tuanpH"), stdout=subprocess.PIPE, text=True,
                                 timeout=60).stdout
        entries = []
        for line in listing.splitlines():
            fields = line.split()
            for fd in re.findall(r"pid=%d,fd=(\d+)" % pid, line):
                entries.append((fields[1], fields[4], fields[5], fields[0], int(fd)))
        return entries

    def settle(self, host, root, limit=START_LIMIT):
        """Waits until `host` holds no TCP connection but its four to `root` (its links and
        sessions: the probe connections of its start have ended) and no socket descriptor that
        the socket tables do not list (one being opened, or reset and not yet closed), and returns
        its descriptor count and how many sockets it listens on."""
        deadline = time.monotonic() + limit
        while True:
            held = host.socket_fds()
            sockets = self.sockets(host.name, host.pid)
            tcp = [s for s in sockets if s[3] == "tcp"]
            connected = [s for s in tcp if s[0] != "LISTEN"]
            listed = {s[4] for s in sockets}
            if (len(connected) == 4 and all(s[0] == "ESTAB" and s[2] in root.endpoints for s in connected)
                    and held <= listed and host.socket_fds() == held):
                return host.open_fds(), len(tcp) - len(connected)
            if time.monotonic() > deadline:
                raise AssertionError("%s still holds %s (socket descriptors %s)" % (host.name, sockets, sorted(held)))
            time.sleep(0.2)

    def link_origins(self, router, public_port, remote):
        """The original source addresses of the connections between `remote` (an address) and
        `router`'s (natA or natB) public port `public_port`: the host behind the router for those
        opened from inside. None when the router's connection table cannot be read."""
        table = subprocess.run(self.command(router, "cat", "/proc/net/nf_conntrack"), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, timeout=60)
        if table.returncode != 0:
            return None
        origins = set()
        for line in table.stdout.splitlines():
            fields = [item.split("=", 1) for item in line.split() if "=" in item]
            original = dict(fields[:4])   # src, dst, sport, dport as the first packet had them
            reply = dict(fields[4:8])     # the same for the answer, after translation
            if " tcp " in line and reply.get("src") == remote and reply.get("dport") == str(public_port):
                origins.add(original["src"])
        return origins


class LabFixture:
    """Mixin for a unittest.TestCase: one lab per class, of the routers `kinds` (nat_a, nat_b,
    filter) under a prefix made from `tag`; the class skips with natlab's reason where no lab can
    be built. `start` runs once the lab is up; the lab comes down with everything in it after the
    class, or when `start` fails."""

    tag = kinds = None

    @classmethod
    def setUpClass(cls):
        reason = unsupported()
        if reason:
            raise unittest.SkipTest(reason)
        cls.lab = Lab(cls.tag, *cls.kinds).up()
        try:
            cls.start()
        except BaseException:
            cls.lab.down()
            raise

    @classmethod
    def start(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()


# Output lines of nathost that tell how a traversal went.
STREAM = r"stream (?P<link>control|data) (?P<side>request|answer) (?P<peer>\S+) (?P<via>\S+) (?P<candidate>\S+) " \
         r"(?P<remote>\S+)"
TRAVERSAL = r"traversal (?P<link>control|data) (?P<peer>\S+) (?P<direction>requested|reverse)"


class Link:
    """One traversal that linked two hosts: the asker's time from its command to the link and,
    per side, how each of the two streams came (a STREAM match per link kind)."""

    def __init__(self, ms, directions, asker_streams, target_streams):
        self.ms = ms
        self.directions = directions
        self.asker = {m["link"]: m for m in asker_streams}
        self.target = {m["link"]: m for m in target_streams}

    def describe(self):
        def side(streams):
            return ", ".join("%s %s %s" % (k, streams[k]["via"], streams[k]["candidate"]) for k in ("control", "data"))
        return "%s; asker: %s; target: %s; linked after %d ms" % (
            "/".join(self.directions), side(self.asker), side(self.target), self.ms)


def link(asker, target, limit=LINK_LIMIT):
    """`asker` asks for `target`; both report the link. Returns the Link."""
    asked, answered = asker.mark(), target.mark()
    asker.say("connect " + target.node_id)
    ms = int(asker.expect(r"linked %s (\d+)" % re.escape(target.node_id), limit, asked).group(1))
    target.expect(r"linked %s -1" % re.escape(asker.node_id), limit, answered)
    return Link(ms, [m["direction"] for m in asker.matches(TRAVERSAL, asked)], asker.matches(STREAM, asked),
                target.matches(STREAM, answered))


def exchange(a, b, limit=LINK_LIMIT):
    """A media frame from each host to the other arrives, with the sender's id."""
    for sender, receiver in ((a, b), (b, a)):
        text = "from-%s" % sender.name
        since = receiver.mark()
        sender.say("send %s %s" % (receiver.node_id, text))
        receiver.expect(r"packet 5000 %s %s" % (re.escape(sender.node_id), text), limit, since)
