"""NAT traversal that cannot succeed: a router that maps every connection to a random port, or
routers that answer unsolicited connections with a reset. The request ends by its time limit, both
clients stay linked to the root and hold nothing of the attempt, later traversals of the same
clients succeed, and once the lab is rebuilt with endpoint-independent routers the pair links.

Needs root (network namespaces, nftables): without it every test skips with natlab's reason."""

import re
import unittest

from e2e.natlab import LINK_LIMIT, LabFixture, exchange, link

TRAVERSAL_LIMIT_MS = 15000   # a traversal's time limit, and the NAT client's wait for a side


class FailingLab(LabFixture):
    """A lab whose routers defeat traversal between hostA and hostB."""

    def test_attempt_fails_in_time_and_leaves_the_clients_whole(self):
        self.root = self.lab.start_root()
        a, b = self.lab.start_host("hostA", self.root), self.lab.start_host("hostB", self.root)
        public = self.lab.start_host("public", self.root)
        before = {host.name: self.lab.settle(host, self.root) for host in (a, b)}

        asked, answered = a.mark(), b.mark()
        a.say("connect " + b.node_id)
        end = a.expect(r"request-(timeout|failed) %s (\d+)" % re.escape(b.node_id),
                       TRAVERSAL_LIMIT_MS / 1000 + LINK_LIMIT, asked)
        # The request ends by the NAT client's wait or the engine's limit, both 15 s from its start.
        self.assertGreaterEqual(int(end.group(2)), TRAVERSAL_LIMIT_MS - 100)
        b_control = b.node_id.split(",")[0]
        self.assertTrue(a.matches(r"traversal control %s requested" % re.escape(b_control), asked))
        # B's side of the traversal ends too, by its own limit or the service's word.
        a_session = a.node_id.split(",")[0]
        b.expect(r"((failed|refused) control answer %s|answer-timeout)" % re.escape(a_session),
                 TRAVERSAL_LIMIT_MS / 1000 + LINK_LIMIT, answered)
        for host in (a, b):
            self.assertFalse(host.matches(r"linked .*|root 2"), host.transcript())
            # Nothing of the attempt is left: no connect, report or candidate connection; the
            # only descriptor added is the listener of the side's shared port, which stays.
            fds, listeners = self.lab.settle(host, self.root)
            fds_before, listeners_before = before[host.name]
            self.assertEqual(fds - fds_before, listeners - listeners_before, host.name)

        # Both clients go on: A's next request (now asking the peer to traverse) and B's answer side
        # both work, with the public client.
        for asker, target in ((a, public), (public, b)):
            link(asker, target)
            exchange(asker, target)
        self.assertTrue(a.matches(r"traversal control \S+ reverse", asked))
        for host in (a, b, public):
            self.assertEqual(host.quit(), 0, host.transcript())   # the leak check at exit passes

        # The same pair links once both routers keep their ports.
        self.lab.down()
        self.lab.kinds = ("eim", "eim", "drop")
        self.lab.up()
        self.root = self.lab.start_root()
        a, b = self.lab.start_host("hostA", self.root), self.lab.start_host("hostB", self.root)
        link(a, b)
        exchange(a, b)


class SymmetricSide(FailingLab, unittest.TestCase):
    # A's router gives every connection a new random port: no candidate of A can be predicted.
    tag, kinds = "sy", ("symmetric", "eim", "drop")


class ResettingRouters(FailingLab, unittest.TestCase):
    # Each side's first connect reaches the far router before the other side has sent and is reset,
    # and the reset closes the near router's mapping too: every later connect is refused.
    tag, kinds = "nf", ("eim", "eim", "none")


if __name__ == "__main__":
    unittest.main()
