// Starting the relay helper: URL checks, the install folder from the registry, the program's
// arguments and descriptors, the announcement, the bound on live helpers and the module's hold
// while a helper's reaper runs, with small stand-in helper programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "activex/Exports.h"
#include "activex/RelayHelperStarter.h"
#include "platform/Process.h"
#include "platform/com/MessageBox.h"
#include "platform/com/ObjectFactory.h"
#include "platform/registry/Registry.h"
#include "support/TempRegistry.h"

namespace {

using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;

// The InstallDir value under this key names the folder where the helper programs are looked for.
const char* const installKey = "HKEY_LOCAL_MACHINE\\Software\\Kestiv\\Player";

// A stand-in helper: records its arguments, standard input and open descriptors in
// "<name>.log" beside itself and adds a line to "<name>.starts", then connects to the control port
// and sends `announcement`. With `releaseFile` it then lives on until that file exists (or its
// folder is gone).
std::string fakeHelper(const std::string& announcement, double delaySeconds = 0, const std::string& releaseFile = "") {
    std::ostringstream s;
    s << "#!/usr/bin/env python3\n"
         "import os, socket, sys, time\n"
         "fds = [fd for fd in range(3, 256) if os.path.exists('/proc/self/fd/%d' % fd)]\n"
         "with open(sys.argv[0] + '.log', 'w') as f:\n"
         "    f.write(repr((sys.argv[1:], os.readlink('/proc/self/fd/0'), fds)))\n"
         "with open(sys.argv[0] + '.starts', 'a') as f:\n"
         "    f.write('started\\n')\n"
         "time.sleep("
      << delaySeconds
      << ")\n"
         "try:\n"
         "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
         "    s.sendall(bytes.fromhex('";
    // The announcement goes into the script as hex for bytes.fromhex, so quotes and newlines in it
    // cannot break the Python source; "h" becomes "68".
    for (unsigned char c : announcement) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        s << two;
    }
    // A refused or dropped connection is ignored so the script still reaches the wait, which polls
    // every 50 ms until the release file exists, its folder is gone with the temporary registry,
    // or 300 seconds pass.
    s << "'))\n    s.close()\n"
         "except OSError:\n"
         "    pass  # the starter gave up or read enough\n"
         "release = '"
      << releaseFile
      << "'\n"
         "end = time.monotonic() + 300\n"
         "while release and not os.path.exists(release) and os.path.isdir(os.path.dirname(release)) and "
         "time.monotonic() < end:\n"
         "    time.sleep(0.05)\n";
    return s.str();
}

class RelayHelperStarterTest : public ::testing::Test {
protected:
    // The helpers here are scripts that a busy machine may start slowly: the announcement gets
    // ample time unless a test wants it late.
    void SetUp() override {
        clearRecordedMessageBoxes();
        announceWithin(60000);
    }
    // Removes the variable so a short limit set by one test does not reach tests run later in the
    // process.
    void TearDown() override { ::unsetenv("KESTIV_TEST_ANNOUNCE_MS"); }
    // Sets in milliseconds, through the environment, how long a start waits for the announcement;
    // the late-announcement case uses 300 against a two-second delay.
    void announceWithin(int ms) { ::setenv("KESTIV_TEST_ANNOUNCE_MS", std::to_string(ms).c_str(), 1); }

    // Any value type can be stored, so tests can write a number where a folder is expected.
    void setInstallDir(const RegistryValue& value) {
        ASSERT_EQ(Registry::update([&](RegistryTree& t) { return t.setValue(installKey, "InstallDir", value); }),
                  kestiv::ERROR_SUCCESS);
    }
    // Writes the program into the temporary folder and makes it executable with mode 0755.
    void install(const std::string& program, const std::string& text) {
        const std::string path = registry.dir().file(program);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
    }
    // A missing log reads as the empty string, which the tests take to mean the program never ran.
    std::string log(const std::string& program) {
        std::ifstream in(registry.dir().file(program) + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Each line of the .starts file is one start of the script.
    int starts(const std::string& program) {
        std::ifstream in(registry.dir().file(program) + ".starts");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // The base URL has 33 characters; url(2048) appends 2015 'a's to reach exactly 2048, and
    // lengths at or below 33 leave it unchanged.
    std::string url(size_t length = 0) {
        std::string u = "http://10.1.2.3:8080/video/ch?x=1";
        if (length > u.size()) u += std::string(length - u.size(), 'a');
        return u;
    }
    // Waits (bounded) until every helper started so far has been reaped.
    bool helpersReaped() {
        // Polls up to 600 times at 50 ms, about 30 seconds, since reaping happens on background
        // threads.
        for (int i = 0; i < 600 && !AfxOleCanExitApp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return AfxOleCanExitApp();
    }

    kestiv::test::TempRegistry registry;
};

TEST_F(RelayHelperStarterTest, UrlsTheHelperMayBeStartedWith) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"http://10.1.2.3:8080/video/x", true},
        {url(2048), true},
        {url(2049), false},
        {"", false},
        {"https://10.1.2.3/video/x", false},
        {"file:///etc/passwd", false},
        {" http://10.1.2.3/video/x", false},
        {"http://10.1.2.3/video/x y", false},
        {"http://10.1.2.3/video/x\"; rm -rf /", false},
        {"http://10.1.2.3/video/'x'", false},
        {"http://10.1.2.3/video/x\r\nHost: evil", false},
        {std::string("http://10.1.2.3/video/x\x7f"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(RelayHelperStarter::acceptableUrl(c.url), c.accepted) << c.url;
    for (const char* a : {"http://127.0.0.1:5000/", "http://127.0.0.1:1"}) {
        EXPECT_TRUE(RelayHelperStarter::acceptableAnnouncement(a)) << a;
    }
    for (const char* a : {"", "http://127.0.0.1", "http://10.0.0.1:5000/", "HTTP://127.0.0.1:5000/"}) {
        EXPECT_FALSE(RelayHelperStarter::acceptableAnnouncement(a)) << a;
    }
}

TEST_F(RelayHelperStarterTest, InstallFolderMustBeAReadableAbsoluteFolder) {
    const std::string folder = registry.dir().path().string();
    struct Case {
        const char* name;
        bool set;
        RegistryValue value;
        bool found;
    };
    // No case deletes the value, so "missing key" works only as the first case; each later one
    // overwrites InstallDir.
    const Case cases[] = {
        {"missing key", false, {}, false},
        {"folder", true, RegistryValue::text(folder), true},
        {"wrong type", true, RegistryValue::dword(7), false},
        {"relative", true, RegistryValue::text("kestiv"), false},
        {"not a folder", true, RegistryValue::text(registry.file()), false},
        {"no such folder", true, RegistryValue::text(folder + "/none"), false},
        // 260 characters and the zero fit the 261-byte read; one more does not.
        {"too long", true, RegistryValue::text("/" + std::string(260, 'd')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecordedMessageBoxes();
        if (c.set) setInstallDir(c.value);
        const std::optional<std::string> dir = RelayHelperStarter::installDir();
        EXPECT_EQ(dir.has_value(), c.found);
        // value_or(folder) makes a found result equal the folder exactly, while a missing one
        // passes this check trivially.
        EXPECT_EQ(dir.value_or(folder), folder);
        const auto boxes = recordedMessageBoxes();
        // A failure shows exactly one box with fixed text, caption, an OK button and no owner
        // window; success shows none.
        ASSERT_EQ(boxes.size(), c.found ? 0u : 1u);
        if (!c.found) {
            EXPECT_EQ(boxes[0].text, "Registry Error: Please reinstall Kestiv");
            EXPECT_EQ(boxes[0].caption, "Kestiv ActiveX Control");
            EXPECT_EQ(boxes[0].type, MB_OK);
            EXPECT_FALSE(boxes[0].owned);
        }
    }
}

TEST_F(RelayHelperStarterTest, StartsTheHelperWithAnArgumentVectorAndNoInheritedDescriptors) {
    setInstallDir(RegistryValue::text(registry.dir().path().string()));
    install("kst_hfax", fakeHelper("http://127.0.0.1:4242/"));
    // Without close-on-exec these would reach the child unless the starter closes them; the
    // helper's descriptor list must come back empty.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // descriptors without close-on-exec, as a host may hold
    // The & and $(id) must arrive as one literal argument, which holds only if the URL is passed
    // in an argument vector and not through a shell.
    const std::string u = "http://10.1.2.3:8080/video/ch7?a=b&c=$(id)";
    const std::optional<std::string> announced = RelayHelperStarter::start(u);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, "http://127.0.0.1:4242/");
    const std::string recorded = log("kst_hfax");
    // The log must end with the URL as the last argument after at least one earlier one, standard
    // input on /dev/null, and no descriptor from 3 up open.
    const std::string tail = "', '" + u + "'], '/dev/null', [])";
    EXPECT_EQ(recorded.substr(0, 3), "(['");
    ASSERT_GT(recorded.size(), tail.size());
    EXPECT_EQ(recorded.substr(recorded.size() - tail.size()), tail) << recorded;
    EXPECT_TRUE(recordedMessageBoxes().empty());
    // Waiting for the reap keeps this helper from counting against the live-helper bound in later
    // tests.
    EXPECT_TRUE(helpersReaped());
}

TEST_F(RelayHelperStarterTest, TriesTheSecondProgramWhenTheFirstCannotStart) {
    setInstallDir(RegistryValue::text(registry.dir().path().string()));
    // With mode 0644 the first program cannot be executed, so the starter has to fall back to
    // kst_hfs.
    install("kst_hfax", "not a program");  // executable but without an interpreter line
    ::chmod(registry.dir().file("kst_hfax").c_str(), 0644);
    install("kst_hfs", fakeHelper("http://127.0.0.1:777/"));
    EXPECT_EQ(RelayHelperStarter::start(url()), std::optional<std::string>("http://127.0.0.1:777/"));
    EXPECT_NE(log("kst_hfs"), "");
    EXPECT_TRUE(helpersReaped());
}

TEST_F(RelayHelperStarterTest, NullResults) {
    const std::string folder = registry.dir().path().string();
    struct Case {
        const char* name;
        std::string program;  // "" installs nothing
        std::string url;
        bool installDir;
        size_t boxes;
        int announceMs = 60000;
    };
    // Each case gives one reason for a null result; only a missing install folder shows a box, and
    // the late case waits 300 ms for a two-second delay.
    const Case cases[] = {
        {"refused url", fakeHelper("http://127.0.0.1:1/"), "http://x/video/\"", true, 0},
        {"no install folder", fakeHelper("http://127.0.0.1:1/"), url(), false, 1},
        {"no program", "", url(), true, 0},
        {"foreign announcement", fakeHelper("http://10.9.9.9:80/"), url(), true, 0},
        {"empty announcement", fakeHelper(""), url(), true, 0},
        {"late announcement", fakeHelper("http://127.0.0.1:1/", 2.0), url(), true, 0, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecordedMessageBoxes();
        // Removing the program and its log and emptying the registry keeps each case from seeing
        // the previous one's folder, program or record.
        std::filesystem::remove(registry.dir().file("kst_hfax"));
        std::filesystem::remove(registry.dir().file("kst_hfax.log"));
        ASSERT_EQ(Registry::update([](RegistryTree& t) { return t.parse(""); }), kestiv::ERROR_SUCCESS);
        if (c.installDir) setInstallDir(RegistryValue::text(folder));
        if (!c.program.empty()) install("kst_hfax", c.program);
        announceWithin(c.announceMs);
        EXPECT_FALSE(RelayHelperStarter::start(c.url));
        EXPECT_EQ(recordedMessageBoxes().size(), c.boxes);
        // A refused URL or missing folder must stop the start before any program runs, so no log
        // may exist.
        if (!c.installDir || c.url != url()) {
            EXPECT_EQ(log("kst_hfax"), "") << "started anyway";
        }
    }
    EXPECT_TRUE(helpersReaped());
}

TEST_F(RelayHelperStarterTest, AnnouncementIsReadUpToItsBound) {
    setInstallDir(RegistryValue::text(registry.dir().path().string()));
    // 22 characters of URL plus 3000 'x's, longer than the bound, so the result shows where
    // reading stops.
    const std::string text = "http://127.0.0.1:5000/" + std::string(3000, 'x');
    install("kst_hfax", fakeHelper(text));
    const std::optional<std::string> announced = RelayHelperStarter::start(url());
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, text.substr(0, RelayHelperStarter::maxAnnouncementLength));
    EXPECT_TRUE(helpersReaped());
}

TEST_F(RelayHelperStarterTest, LiveHelpersAreBoundedUntilTheyAreReaped) {
    ASSERT_TRUE(helpersReaped());
    // Starts that fail after taking a place give it back: however many fail, every place is
    // still free for the helpers started below.
    for (int i = 0; i < RelayHelperStarter::maxLiveHelpers; ++i) {
        // These fail with no install folder, each showing one box, and must hand their place back.
        EXPECT_EQ(RelayHelperStarter::start(url()), std::nullopt) << "no install folder";
    }
    setInstallDir(RegistryValue::text(registry.dir().path().string()));
    for (int i = 0; i < RelayHelperStarter::maxLiveHelpers; ++i) {
        EXPECT_EQ(RelayHelperStarter::start(url()), std::nullopt) << "no program";
    }
    // Only the no-folder starts show boxes; starts with no program stay silent, as in NullResults.
    EXPECT_EQ(recordedMessageBoxes().size(), size_t(RelayHelperStarter::maxLiveHelpers));
    clearRecordedMessageBoxes();

    const std::string release = registry.dir().file("release");
    // With a release file path the helpers stay alive after announcing, holding every place until
    // the file is written.
    install("kst_hfax", fakeHelper("http://127.0.0.1:4242/", 0, release));
    for (int i = 0; i < RelayHelperStarter::maxLiveHelpers; ++i) {
        EXPECT_EQ(RelayHelperStarter::start(url()), std::optional<std::string>("http://127.0.0.1:4242/")) << i;
    }
    // While those live, one more starts nothing and says nothing: null, as when no program starts.
    EXPECT_EQ(RelayHelperStarter::start(url()), std::nullopt);
    // Only the bounded number of scripts ran, so the refused start spawned nothing.
    EXPECT_EQ(starts("kst_hfax"), RelayHelperStarter::maxLiveHelpers);
    EXPECT_TRUE(recordedMessageBoxes().empty());

    // Once they have ended and been reaped, helpers start again.
    std::ofstream(release) << "go";
    // Writing the release file lets every helper exit; places return only once they are reaped.
    ASSERT_TRUE(helpersReaped());
    EXPECT_EQ(RelayHelperStarter::start(url()), std::optional<std::string>("http://127.0.0.1:4242/"));
    EXPECT_EQ(starts("kst_hfax"), RelayHelperStarter::maxLiveHelpers + 1);
    EXPECT_TRUE(helpersReaped());
}

TEST_F(RelayHelperStarterTest, ModuleStaysUntilAReaperHasRunItsLastCode) {
    ASSERT_TRUE(helpersReaped());
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    int error = 0;
    // A shell that exits at once gives the reaper a child to wait for.
    const int pid = kestiv::spawnProgram("/bin/sh", {"sh", "-c", "exit 0"}, error);
    ASSERT_GT(pid, 0) << error;

    // What the reaper's callback holds is released on the reaper's thread after the callback:
    // module code that runs after the callback. Here that release waits until the test allows it.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool tailRunning = false, mayEnd = false;
    };
    auto gate = std::make_shared<Gate>();  // shared: the reaper may outlive a failed test
    // The deleter runs when the last copy of held is destroyed: it sets tailRunning, wakes the
    // test, then blocks until mayEnd, for at most 120 seconds.
    std::shared_ptr<void> held(nullptr, [gate](void*) {
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->tailRunning = true;
        gate->changed.notify_all();
        gate->changed.wait_for(hold, std::chrono::seconds(120), [&] { return gate->mayEnd; });
    });
    // After held.reset below, the copy captured by this callback is the last, so the deleter runs
    // on the reaper's thread once the callback is destroyed.
    kestiv::reapInBackground(pid, [held] {});
    held.reset();
    {
        std::unique_lock<std::mutex> hold(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(hold, std::chrono::seconds(120), [&] { return gate->tailRunning; }));
    }
    // While the deleter is blocked, module code is still on the stack, so unloading must be
    // refused.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the reaper thread still runs module code";
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->mayEnd = true;
    }
    gate->changed.notify_all();
    bool unloadable = false;
    // Polls up to 1200 times at 50 ms, about 60 seconds, for the reaper to finish after the gate
    // opens.
    for (int i = 0; i < 1200 && !unloadable; ++i) {
        unloadable = DllCanUnloadNow() == S_OK;
        if (!unloadable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(unloadable);
}

}  // namespace
