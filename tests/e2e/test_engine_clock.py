"""The engine keeps its player fed through a change of the machine's clocks: the wall clock set
back an hour, set forward an hour, and a suspend of a minute (the engine's process stopped; on
resume its wall and boot clocks have run on, its monotonic clocks have not). The clocks are moved
from outside the engine's process by a preload library. The three runs go side by side, each with
its own root, directory, engine and player, so the whole costs about one run's time."""

import os
import subprocess
import sys
import threading
import time
import unittest

from e2e.engine import (CLOCKSHIFT, LIMIT, OK, STAT, EngineCase, ShiftedClocks, stream_check,
                        streaming_player, wait_until)
from testbed.source import CHUNKS_PER_SECOND

# After each event (for a suspend: after the resume) the player must get at least SHARE of the
# channel's byte rate from FROM to TO seconds later: time for the engine to find its way back,
# then long enough to tell a stream from a trickle.
FROM, TO = 45, 90
SHARE = 0.7
SUSPEND = 60  # seconds

# name: (the event, whether the player gets every chunk in order across it: a wall step moves no
# timer, while a suspend leaves the chunks of its minute behind).
EVENTS = {
    "wall clock set back 1 h": (lambda clocks: clocks.step_wall(-3600), True),
    "wall clock set forward 1 h": (lambda clocks: clocks.step_wall(3600), True),
    "suspended %d s" % SUSPEND: (lambda clocks: clocks.suspend(SUSPEND), False),
}


class Run:
    """One event on one engine, played in a thread of its own: what the player received from
    FROM to TO seconds after the event, and the engine's status lines around it."""

    def __init__(self, case, name, event):
        self.case = case
        self.name = name
        self.event = event
        self.root = None
        self.engine = None
        self.data = b""
        self.error = None
        self.rate = 0
        self.got = 0
        self.closed = False
        self.stats = []  # (seconds after the event, the status line)
        self.thread = threading.Thread(target=self._guarded, name=name, daemon=True)
        self.thread.start()

    @property
    def wanted(self):
        return int(SHARE * self.rate * (TO - FROM))

    def _guarded(self):
        try:
            self._play()
        except BaseException as error:  # handed to the test's thread
            self.error = error

    def _play(self):
        root, _, path = self.case.channel()
        self.root = root
        self.rate = root.source.chunk_size * CHUNKS_PER_SECOND
        self.engine, clocks = self.case.clock_engine()
        player = streaming_player(self.case, self.engine, path, root)
        # The player receives steadily before the event: two more seconds of stream.
        steady = len(player.received()) + 2 * self.rate
        if not wait_until(lambda: len(player.received()) >= steady or player.closed, LIMIT):
            raise AssertionError("the player did not receive steadily before the event")
        self._note(None)
        self.event(clocks)
        at = time.monotonic()
        self._note(at, after=5)
        first = self._received_at(player, at + FROM)
        self._note(at)
        last = self._received_at(player, at + TO)
        self._note(at)
        self.got = last - first
        self.closed = player.closed
        self.data = player.received()

    @staticmethod
    def _received_at(player, when):
        time.sleep(max(0.0, when - time.monotonic()))  # the sample is due then, not a hope
        return len(player.received())

    def _note(self, at, after=0):
        if after:
            time.sleep(after)
        lines = list(self.engine.lines)
        line = next((l for l in reversed(lines) if l and l.startswith("stat ")), "no status line")
        self.stats.append((None if at is None else round(time.monotonic() - at), line))

    def counter(self, index, name):
        """Counter `name` of the status line noted `index`-th (1: +5 s, 2: +FROM, 3: +TO)."""
        return int(dict(STAT.findall(self.stats[index][1])).get(name, -1))

    def report(self):
        text = ["%s: %d bytes from %d to %d s after the event, at least %d wanted (%d %% of %d B/s)%s"
                % (self.name, self.got, FROM, TO, self.wanted, SHARE * 100, self.rate,
                   "; the engine closed the player" if self.closed else "")]
        for after, line in self.stats:
            text.append("  %s: %s" % ("before" if after is None else "+%d s" % after, line))
        return "\n".join(text)


# Prints the wall, monotonic and boot clocks for every line it reads.
CLOCK_PRINTER = """
import sys, time
for _ in sys.stdin:
    print(*(time.clock_gettime(c) for c in (time.CLOCK_REALTIME, time.CLOCK_MONOTONIC, time.CLOCK_BOOTTIME)), flush=True)
"""


class ClockEvents(EngineCase):
    def test_the_events_move_the_clocks_a_host_reads(self):
        # Without this the engine test would pass vacuously whenever the preload stopped taking
        # effect. The wall step carries a fraction of a second backwards. Bounds come from the
        # test's own clock, measured around each step, so a busy machine cannot fail them.
        if not CLOCKSHIFT:
            self.skipTest("CLOCKSHIFT is not set")
        clocks = ShiftedClocks()
        self.cleanups.append(clocks.close)
        env = dict(os.environ, **clocks.env(sys.executable), ASAN_OPTIONS="detect_leaks=0")
        host = subprocess.Popen([sys.executable, "-c", CLOCK_PRINTER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=env, text=True)
        self.cleanups.append(lambda: (host.kill(), host.communicate()))
        clocks.process = host

        def read():
            host.stdin.write("\n")
            host.stdin.flush()
            return [float(v) for v in host.stdout.readline().split()]

        begun = time.monotonic()
        wall, monotonic, _ = read()
        clocks.step_wall(-3600.5)
        asked = time.monotonic()  # the stepped reading is taken after this
        stepped = read()
        span = time.monotonic() - begun  # the most any clock may have run on meanwhile
        self.assertGreaterEqual(stepped[0] - wall, -3600.5)
        self.assertLessEqual(stepped[0] - wall, -3600.5 + span)
        self.assertGreaterEqual(stepped[1] - monotonic, 0)
        self.assertLessEqual(stepped[1] - monotonic, span)
        clocks.suspend(2)
        resumed = read()
        span = time.monotonic() - asked
        self.assertGreaterEqual(resumed[0] - stepped[0], 2)  # the wall and boot clocks ran on
        self.assertGreaterEqual(resumed[2] - stepped[2], 2)
        # The monotonic clock did not count the stop (at least 2 s), and never went back.
        self.assertGreaterEqual(resumed[1], stepped[1])
        self.assertLessEqual(resumed[1] - stepped[1], span - 2)

    def test_the_player_keeps_receiving_after_each_clock_event(self):
        if not CLOCKSHIFT:
            self.skipTest("CLOCKSHIFT is not set")
        runs = [Run(self, name, event) for name, (event, _) in EVENTS.items()]
        for run in runs:
            run.thread.join(SUSPEND + TO + 5 * LIMIT)  # every wait inside a run is bounded
        for run in runs:
            with self.subTest(run.name):
                self.assertFalse(run.thread.is_alive(), "the run never ended")
                print(run.report(), file=sys.stderr, flush=True)
                if run.error is not None:
                    raise run.error
                self.assertTrue(run.engine.alive(), run.report() + "\n" + run.engine.stderr()[-2000:])
                self.assertGreaterEqual(run.got, run.wanted, run.report())
                # The engine's traffic tally goes on counting the root's chunks too.
                self.assertGreater(run.counter(3, "root"), run.counter(2, "root"), run.report())
                if EVENTS[run.name][1]:
                    self.assertTrue(run.data.startswith(OK))
                    stream_check(run.data[len(OK):], run.root)
                self.assertStoppedCleanly(run.engine)


if __name__ == "__main__":
    unittest.main()
