/*
 * Checks the argument parsers from CommandArguments.h, then LbControl, which turns each request
 * line into one reply line through execute. A connected LbControl reads lines from a controller
 * socket and writes the replies back. The connected tests use a real SelectReactor and a loopback
 * listener in the controller's role. They cover lines split at any byte, overlong lines, a bounded
 * backlog of unsent replies, quit and the controller closing. A last test uses manual timers to
 * count how LbControl retries a refused connect.
 */
#include "broadcast/LbControl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broadcast/CommandArguments.h"
#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ManualTimers.h"

namespace kestiv {
namespace {

using test::Fd;

// channel:address:port:token, with the 13-character channel and 16-character token the supervisor
// accepts.
const std::string Spec = "channel-0001X:127.0.0.1:9:0123456789abcdef";

TEST(CommandArguments, ControlPort) {
    struct Case {
        const char* line;
        bool ok;
        u16 port;
    };
    // Accepted only when the whole line is plain decimal digits from 1 to 65535: no sign, no
    // surrounding spaces and no second number.
    for (const Case& c : {Case{"4000", true, 4000}, Case{"65535", true, 65535}, Case{"1", true, 1},
                          Case{"", false, 0}, Case{"0", false, 0}, Case{"65536", false, 0},
                          Case{"99999999999999999999999", false, 0}, Case{"4000 5000", false, 0},
                          Case{"4000 ", false, 0}, Case{" 4000", false, 0}, Case{"+4000", false, 0},
                          Case{"40a0", false, 0}}) {
        SCOPED_TRACE(c.line);
        // The port is compared only when parsing succeeds.
        u16 port = 0;
        EXPECT_EQ(parseControlPort(c.line, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(CommandArguments, HostPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        u16 port;
    };
    // Dotted IPv4 only, with a port after a single colon. Ports past 65535 are expected to wrap
    // modulo 65536, so 70000 gives 4464 and 4294967296 gives 0. A sign, letters or a third field
    // are refused.
    for (const Case& c : {Case{"127.0.0.1:8080", true, "127.0.0.1", 8080}, Case{"10.1.2.3:65536", true, "10.1.2.3", 0},
                          Case{"10.1.2.3:70000", true, "10.1.2.3", 70000 % 65536},
                          Case{"10.1.2.3:4294967296", true, "10.1.2.3", 0}, Case{"localhost:80", false, "", 0},
                          Case{"127.0.0.1", false, "", 0}, Case{"127.0.0.1:", false, "", 0},
                          Case{":80", false, "", 0}, Case{"80", false, "", 0}, Case{"255.255.255.255:80", false, "", 0},
                          Case{"127.0.0.1:8a", false, "", 0}, Case{"127.0.0.1:80:1", false, "", 0},
                          Case{"127.0.0.1:-1", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        // Zeroed, so the sin_family check shows that the parser sets it.
        sockaddr_in out{};
        ASSERT_EQ(parseHostPort(c.text, out), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(out.sin_addr.s_addr, inet_addr(c.address));
        EXPECT_EQ(ntohs(out.sin_port), c.port);
    }
}

TEST(CommandArguments, SessionSpecAndNumbers) {
    SessionSpec spec;
    // Exactly four colon-separated fields.
    ASSERT_TRUE(parseSessionSpec("chan:10.0.0.2:9000:tok", spec));
    EXPECT_EQ(spec.channelId, "chan");
    EXPECT_EQ(spec.token, "tok");
    EXPECT_EQ(ntohs(spec.server.sin_port), 9000);
    EXPECT_TRUE(parseSessionSpec(":10.0.0.2:9000:", spec));  // lengths are the supervisor's business
    // Three or five fields, a host name or an empty port all fail.
    for (const char* bad : {"chan:10.0.0.2:9000", "chan:10.0.0.2:9000:tok:x", "chan:host:9000:tok", "chan:10.0.0.2::tok"})
        EXPECT_FALSE(parseSessionSpec(bad, spec)) << bad;

    int bitrate = -1;
    // Plain decimal up to 2147483647, with no sign, suffix or overflow.
    EXPECT_TRUE(parseBitrate("2147483647", bitrate));
    EXPECT_EQ(bitrate, 2147483647);
    for (const char* bad : {"2147483648", "-1", "+1", "1k", "", "99999999999999999999"})
        EXPECT_FALSE(parseBitrate(bad, bitrate)) << bad;

    TimeValue timeout;
    // Seconds are taken modulo 65536: 65537 gives one second and 0 is allowed, while 4294967296, a
    // sign or a unit fail.
    EXPECT_TRUE(parseTimeoutSeconds("65537", timeout));
    EXPECT_EQ(timeout.micros(), 1000000u);
    EXPECT_TRUE(parseTimeoutSeconds("0", timeout));
    EXPECT_EQ(timeout.micros(), 0u);
    for (const char* bad : {"4294967296", "-5", "5s", ""}) EXPECT_FALSE(parseTimeoutSeconds(bad, timeout)) << bad;
}

class LbControlTest : public ::testing::Test {
protected:
    // A real reactor drives the sockets. Members are built in order, so the listener exists before
    // LbControl is given its address.
    SelectReactor reactor;
    Ptr<Quorvant> supervisor = new Quorvant(&reactor);
    test::LoopbackListener controller = test::listenOnLoopback();
    Ptr<LbControl> control = new LbControl(&reactor, controller.address(), supervisor.get());
};

TEST_F(LbControlTest, RepliesToEveryRequestForm) {
    const std::string invalidStart = "error|invalid startBroadcastSession arguments\n";
    const std::string valid = "startBroadcastSession 127.0.0.1:9 " + Spec + " 0 5";
    struct Case {
        std::string line;
        std::string reply;
    };
    // The command is the text before the first space, matched exactly and case-sensitively, so
    // words after version are ignored but a carriage return or leading space is not.
    // startBroadcastSession takes exactly four arguments, each after a single space: media
    // host:port, spec, bitrate, timeout. A 12-character channel parses, but the supervisor refuses
    // it. A wrong-case token fails the stop yet leaves no session.
    const std::vector<Case> cases = {
        {"version", "ok|0.9.4\n"},
        {"version\r", "error|unknown command\n"},
        {"version and more", "ok|0.9.4\n"},
        {"", "error|unknown command\n"},
        {" version", "error|unknown command\n"},
        {"Version", "error|unknown command\n"},
        {"bytesReadFromVideoSource", "ok|0\n"},
        {"bytesUploaded", "ok|0\n"},
        {"bytesDropped", "ok|0\n"},
        {"bytesInFlight x", "ok|0\n"},
        {"broadcastState", "ok|No broadcast session\n"},
        {"startBroadcastSession 127.0.0.1:9 " + Spec + " 0", invalidStart},
        {valid + " 7", invalidStart},
        {"startBroadcastSession 127.0.0.1:9  " + Spec + " 0 5", invalidStart},
        {"startBroadcastSession localhost:9 " + Spec + " 0 5", invalidStart},
        {"startBroadcastSession 127.0.0.1:9 " + Spec + " +500 5", invalidStart},
        {"startBroadcastSession 127.0.0.1:9 " + Spec + " 500 5s", invalidStart},
        {"startBroadcastSession 127.0.0.1:9 " + Spec + " 2147483648 5", invalidStart},
        {"startBroadcastSession 127.0.0.1:9 channel-0001X:127.0.0.1:9 0 5", invalidStart},
        {"startBroadcastSession 127.0.0.1:9 channel-0001:127.0.0.1:9:0123456789abcdef 0 5",
         "error|failed to start broadcast session\n"},
        {"stopBroadcastSession", "error|invalid stopBroadcastSession arguments\n"},
        {"stopBroadcastSession " + Spec + " extra", "error|invalid stopBroadcastSession arguments\n"},
        {valid, "ok|session started\n"},
        {"broadcastState", "ok|Connecting to broadcast server\n"},
        {"stopBroadcastSession channel-0001X:127.0.0.1:9:0123456789abcdeF", "error|failed to stop broadcast session\n"},
        {"broadcastState", "ok|No broadcast session\n"},
        {valid, "ok|session started\n"},
        {"stopBroadcastSession " + Spec, "ok|session stopped\n"},
        {"nonsense", "error|unknown command\n"},
        {"quit", "ok\n"},
    };
    // All cases share one supervisor, so their order matters.
    for (const Case& c : cases) EXPECT_EQ(control->execute(c.line), c.reply) << c.line;
}

// The controller's end of the command connection.
class ConnectedLbControlTest : public LbControlTest {
protected:
    void SetUp() override {
        int small = 4096;  // the controller's window stays small, so unread replies pile up
        // Set on the listener before accepting, so the accepted socket inherits the small receive
        // buffer.
        setsockopt(controller.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The program connects out to the listener, and the loop below accepts it.
        control->connect();
        ASSERT_TRUE(test::runUntil(reactor, [&] {
            peer = test::acceptWithin(controller.fd.get(), TimeValue::fromMilliseconds(1));
            return bool(peer);
        }));
    }
    // Sends all requests, then reads until replyBytes have arrived or the wait ends, returning
    // whatever came; with 0 it reads only what is already there.
    std::string exchange(const std::string& requests, size_t replyBytes) {
        EXPECT_TRUE(test::sendAll(peer.get(), requests));
        std::string replies;
        test::runUntil(reactor, [&] {
            replies += test::readAvailable(peer.get());
            return replies.size() >= replyBytes;
        });
        return replies;
    }
    // Makes the program's end of the connection hold few unsent bytes, so that replies the
    // controller does not read pile up in the program instead of in the kernel.
    void limitSendBuffer() {
        // The peer's remote port is the program's local port. Both ends live in this process, so
        // the program's socket is found by scanning descriptors for that port.
        sockaddr_in far{};
        socklen_t length = sizeof far;
        ASSERT_EQ(getpeername(peer.get(), reinterpret_cast<sockaddr*>(&far), &length), 0);
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_in local{};
            length = sizeof local;
            if (fd == peer.get() || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
            if (local.sin_port != far.sin_port || local.sin_family != AF_INET) continue;
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            return;
        }
        FAIL() << "the program's socket was not found";
    }
    Fd peer;
};

TEST_F(ConnectedLbControlTest, LinesInAnySplitAreServedOnceInOrder) {
    const std::string requests = "version\nbroadcastState\nbytesUploaded\n";
    const std::string expected = "ok|0.9.4\nok|No broadcast session\nok|0\n";
    EXPECT_EQ(exchange(requests, expected.size()), expected);
    std::string replies;
    // Then sends one byte at a time, waiting for a reply byte only after each newline. The 20 ms
    // run collects the rest, and the total must equal the batch's replies exactly.
    for (char c : requests) replies += exchange(std::string(1, c), c == '\n' ? 1 : 0);
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    replies += test::readAvailable(peer.get());
    EXPECT_EQ(replies, expected);
}

TEST_F(ConnectedLbControlTest, OverlongLineIsAnsweredAsUnknownAndForgotten) {
    // Three times the bound, so the line spans several reads.
    const std::string longLine(3 * LbControl::MaxLineLength, 'v');
    const std::string expected = "error|unknown command\nok|0.9.4\n";
    EXPECT_EQ(exchange(longLine + "\nversion\n", expected.size()), expected);
    // "version", a space and MaxLineLength - 8 x's make exactly MaxLineLength characters, which
    // still count as a line.
    const std::string atBound = "version " + std::string(LbControl::MaxLineLength - 8, 'x');
    // 9 bytes, "ok|0.9.4\n".
    EXPECT_EQ(exchange(atBound + "\n", 9), "ok|0.9.4\n");
}

TEST_F(ConnectedLbControlTest, RepliesWaitingForTheControllerAreBounded) {
    // The controller sends requests without reading: once 64 KiB of replies wait, quorvant stops
    // reading requests, and every request is still answered when the controller catches up.
    const size_t count = 100000;
    limitSendBuffer();
    std::string requests;
    // 100000 × 8 = 800000 bytes of requests.
    for (size_t i = 0; i < count; ++i) requests += "version\n";
    size_t sent = 0;
    size_t largestBacklog = 0;
    auto pushRequests = [&] {
        // A non-blocking send of whatever fits, then a sample of the program's reply backlog.
        long n = ::send(peer.get(), requests.data() + sent, requests.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        largestBacklog = std::max(largestBacklog, control->backlog());
        return sent == requests.size();
    };
    ASSERT_TRUE(test::runUntil(
        reactor,
        [&] {
            pushRequests();
            // Phase one ends once the backlog reaches MaxBacklog without the controller reading.
            return largestBacklog >= LbControl::MaxBacklog;
        },
        TimeValue::fromSeconds(60)));
    // The backlog may pass MaxBacklog by less than 64 bytes.
    EXPECT_LT(largestBacklog, LbControl::MaxBacklog + 64);
    size_t replies = 0;
    ASSERT_TRUE(test::runUntil(
        reactor,
        [&] {
            replies += test::readAvailable(peer.get()).size();
            pushRequests();
            // 100000 × 9 = 900000 reply bytes, one reply for each request.
            return replies == count * std::string("ok|0.9.4\n").size();
        },
        TimeValue::fromSeconds(60)));
    EXPECT_LT(largestBacklog, LbControl::MaxBacklog + 64);
}

TEST_F(ConnectedLbControlTest, QuitAnswersAndEnds) {
    // Waits for the three bytes of "ok\n"; by then the control has finished with exit status 0.
    EXPECT_EQ(exchange("quit\nversion\n", 3), "ok\n");
    EXPECT_TRUE(control->finished());
    EXPECT_EQ(control->exitStatus(), 0);
}

TEST_F(ConnectedLbControlTest, ControllerCloseEndsTheProgram) {
    // Closing the controller's end.
    peer.reset();
    ASSERT_TRUE(test::runUntil(reactor, [&] { return control->finished(); }));
    EXPECT_EQ(control->exitStatus(), 0);
}

TEST(LbControlConnect, GivesUpHalfASecondAfterTheSixthRefusal) {
    test::ManualTimerReactor reactor;
    Quorvant supervisor(&reactor);
    // Nothing listens there, so every connect is refused.
    Ptr<LbControl> control = new LbControl(&reactor, test::loopbackAddress(test::unusedPort()), &supervisor);
    control->connect();
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each refusal arms the next try half a second on.
        ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.heldTimers() == 1; }));
        // The nth retry is due at n × 500000 µs of manual time.
        EXPECT_EQ(reactor.nextExpiry(), TimeValue(500000 * u64(attempt)));
        EXPECT_FALSE(control->finished());
        ASSERT_TRUE(reactor.fireNext());
    }
    // After the sixth fired retry, the control finishes with status 0, has counted 6 retries and
    // holds no timer.
    EXPECT_TRUE(control->finished());
    EXPECT_EQ(control->retryCount(), 6);
    EXPECT_EQ(control->exitStatus(), 0);
    EXPECT_EQ(reactor.heldTimers(), 0u);
}

}  // namespace
}  // namespace kestiv
