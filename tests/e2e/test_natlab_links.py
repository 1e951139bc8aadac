"""NAT traversal through real NAT routers: two nathost clients behind the lab's two routers link
to each other through the root's rendezvous service and exchange frames both ways; a client on the
public side is reached through the connection that the client behind the NAT opens.

Needs root (network namespaces, nftables): without it every test skips with natlab's reason."""

import re
import sys
import unittest

from e2e.natlab import LINK_LIMIT, LabFixture, exchange, link

THREE_PORTS = {"p", "p+1", "p+2"}   # the candidate connects to the peer's public port and the next two


class LabCase(LabFixture, unittest.TestCase):
    """A root in the lab's public namespace and a client behind each router."""

    @classmethod
    def start(cls):
        cls.root = cls.lab.start_root()
        cls.a = cls.lab.start_host("hostA", cls.root)
        cls.b = cls.lab.start_host("hostB", cls.root)
        # A router that counts ports must see no other connection during a traversal.
        for host in (cls.a, cls.b):
            cls.lab.settle(host, cls.root)

    def report(self, what, result):
        print("\n%s %s: %s" % (self.__class__.__name__, what, result.describe()), file=sys.stderr)

    def link_hosts(self, candidates):
        """Host A asks for host B: both link, frames go both ways, and both streams of both sides
        come from candidate connects to one of `candidates`, in the forward direction."""
        result = link(self.a, self.b)
        self.report("A asks B", result)
        exchange(self.a, self.b)
        self.assertEqual(result.directions, ["requested", "requested"])
        for streams in (result.asker, result.target):
            for kind in ("control", "data"):
                self.assertIn(streams[kind]["candidate"], candidates, result.describe())
        return result


class EimPair(LabCase):
    tag, kinds = "ee", ("eim", "eim")

    @classmethod
    def start(cls):
        super().start()
        cls.public = cls.lab.start_host("public", cls.root)

    def test_hosts_link_through_the_peer_public_ports_and_again_after_a_drop(self):
        # Each router keeps the local port: the first SYN of each side opens its own router's
        # mapping, the other side's SYN meets it, and the port the root saw is the one that links.
        first = self.link_hosts({"p"})
        # Dropped and asked for again, the link comes back between the very same ports (each
        # side keeps its shared port), past the closed connections' state in hosts and routers.
        since = self.b.mark()
        self.a.say("drop " + self.b.node_id)
        self.b.expect(r"closed %s" % re.escape(self.a.node_id), LINK_LIMIT, since)
        again = self.link_hosts({"p"})
        for kind in ("control", "data"):
            self.assertEqual(again.asker[kind]["remote"], first.asker[kind]["remote"])
            self.assertEqual(again.target[kind]["remote"], first.target[kind]["remote"])

    def test_public_client_is_reached_by_the_reverse_connection(self):
        # The public client's own connects cannot enter a NAT that drops unsolicited connections:
        # every connection the link uses was opened from behind the router, whichever side asked.
        for asker, target, behind, router in ((self.public, self.a, self.a, "natA"),
                                              (self.b, self.public, self.b, "natB")):
            with self.subTest(asker=asker.name, target=target.name):
                result = link(asker, target)
                self.report("%s asks %s" % (asker.name, target.name), result)
                exchange(asker, target)
                streams = result.asker if asker is self.public else result.target
                for kind in ("control", "data"):
                    remote = streams[kind]["remote"]
                    address, port = remote.split(":")
                    origins = self.lab.link_origins(router, int(port), self.lab.info["public"])
                    if origins is None:
                        self.skipTest("the router's connection table cannot be read")
                    self.assertEqual(origins, {self.lab.info["host_a" if behind is self.a else "host_b"]},
                                     "%s link %s" % (kind, remote))


class EimSequentialPair(LabCase):
    tag, kinds = "es", ("eim", "sequential")

    def test_hosts_link_through_a_predicted_port(self):
        # B's router gives every new connection the next port: A's connects to B's p, p+2 and
        # p+1 are how A meets the port B's own connect leaves from.
        self.link_hosts(THREE_PORTS)


class SequentialPair(LabCase):
    tag, kinds = "ss", ("sequential", "sequential")

    def test_hosts_link_through_predicted_ports(self):
        self.link_hosts(THREE_PORTS)


if __name__ == "__main__":
    unittest.main()
