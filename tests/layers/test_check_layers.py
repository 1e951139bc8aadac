"""scripts/check-layers on small trees: what it must find, and what it must leave alone."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest
from unittest import mock

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


checker = load_checker()


class CheckLayersTest(unittest.TestCase):
    def findings(self, files):
        with tempfile.TemporaryDirectory() as src:
            for relative, text in files.items():
                path = os.path.join(src, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            return checker.check(src)

    def assertFinds(self, files, *fragments):
        found = self.findings(files)
        self.assertEqual(len(found), len(fragments), found)
        for fragment, line in zip(fragments, found):
            self.assertIn(fragment, line)

    def test_includes_follow_the_layer_order(self):
        self.assertFinds(
            {
                "platform/P.h": '#include "core/Types.h"\n',
                "core/Types.h": '#include "platform/P.h"\n',
                "net/N.h": '#include "overlay/O.h"\n#include "core/Types.h"\n',
                "overlay/O.h": "",
                "broadcast/B.cpp": '#include "core/Types.h"\n#include <net/N.h>\n',
                "relay/R.cpp": '#include "relay/R.h"\n#include "platform/P.h"\n',
                "relay/R.h": "",
                "plugin/G.cpp": '#include "engine/E.h"\n#include "activex/A.h"\n',
                "engine/E.h": '#include "broadcast/B.h"\n',
                "activex/A.h": "",
                "broadcast/B.h": "",
            },
            "broadcast/B.cpp:2: broadcast may not include net/N.h",
            "engine/E.h:1: engine may not include broadcast/B.h",
            "net/N.h:1: net may not include overlay/O.h",
            "platform/P.h:1: platform may not include core/Types.h",
            "plugin/G.cpp:2: plugin may not include activex/A.h",
            "relay/R.cpp:2: relay may not include platform/P.h",
        )

    def test_platform_parts_serve_their_own_layer(self):
        self.assertFinds(
            {
                "platform/com/C.h": '#include "platform/registry/R.h"\n',
                "platform/registry/R.h": '#include "platform/P.h"\n',
                "platform/P.h": "",
                "platform/npapi/N.h": "",
                "activex/A.cpp": '#include "platform/com/C.h"\n#include "platform/npapi/N.h"\n',
                "plugin/G.cpp": '#include "platform/npapi/N.h"\n#include "platform/P.h"\n',
                "engine/E.cpp": '#include "platform/registry/R.h"\n',
            },
            "activex/A.cpp:2: activex may not include platform/npapi/N.h",
            "engine/E.cpp:1: engine may not include platform/registry/R.h",
        )

    def test_system_calls_outside_the_platform_layer(self):
        code = (
            "int a(int fd) { return ::close(fd); }\n"
            "void b(int fd, sockaddr_in& x) { socklen_t n = sizeof x; getsockname(fd, (sockaddr*)&x, &n); }\n"
            "long c() { return std::time(nullptr); }\n"
            "void d() { std::this_thread::sleep_for(std::chrono::seconds(1)); }\n"
            "int e(int fd) { if (!fcntl(fd, 3)) return send(fd, 0, 0, 0); return 0; }\n"
            "auto f = &::getpeername;\n"
        )
        self.assertFinds(
            {"core/Bad.cpp": code},
            "core/Bad.cpp:1: calls the system (close)",
            "core/Bad.cpp:2: calls the system (getsockname)",
            "core/Bad.cpp:3: calls the system (time)",
            "core/Bad.cpp:4: calls the system (sleep_for)",
            "core/Bad.cpp:5: calls the system (fcntl)",
            "core/Bad.cpp:5: calls the system (send)",
            "core/Bad.cpp:6: calls the system (getpeername)",
        )

    def test_members_declarations_comments_and_texts_are_not_system_calls(self):
        header = "class Stream {\npublic:\n    int close();\n    void send(int packet);\n    bool connect();\n};\n"
        code = (
            "// close(fd) in a comment, and select() in a text:\n"
            'const char* text = "calling select() failed";\n'
            "int Stream::close() { return other.close() + other->close(); }\n"
            "void Stream::send(int packet) { close(); connect(); }\n"
            "bool Stream::connect() { send(1); return closeSocket(3) == 0; }\n"
            "template <typename T> int Box<T>::close() { return 0; }\n"
            "auto bound = std::bind(&Stream::close, this);\n"
            "/* poll(nullptr, 0, 0);\n   accept(); */\n"
        )
        self.assertEqual(self.findings({"core/Stream.h": header, "core/Stream.cpp": code}), [])
        # The platform layer and the relay program make their own calls.
        self.assertEqual(
            self.findings({"platform/S.cpp": "int f(int fd) { return ::close(fd) + poll(0, 0, 0); }\n",
                           "relay/R.cpp": "int g() { return socket(2, 1, 0); }\n"}),
            [],
        )

    def test_exceptions_allow_their_call_and_fail_once_it_has_gone(self):
        allowed = {("core/Wait.cpp", "ppoll")}
        with mock.patch.object(checker, "EXCEPTIONS", allowed):
            self.assertEqual(self.findings({"core/Wait.cpp": "int w() { return ::ppoll(0, 0, 0, 0); }\n"}), [])
            found = self.findings({"core/Wait.cpp": "int w() { return platformWait(); }\n"})
        self.assertEqual(len(found), 1, found)
        self.assertIn("exception for ppoll in src/core/Wait.cpp is no longer needed", found[0])


if __name__ == "__main__":
    unittest.main()
