"""The scriptable object of an element, as page script meets it through nphost: the property, the
methods with good, missing, extra and wrong-typed arguments, the exception texts, and an object
that outlives its element. The engine-backed methods and the relay's streaming have tests of
their own."""

import socket
import unittest

from e2e.nphost import HostCase, relay_port

MISMATCH = 'false exception "No such method or arguments mismatch"'
INVALID = 'false exception "Invalid arguments"'
METHODS = ["versionInfo", "getChannelBaseUrl", "unsubscribe", "httpFallbackRequest", "httpFallbackConnect",
           "status", "bufsReceived", "bufsMissing", "pctBuffered", "bytesReceived"]


class ScriptingTest(HostCase):
    def test_property_methods_and_exception_texts(self):
        h = self.host()
        self.element(h)
        long_url = '"http://127.0.0.1/' + "v" * (4096 - 17) + '"'
        cases = [
            ("invoke a versionInfo", 'true string "0.9.16"'),
            ("invoke a versionInfo 1", MISMATCH),
            ('invoke a versionInfo "x" "y"', MISMATCH),
            ("get a VersionInfo", 'true string "0.9.16"'),
            ('set a VersionInfo "1.0"', "false"),
            ("remove a VersionInfo", "false"),
            ("get a versionInfo", "false"),  # a method is not a property
            ("get a Other", "false"),
            ("invoke a VersionInfo", "false"),  # nor is the property a method
            ("invoke a noSuchMethod 1", "false"),
            ("invokedefault a", "true void"),
            ("invokedefault a 1 2", "true void"),
            ("hasproperty a VersionInfo", "true"),
            ("hasproperty a versionInfo", "false"),
            ("hasmethod a VersionInfo", "false"),
            ("invoke a httpFallbackRequest", MISMATCH),
            ('invoke a httpFallbackRequest "http://127.0.0.1:1/video/a" "x"', MISMATCH),
            ("invoke a httpFallbackRequest 5", INVALID),
            ("invoke a httpFallbackRequest null", INVALID),
            ('invoke a httpFallbackRequest "ftp://127.0.0.1/video/a"', INVALID),
            ('invoke a httpFallbackRequest "javascript:alert(1)"', INVALID),
            ('invoke a httpFallbackRequest ""', INVALID),
            ("invoke a httpFallbackRequest " + long_url[:-1] + 'v"', INVALID),  # 4097 bytes
            ("invoke a httpFallbackConnect", "false"),  # no relay yet
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertEqual(h.cmd(command), reply)
        for name in METHODS:
            self.assertEqual(h.cmd("hasmethod a " + name), "true", name)
        # The longest URL accepted, and one with a zero byte (strings are taken by length).
        for url in [long_url, '"HTTPS://127.0.0.1:1/vid\\x00eo"']:
            relay_port(h.cmd("invoke a httpFallbackRequest " + url))
        self.finish(h)

    def test_a_new_fallback_request_replaces_the_listener(self):
        h = self.host()
        self.element(h)
        first = relay_port(h.cmd('invoke a httpFallbackRequest "http://127.0.0.1:1/video/a"'))
        second = relay_port(h.cmd('invoke a httpFallbackRequest "http://127.0.0.1:1/video/b"'))
        self.assertNotEqual(first, second)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", first), timeout=10).close()
        player = socket.create_connection(("127.0.0.1", second), timeout=10)
        # A browser that refuses the fetch: false without an exception, after the player came.
        h.cmd("geturl refuse")
        self.assertEqual(h.cmd("invoke a httpFallbackConnect"), "false")
        player.close()
        self.finish(h)

    def test_an_object_that_outlives_its_element_answers_false(self):
        h = self.host()
        for keep in ["", " keep"]:  # invalidated by the browser, or not
            with self.subTest(keep=keep):
                self.element(h)
                self.assertEqual(h.cmd("destroy a" + keep), "0")
                # The element's successor takes its place; the old object must not reach it.
                self.element(h)
                for command in ["invoke ~a versionInfo", "get ~a VersionInfo", "invokedefault ~a",
                                'invoke ~a httpFallbackRequest "http://127.0.0.1:1/video/a"']:
                    self.assertEqual(h.cmd(command), "false", command)
                self.assertEqual(h.cmd("invoke a versionInfo"), 'true string "0.9.16"')
                self.assertEqual(h.cmd("release ~a"), "ok")
                self.assertEqual(h.cmd("destroy a"), "0")
                self.assertEqual(h.cmd("release ~a"), "ok")
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
