"""libKestiv.so in its container host: the exports, registration as the host sees it, the control
as a COM object and its saved state, the HTTP fallback through the relay helper with a real player,
and unloading only once the helper's reaper has ended."""

import os
import re
import shutil
import subprocess
import time
import unittest

from e2e.axhost import INSTALL_KEY, KST_HFAX, LIBRARY, LIMIT, PROGID, AxHostCase, quoted
from e2e.engine import wait_until
from e2e.player import framemd5
from testbed.fallback import FallbackServer, source_stream, stream, ts_source

REGISTRY_ERROR = "MessageBox [Kestiv ActiveX Control] Registry Error: Please reinstall Kestiv\n"
ANNOUNCEMENT = re.compile(r"^http://127\.0\.0\.1:(\d+)/$")
# A stand-in helper: announces, then lives until the file named in it exists.
LINGERING_HELPER = """#!/usr/bin/env python3
import os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"http://127.0.0.1:1/")
s.close()
end = time.monotonic() + 300
while not os.path.exists(%r) and time.monotonic() < end:
    time.sleep(0.05)
"""


class LibraryTest(AxHostCase):
    def test_exports_only_the_four_entry_points(self):
        result = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True)
        names = sorted(line.split()[-1] for line in result.stdout.splitlines() if line.strip())
        self.assertEqual(names, ["DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"])

    def test_registration_as_the_host_reads_it(self):
        ax = self.host()
        self.assertEqual(ax("register"), "hr 0x00000000")
        registry = ax.json("registry")
        clsid = registry["HKEY_CLASSES_ROOT\\" + PROGID + "\\CLSID"][""]
        listed = "HKEY_CLASSES_ROOT\\CLSID\\%s\\Implemented Categories\\" % clsid
        self.assertIn(listed + "{7DD95801-9882-11CF-9FA9-00AA006C42C4}", registry)
        self.assertIn(listed + "{7DD95802-9882-11CF-9FA9-00AA006C42C4}", registry)
        self.assertEqual(registry["HKEY_CLASSES_ROOT\\Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"],
                         {"409": "Controls safely  scriptable!"})
        library = ax.json("typelib " + quoted(PROGID))
        self.assertEqual(library["name"], "activexLib")
        funcs = {t["name"]: t["funcs"] for t in library["types"]}
        self.assertEqual([(f["id"], f["name"]) for f in funcs["_Dactivex"]],
                         [(4, "GetUrl"), (5, "unsubscribe"), (6, "httpFallbackRequest"), (7, "httpFallbackConnect"),
                          (8, "getChannelBaseUrl"), (9, "status"), (10, "bufsReceived"), (11, "bufsMissing"),
                          (12, "pctBuffered"), (13, "bytesReceived")])
        self.assertEqual(funcs["_Dactivex"][2]["params"], [["BSTR", "url"]])
        self.assertEqual(funcs["_DactivexEvents"], [])

        self.assertEqual(ax("unregister"), "hr 0x00000000")
        left = ax.json("registry")
        self.assertFalse([k for k in left if clsid in k or PROGID in k or "TypeLib\\{" in k], left)

        # A registry that refuses the type library: 0x80040200 and no class is left registered.
        self.assertEqual(ax("regdeny HKEY_CLASSES_ROOT\\TypeLib"), "ok")
        self.assertEqual(ax("register"), "hr 0x80040200")
        self.assertFalse([k for k in ax.json("registry") if clsid in k])

    def test_the_control_as_a_com_object(self):
        ax = self.host()
        self.assertEqual(ax("getclass {00000000-0000-0000-0000-000000000001}"), "hr 0x80040111")
        self.assertEqual(ax("register"), "hr 0x00000000")
        n = ax.create()
        self.assertEqual(ax("window %d create" % n), "hr 0x00000000")
        self.assertEqual(ax("miscstatus %d" % n), "ok 0x00020191")
        page = ax("pages %d" % n).split()[1]
        self.assertEqual(ax("page " + page), 'ok "General" 200')
        self.assertEqual(ax("page ACTIVEX.activexPropPage.1"), 'ok "General" 200')
        self.assertEqual(ax("doc %d httpFallbackRequest" % n), 'ok "httpFallbackRequest" "method httpFallbackRequest"')
        self.assertEqual(ax("call %d httpFallbackConnect" % n), "ok void")
        self.assertEqual(ax("call %d #3" % n), "hr 0x80020003")
        self.assertEqual(ax("canunload"), "hr 0x00000001")
        self.assertEqual(ax("window %d destroy" % n), "hr 0x00000000")
        self.assertEqual(ax("release %d" % n), "ok refs 0")
        self.assertEqual(ax("canunload"), "hr 0x00000000")
        self.assertEqual(ax("unload"), "ok")

    def test_the_control_is_initialised_from_saved_data_and_saves_it_back(self):
        ax = self.host()
        self.assertEqual(ax("register"), "hr 0x00000000")
        n = ax.create()
        # The saved state: version 1.0 (major in the high word) as four bytes, low byte first, and
        # no property.
        self.assertEqual(ax("persist %d new" % n), "ok 00000100")
        self.assertEqual(ax("persist %d 00000100" % n), "ok 00000100")
        # A later version's data is read as far as this version knows it; saved, it is 1.0 again.
        self.assertEqual(ax("persist %d 000002000700" % n), "ok 00000100")
        for corrupt in ['""', "000001"]:
            self.assertEqual(ax("persist %d %s" % (n, corrupt)), "hr 0x80004005", corrupt)
        self.assertEqual(ax("call %d status" % n), "ok long -1")


class FallbackTest(AxHostCase):
    def host(self, env=None):
        ax = super().host(env)
        self.assertEqual(ax("register"), "hr 0x00000000")
        return ax

    def call(self, ax, url):
        n = ax.create()
        return ax.bstr("call %d httpFallbackRequest %s" % (n, quoted(url)))

    def install(self, programs):
        folder = os.path.join(self.folder.name, "install")
        os.makedirs(folder, exist_ok=True)
        for name, source in programs.items():
            shutil.copy(source, os.path.join(folder, name))
        return folder

    def test_without_the_install_folder_the_registry_error_is_shown_once(self):
        ax = self.host()
        self.assertIsNone(self.call(ax, "http://127.0.0.1:1/video/x"))
        self.assertEqual(ax.quit(), 0)
        self.assertEqual(ax.errors(), REGISTRY_ERROR)

    def test_with_the_folder_but_no_program_nothing_is_shown(self):
        ax = self.host()
        self.assertEqual(ax("regset %s InstallDir sz %s" % (quoted(INSTALL_KEY), quoted(self.install({})))), "ok")
        self.assertIsNone(self.call(ax, "http://127.0.0.1:1/video/x"))
        self.assertEqual(ax.quit(), 0)
        self.assertEqual(ax.errors(), "")

    @unittest.skipUnless(KST_HFAX and shutil.which("ffmpeg"), "needs kst_hfax and ffmpeg")
    def test_a_real_player_decodes_the_fallback_stream_through_the_helper(self):
        with open(ts_source(), "rb") as f:
            source = f.read()
        server = FallbackServer(body=source_stream(source).body).start()
        self.addCleanup(server.stop)
        ax = self.host()
        ax("regset %s InstallDir sz %s" % (quoted(INSTALL_KEY), quoted(self.install({"kst_hfax": KST_HFAX}))))
        url = self.call(ax, "http://127.0.0.1:%d/video/ts" % server.port)
        self.assertRegex(url or "", ANNOUNCEMENT)
        self.assertEqual(framemd5(url), framemd5(ts_source()))
        self.assertEqual(server.request(), b"GET /video/ts HTTP/1.0\r\n\r\n")
        # The helper ends with the stream, and the host reaps it.
        deadline = time.monotonic() + LIMIT
        while ax.children() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(ax.children(), [])

    def test_the_library_unloads_only_once_the_helpers_reaper_has_ended(self):
        folder = self.install({})
        release = os.path.join(self.folder.name, "release")
        helper = os.path.join(folder, "kst_hfax")
        with open(helper, "w") as f:
            f.write(LINGERING_HELPER % release)
        os.chmod(helper, 0o755)
        ax = self.host()
        ax("regset %s InstallDir sz %s" % (quoted(INSTALL_KEY), quoted(folder)))
        threads = ax.threads()
        n = ax.create()
        self.assertEqual(ax.bstr("call %d httpFallbackRequest %s" % (n, quoted("http://127.0.0.1:1/video/x"))),
                         "http://127.0.0.1:1/")
        self.assertEqual(ax("release %d" % n), "ok refs 0")
        # While the helper lives, the thread that reaps it keeps the library loaded.
        self.assertEqual(ax("unload"), "hr 0x00000001")
        open(release, "w").close()
        self.assertTrue(wait_until(lambda: ax("canunload") == "hr 0x00000000", LIMIT))
        self.assertEqual(ax.threads(), threads)
        self.assertEqual(ax.children(), [])
        self.assertEqual(ax("unload"), "ok")

    @unittest.skipUnless(KST_HFAX, "needs kst_hfax")
    def test_refused_urls_start_nothing(self):
        ax = self.host()
        ax("regset %s InstallDir sz %s" % (quoted(INSTALL_KEY), quoted(self.install({"kst_hfax": KST_HFAX}))))
        for url in ["https://127.0.0.1:1/video/x", "http://127.0.0.1:1/video/a b", 'http://127.0.0.1:1/video/"x"',
                    "http://127.0.0.1:1/video/" + "x" * 2048]:
            self.assertIsNone(self.call(ax, url), url)
        self.assertEqual(ax.children(), [])


if __name__ == "__main__":
    unittest.main()
