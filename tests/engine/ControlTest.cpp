/*
 * Tests the engine facade that Control::create builds from an argument vector. It covers option
 * parsing and the usage text thrown on bad input, and teardown of the process-wide socket layer
 * when construction fails or the engine is released. It also covers the running loop driven
 * through the engine's local HTTP port. RunningEngine runs the loop on a worker thread while the
 * test thread plays the page and the player, polling the engine with eventually. OneReplyServer
 * plays a directory server that answers one request with a canned reply. After each case
 * socketLayerUsers() must drop back to 0.
 */
#include "engine/Control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "overlay/NodeStat.h"
#include "platform/Socket.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

using test::Fd;

// An argument vector for Control::create; argv[0] is "prog".
struct Args {
    // "prog" is inserted before any pointer is taken. Taking pointers first would leave them aimed
    // at strings the insert moved.
    explicit Args(std::vector<std::string> options) : words(std::move(options)) {
        words.insert(words.begin(), "prog");
        for (std::string& w : words) pointers.push_back(w.data());
    }
    int argc() const { return int(words.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

// Args lives only for this call, so the argv pointers die when create returns.
Ptr<Control> create(std::vector<std::string> options, bool allowUnknown = true) {
    Args args(std::move(options));
    return Control::create(args.argc(), args.argv(), allowUnknown);
}

// The usage text create throws, or "" when it throws something else or nothing.
std::string usageOf(std::vector<std::string> options, bool allowUnknown = true) {
    // The usage text comes as a thrown std::string. Any other exception is swallowed here, which
    // is why those cases read as "".
    try {
        create(std::move(options), allowUnknown);
    } catch (const std::string& text) {
        return text;
    } catch (...) {
    }
    return "";
}

// Polls `done` from this thread (the engine runs on another) until it holds or 30 s passed.
bool eventually(const std::function<bool()>& done) {
    // Polls every 10 ms and returns true as soon as done holds. It gives up after 30 s.
    const TimeValue deadline = TimeValue::steadyNow() + TimeValue::fromSeconds(30);
    while (!done()) {
        if (TimeValue::steadyNow() > deadline) return false;
        sleepFor(TimeValue::fromMilliseconds(10));
    }
    return true;
}

// A blocking connect to the loopback port. A failed connect is recorded as a test failure, but the
// socket is still returned.
Fd connectTo(u16 port) {
    Fd fd(createTcpSocket());
    EXPECT_EQ(connectSocket(fd.get(), test::loopbackAddress(port)), 0);
    return fd;
}

// A directory server of one connection on its own thread: reads the request, sends `reply`
// and closes.
class OneReplyServer {
public:
    // The listener is opened in the initializer before the thread starts, so port() is usable at
    // once. The thread reads one byte at a time so it never reads past the blank line ending the
    // header. If the client closes first it returns without replying; otherwise the reply is sent
    // and conn closes when the thread returns.
    explicit OneReplyServer(std::string reply) : listener(test::listenOnLoopback()) {
        thread = std::thread([this, reply] {
            Fd conn = test::acceptWithin(listener.fd.get(), TimeValue::fromSeconds(30));
            if (!conn) return;
            request = test::recvExactly(conn.get(), 1);
            while (request.find("\r\n\r\n") == std::string::npos) {
                const std::string more = test::recvExactly(conn.get(), 1);
                if (more.empty()) return;
                request += more;
            }
            test::sendAll(conn.get(), reply);
        });
    }
    // The join waits until either a request has been answered or the 30 s accept has run out.
    ~OneReplyServer() { thread.join(); }
    u16 port() const { return listener.port; }
    std::string request;

private:
    test::LoopbackListener listener;
    std::thread thread;
};

// Runs an engine's loop on a thread of its own, as a browser module's worker does; the test
// thread plays the page (status, stop) and the player.
class RunningEngine {
public:
    // The constructor returns only once the loop reports it is running, so tests never race the
    // loop's start.
    explicit RunningEngine(std::vector<std::string> options = {}) : engine(create(std::move(options))) {
        worker = std::thread([this] { engine->run(); });
        EXPECT_TRUE(eventually([this] { return engine->isRunning(); }));
    }
    ~RunningEngine() { finish(); }
    // Stops the loop (unless it ended already) and waits for it; the engine is then released
    // on this thread, which is the only one left using it.
    void finish() {
        // joinable() is false after the first join, so the destructor's call after an explicit
        // finish does nothing.
        if (!worker.joinable()) return;
        engine->stop();
        worker.join();
        engine.reset();
    }
    Ptr<Control> engine;
    std::thread worker;
};

// The exact text thrown for --help. Afterwards the socket layer has no users, so the throw did not
// leave the engine's setup behind.
TEST(ControlCreate, HelpThrowsTheWholeUsageText) {
    EXPECT_EQ(usageOf({"--help"}),
              "\n"
              "Usage: prog [options] \n"
              "\n"
              "--help        This cruft.\n"
              "--buffer      >=0 Number of chunks to buffer before passing to player. [ 32 ] \n"
              "--logfile     File to send logging to. [ Defaults to stdout if no log file is provided. ]\n"
              "--id          [addr]:[cPort,dPort] id of kst client. [ default 0:0,0 ]\n"
              "--portRange   If myport != 0, attempt to use port in range [port,port+portRange)\n"
              "--httpPort    Localhost http port. [ default 0]\n"
              "--logging     A pipe-delimited list of components for whom to enable logging.\n"
              "              e.g.:\n"
              "              --logging 'CLIENT|HTTP|NETWORK|NATT' # enables logging for CLIENT, HTTP, NETWORK and "
              "NATT components.\n"
              "\n"
              "--drop (TESTING ARGUMENT)             Will drop bufer->id() % N instead of passing to player.\n"
              "--nullplayertestchanurl (TESTING ARGUMENT)   Test Channel URL that causes client to run a null "
              "player to test p2p part only.\n"
              "\n"
              "\n");
    EXPECT_EQ(socketLayerUsers(), 0);
}

// Unparsable buffer values and a stray word under strict parsing throw the plain usage text, whose
// first line is empty because it begins with "\n". Bad id, drop and httpPort values prepend an
// ERROR line. Cases marked "-" throw an Exception instead.
TEST(ControlCreate, BadOptionsThrowAndLeaveNothingBehind) {
    struct Case {
        std::vector<std::string> options;
        bool allowUnknown;
        std::string firstLine;  // of the usage text; "-" for an Exception
        std::string exception;
    } cases[] = {
        {{"--buffer", "abc"}, true, "", ""},
        {{"--buffer", ""}, true, "", ""},
        {{"--buffer", "99999999999999999999"}, true, "", ""},
        {{"stray"}, false, "", ""},
        {{"--id", "1.2.3.4:5"}, true, "ERROR parsing --id", ""},
        {{"--drop", "5x"}, true, "ERROR parsing --drop", ""},
        {{"--httpPort", "65536"}, true, "ERROR parsing --httpPort", ""},
        {{"--httpPort", "80x"}, true, "ERROR parsing --httpPort", ""},
        {{"--width", "0"}, false, "-", "Unknown option"},
        {{"--buffer"}, true, "-", "Insufficient parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
        // "-" marks the cases expected to throw an Exception rather than the usage text.
        if (c.firstLine == "-") {
            EXPECT_TRUE(test::throwsException([&] { create(c.options, c.allowUnknown); }, c.exception));
        } else {
            const std::string text = usageOf(c.options, c.allowUnknown);
            // The first line is everything before the first newline. For the plain usage text that
            // is "".
            EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
            EXPECT_NE(text.find("\nUsage: prog [options] \n"), std::string::npos);
        }
        EXPECT_EQ(socketLayerUsers(), 0);
    }
}

// The unknown --width passes because allowUnknown defaults to true. The engine holds its HTTP port
// straight after create, before run. Releasing it closes the connected player.
TEST(ControlCreate, UnknownOptionsPassWhenAllowedAndTheEngineListensAtOnce) {
    const u16 port = test::unusedPort();
    Ptr<Control> engine = create({"--width", "0", "--buffer", "8", "--httpPort", std::to_string(port), "--drop", ""});
    EXPECT_EQ(engine->httpPort(), port);
    EXPECT_EQ(socketLayerUsers(), 1);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->status(), -3);
    Fd player = connectTo(port);
    engine.reset();
    // Teardown took the process-wide objects with it; the next engine builds them again.
    EXPECT_EQ(socketLayerUsers(), 0);
    EXPECT_TRUE(test::peerClosed(player.get()));
    // Binding the same port again succeeds, so the released engine freed it.
    Ptr<Control> next = create({"--httpPort", std::to_string(port)});
    EXPECT_EQ(next->httpPort(), port);
    // The id comes from NodeStat. It is invalid here, so the rebuilt process-wide state carries
    // nothing over from the released engine.
    EXPECT_FALSE(NodeStat::instance()->id().valid);
}

// The port is already held by another listener, so construction throws part-way.
TEST(ControlCreate, AFailureWhileBuildingTearsDownWhatWasBuilt) {
    test::LoopbackListener taken = test::listenOnLoopback();
    EXPECT_TRUE(test::throwsException([&] { create({"--httpPort", std::to_string(taken.port)}); },
                                      "could not find port to bind to"));
    EXPECT_EQ(socketLayerUsers(), 0);
    // Nothing of the failed engine is left in the way of the next one.
    EXPECT_EQ(create({})->status(), -3);
}

// Each spec is refused: too few or too many ports, no ports, an empty spec, a name instead of a
// dotted address, the broadcast address, a zero or over-range port, or a non-digit port. connect
// returns -1 and the engine stays Idle.
TEST(Control, RootAddressesThatCannotBeConnected) {
    Ptr<Control> engine = create({});
    for (const char* spec : {"10.0.0.1:1,2", "10.0.0.1", "", "name:1,2,3", "255.255.255.255:1,2,3",
                             "10.0.0.1:0,2,3", "10.0.0.1:1,65536,3", "10.0.0.1:1,2,0", "10.0.0.1:x,2,3"}) {
        SCOPED_TRACE(spec);
        EXPECT_EQ(engine->connect(spec), -1);
        EXPECT_EQ(engine->state(), Control::Idle);
    }
}

// A stop requested before run makes the later run return at once.
TEST(Control, StopBeforeRunIsHonoured) {
    Ptr<Control> engine = create({});
    engine->stop();
    engine->run();  // returns at once
    EXPECT_FALSE(engine->isRunning());
}

// The SHUTDOWN request is already queued when run starts. run handles it, returns, and the control
// connection is closed without a single reply byte.
TEST(Control, ShutdownRequestEndsTheLoop) {
    Ptr<Control> engine = create({});
    Fd control = connectTo(engine->httpPort());
    test::sendAll(control.get(), "GET /SHUTDOWN HTTP/1.1\r\n\r\n");
    engine->run();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(test::peerClosed(control.get()));
    EXPECT_EQ(test::readAvailable(control.get()), "");
}

// One running engine serves every case, and each case gets a fresh directory. The player always
// receives the 200 and a close, and the status then settles on the case's value.
TEST(Control, LookupResultsShowInTheStatus) {
    struct Case {
        std::string reply;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nNo physical channel available", -20},
        {"HTTP/1.1 200 OK\r\n\r\nnothing useful", -21},
        {"HTTP/1.1 500 Oops\r\n\r\n", -22},
        // A root address that cannot be connected: idle again, player closed.
        {"HTTP/1.1 200 OK\r\n\r\nok|10.0.0.1:1,2\r\n", -3},
    };
    RunningEngine run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        OneReplyServer directory(c.reply);
        Fd player = connectTo(run.engine->httpPort());
        test::sendAll(player.get(), "GET /127.0.0.1:" + std::to_string(directory.port()) + ",chan HTTP/1.1\r\n\r\n");
        EXPECT_EQ(test::recvUntilClosed(player.get(), TimeValue::fromSeconds(30)), "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(eventually([&] { return run.engine->status() == c.status; })) << run.engine->status();
    }
}

// The spec names the one listener for all three ports. While connecting the status is 0. The three
// accepted links show one connection per port.
TEST(Control, ConnectingToASilentRootThenLosingIt) {
    // A root whose ports accept and never answer: the engine stays connecting until they close.
    test::LoopbackListener root = test::listenOnLoopback();
    const std::string spec = "127.0.0.1:" + std::to_string(root.port) + "," + std::to_string(root.port) + "," +
                             std::to_string(root.port);
    OneReplyServer directory("HTTP/1.1 200 OK\r\n\r\nok|" + spec + "\n");
    RunningEngine run;
    Fd player = connectTo(run.engine->httpPort());
    test::sendAll(player.get(), "GET /127.0.0.1:" + std::to_string(directory.port()) + ",chan HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return run.engine->status() == 0; }));
    std::vector<Fd> links;
    while (links.size() < 3) {
        Fd link = test::acceptWithin(root.fd.get(), TimeValue::fromSeconds(30));
        ASSERT_TRUE(link);
        links.push_back(std::move(link));
    }
    EXPECT_EQ(run.engine->status(), 0);
    // Closing the links and the listener loses the root. The engine returns to idle (-3) and
    // closes the player after its 200.
    links.clear();
    root.fd.reset();
    EXPECT_TRUE(eventually([&] { return run.engine->status() == -3; }));
    EXPECT_EQ(test::recvUntilClosed(player.get(), TimeValue::fromSeconds(30)), "HTTP/1.1 200 OK\r\n\r\n");
    run.finish();
}

// On an idle engine, unsubscribe leaves the loop running. Status stays -3 and no buffers arrive.
TEST(Control, UnsubscribeFromThePageStopsNothingWhenIdle) {
    RunningEngine run;
    run.engine->unsubscribe();
    // The loop still runs after it and its server still answers the player's port: a path
    // without a comma gets its 404 on a connection that stays open.
    Fd player = connectTo(run.engine->httpPort());
    test::sendAll(player.get(), "GET /nocomma HTTP/1.1\r\n\r\n");
    const std::string notFound = "HTTP/1.1 404 Not Found\r\n\r\n";
    EXPECT_EQ(test::recvExactly(player.get(), notFound.size()), notFound);
    EXPECT_FALSE(test::peerClosed(player.get()));
    EXPECT_TRUE(run.engine->isRunning());
    EXPECT_EQ(run.engine->status(), -3);
    EXPECT_EQ(run.engine->bufsReceived(), 0);
    run.finish();
}

}  // namespace
}  // namespace kestiv
