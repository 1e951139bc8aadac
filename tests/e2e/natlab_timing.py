"""Time from "connect to peer" to "linked" through real NAT routers, per pairing (not run by CI).

    sudo python3 tests/e2e/natlab_timing.py [--runs 5] [--nathost build/release/nathost]

For each pairing a lab is built once; every run starts a fresh pair of clients (so each run is a
client's first traversal), lets them settle, and reads the asker's own figure from its "linked"
line (milliseconds since its connect command). Prints one line per pairing with the median, the
runs and the path that won.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from e2e import natlab  # noqa: E402

# name, router A, router B, the asker's node, the target's node
PAIRINGS = [
    ("eim <-> eim", "eim", "eim", "hostA", "hostB"),
    ("eim <-> sequential", "eim", "sequential", "hostA", "hostB"),
    ("sequential <-> sequential", "sequential", "sequential", "hostA", "hostB"),
    ("public asks eim", "eim", "eim", "public", "hostA"),
    ("eim asks public", "eim", "eim", "hostA", "public"),
    ("symmetric asks public", "symmetric", "eim", "hostA", "public"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--nathost", default=natlab.NATHOST or os.path.join(natlab.REPO, "build", "dev", "nathost"))
    args = parser.parse_args()
    natlab.NATHOST = os.path.abspath(args.nathost)
    reason = natlab.unsupported()
    if reason:
        sys.exit(reason)
    print("pairing: median ms (runs) | path of the last run")
    for name, nat_a, nat_b, asker_node, target_node in PAIRINGS:
        with natlab.Lab("tm", nat_a, nat_b) as lab:
            root = lab.start_root()
            times, path = [], ""
            for _ in range(args.runs):
                asker, target = lab.start_host(asker_node, root), lab.start_host(target_node, root)
                for host in (asker, target):
                    lab.settle(host, root)
                result = natlab.link(asker, target)
                times.append(result.ms)
                path = result.describe()
                for host in (asker, target):
                    host.quit()
                    lab.programs.remove(host)
            print("%s: %d ms (%s) | %s" % (name, statistics.median(times), ", ".join(map(str, times)), path),
                  flush=True)


if __name__ == "__main__":
    main()
