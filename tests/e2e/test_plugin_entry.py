"""libnpkestiv.so as a browser loads it: its exports, the entry points and the version rules, the
instance table and the plug-in entries other than scripting and streams."""

import subprocess
import unittest

from e2e.nphost import NPKESTIV, HostCase

FULL_TABLE = ("version=16 size=120 newp=set destroy=set setwindow=set newstream=set destroystream=set asfile=set "
              "writeready=set write=set print=set event=null")


class EntryPointTest(HostCase):
    def test_exports_exactly_the_three_entry_points(self):
        out = subprocess.run(["nm", "-D", "--defined-only", NPKESTIV], check=True, capture_output=True,
                             text=True).stdout
        self.assertEqual(sorted(line.split()[-1] for line in out.splitlines()),
                         ["NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"])

    def test_tables_and_version_rules(self):
        h = self.host(load=False)
        self.assertEqual(h.cmd("entrypoints null"), "3")
        self.assertEqual(h.cmd("initialize null"), "3")
        # Size, urlnotify, javaClass and setvalue are the browser's ("host") until a browser of
        # minor version 9 or more is kept.
        self.assertEqual(h.cmd("entrypoints"), "0 " + FULL_TABLE + " urlnotify=host javaClass=host getvalue=set "
                         "setvalue=host")
        self.assertEqual(h.cmd("initialize"), "0 " + FULL_TABLE + " urlnotify=set javaClass=null getvalue=set "
                         "setvalue=host")
        self.assertEqual(h.cmd("shutdown"), "0")
        self.finish(h)

        cases = [
            # options, NP_Initialize's result, urlnotify and javaClass afterwards, scriptable object
            (["--major", 1, "--minor", 27], "8", "host", "host", None),
            (["--minor", 7], "0", "host", "host", "0 null"),
            (["--minor", 8], "0", "host", "host", "0 null"),
            (["--minor", 9], "0", "set", "null", "0 null"),
            (["--minor", 13], "0", "set", "null", "0 null"),
            (["--minor", 14], "0", "set", "null", "0 object"),
        ]
        for options, result, urlnotify, java, scriptable in cases:
            with self.subTest(options=options):
                h = self.host(*options, load=False)
                h.cmd("entrypoints")
                reply = h.cmd("initialize").split()
                self.assertEqual(reply[0], result)
                self.assertIn("urlnotify=" + urlnotify, reply)
                self.assertIn("javaClass=" + java, reply)
                if scriptable:
                    self.assertEqual(h.cmd("new a"), "0")
                    self.assertEqual(h.cmd("object a"), scriptable)
                    self.assertEqual(h.cmd("destroy a"), "0")
                self.finish(h)

    def test_new_and_destroy(self):
        h = self.host()
        self.assertEqual(h.cmd("new null"), "2")
        self.assertEqual(h.cmd("destroy null"), "2")
        self.assertEqual(h.cmd("new a"), "0")
        self.assertEqual(h.cmd("values a"), "4=0")  # not transparent
        self.assertEqual(h.cmd("new b width=0 buffer=8 autostart"), "0")
        self.assertEqual(h.cmd("destroy a"), "0")
        self.assertEqual(h.cmd("destroy b"), "0")
        self.assertEqual(h.number("memory"), 0)
        self.finish(h)

    def test_a_full_table_refuses_the_next_element(self):
        h = self.host()
        for i in range(1000):
            self.assertEqual(h.cmd("new e%d" % i), "0")
        held = h.number("memory")
        self.assertEqual(h.cmd("new over"), "5")
        self.assertEqual(h.number("memory"), held)  # nothing of the refused element is left
        self.assertEqual(h.cmd("destroy e500"), "0")
        self.assertEqual(h.cmd("new again"), "0")  # its slot is free again
        self.finish(h)

    def test_other_entries(self):
        h = self.host()
        self.assertEqual(h.cmd("new a"), "0")
        cases = [
            ("print a 2", "pluginPrinted=0"),  # full-page printing: the plug-in did not print
            ("print a 1", "pluginPrinted=1"),  # embedded: left as the browser set it
            ("print null 2", "pluginPrinted=1"),
            ("setwindow a", "0"),
            ("newstream null", "2 stype=1"),
            ("newstream a", "0 stype=1"),
            ("getvalue null 1", '0 "Kestiv TV Core"'),
            ("getvalue a 1", '0 "Kestiv TV Core"'),
            ("getvalue null 15", "2"),
            ("getvalue a 15", "0 object"),
            ("getvalue a 3", "1"),
            ("getvalue null 3", "2"),
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertEqual(h.cmd(command), reply)
        self.assertRegex(h.cmd("getvalue null 2"), r'^0 "Version 0\.9\.16, Kestiv TV Core')
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
