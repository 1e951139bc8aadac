// Non-blocking connects on loopback: success, refusal, time-out, misuse and teardown.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Connector.h"
#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/NullHandler.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

// F_GETFD fails on a descriptor that is not open, so this reports whether `fd` is still open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Owns the connector through a Ptr and records each completion with the socket error of the moment.
struct Owner {
    struct Call {
        int fd;
        int error;
        u16 port;
    };

    void onConnected(Ptr<Connector> self, const sockaddr_in& target, int fd) {
        // The callback must receive the same connector the owner holds.
        EXPECT_EQ(connector, self);
        calls.push_back({fd, socketError(), ntohs(target.sin_port)});
        // Only a non-negative fd means success; `connected` takes ownership of it.
        if (fd >= 0) connected.reset(fd);
        // Drops the owner's only Ptr from inside the callback.
        if (dropInside) connector.reset();
    }
    Connector::Completion callback() { return makeCallback<&Owner::onConnected>(this); }

    Ptr<Connector> connector;
    std::vector<Call> calls;
    test::Fd connected;
    bool dropInside = false;
};

class ConnectorTest : public ::testing::Test {
protected:
    void start(u16 port, int fd = -1) {
        // An fd of -1 lets the connector create its socket; a given fd is used with its existing
        // binding.
        owner.connector = new Connector(&reactor, fd, owner.callback(), test::loopbackAddress(port));
    }
    bool waitForCall() { return test::runUntil(reactor, [&] { return !owner.calls.empty(); }); }
    void expectNoInterest() {
        // After completion or destruction, the connector must leave no registered handle and no
        // timer.
        EXPECT_TRUE(reactor.no_handles());
        EXPECT_EQ(0u, reactor.timer_count());
    }

    SelectReactor reactor;
    Owner owner;
};

TEST_F(ConnectorTest, ConnectsAndHandsTheSocketOver) {
    test::LoopbackListener server = test::listenOnLoopback();
    start(server.port);
    owner.dropInside = true;  // the Ptr passed in keeps the connector alive through the call
    // 0 means the connect is pending; the result arrives through the callback.
    ASSERT_EQ(0, owner.connector->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)));
    EXPECT_TRUE(owner.connector->connecting());
    ASSERT_TRUE(waitForCall());
    ASSERT_EQ(1u, owner.calls.size());
    EXPECT_GE(owner.calls[0].fd, 0);
    EXPECT_EQ(server.port, owner.calls[0].port);
    EXPECT_FALSE(owner.connector);
    expectNoInterest();
    test::Fd accepted = test::acceptWithin(server.fd.get());
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(test::sendAll(owner.connected.get(), "hi"));
    EXPECT_EQ("hi", test::recvExactly(accepted.get(), 2));
}

TEST_F(ConnectorTest, UsesAGivenSocketWithItsOwnBinding) {
    test::LoopbackListener server = test::listenOnLoopback();
    // A socket bound to a loopback port chosen by the system, so its local port can be checked
    // after the connect.
    const int bound = bindTcpSocketAnyPort(test::loopbackAddress(0));
    ASSERT_GE(bound, 0);
    const u16 localPort = test::localPort(bound);
    start(server.port, bound);
    ASSERT_EQ(0, owner.connector->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)));
    ASSERT_TRUE(waitForCall());
    EXPECT_EQ(bound, owner.calls[0].fd);
    // The same local port shows the connector used the given socket instead of creating one.
    EXPECT_EQ(localPort, test::localPort(owner.connected.get()));
    // After hand-over the connector no longer holds the socket.
    EXPECT_EQ(-1, owner.connector->fd());
}

TEST_F(ConnectorTest, RefusedConnectCallsBackOnceWithMinusOne) {
    start(test::unusedPort());
    ASSERT_EQ(0, owner.connector->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)));
    ASSERT_TRUE(waitForCall());
    // Running 20 ms more checks that no second callback follows the first.
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    ASSERT_EQ(1u, owner.calls.size());
    EXPECT_EQ(-1, owner.calls[0].fd);
    EXPECT_EQ(WSAECONNREFUSED, owner.calls[0].error);
    expectNoInterest();
    // The failed socket stays with the connector until it goes.
    const int kept = owner.connector->fd();
    ASSERT_GE(kept, 0);
    EXPECT_FALSE(owner.connector->connecting());
    owner.connector.reset();
    // Destroying the connector closes the socket it kept.
    EXPECT_FALSE(isOpen(kept));
}

// A listener whose accept queue is full: further connects stay unanswered (SYNs are dropped).
struct Unanswering {
    Unanswering() : server(test::listenOnLoopback(0)) {
        // Four non-blocking connects that are never accepted occupy the queue; their results are
        // ignored.
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(createTcpSocket());
            setNonBlocking(fillers.back().get());
            sockaddr_in target = server.address();
            connectSocket(fillers.back().get(), target);
        }
    }
    test::LoopbackListener server;
    std::vector<test::Fd> fillers;
};

TEST_F(ConnectorTest, TimeOutCallsBackFromTheTimerAndDropsInterest) {
    Unanswering server;
    start(server.server.port);
    ASSERT_EQ(0, owner.connector->connect(TimeValue::fromMilliseconds(50)));
    const int fd = owner.connector->fd();
    // While pending, the connector watches only for writability and exceptions, and holds one
    // timer for the deadline.
    EXPECT_EQ(Reactor::WriteMask | Reactor::ExceptMask, reactor.registered_mask(fd));
    EXPECT_EQ(1u, reactor.timer_count());
    ASSERT_TRUE(waitForCall());
    ASSERT_EQ(1u, owner.calls.size());
    EXPECT_EQ(-1, owner.calls[0].fd);
    // The deadline path reports WSAETIMEDOUT as the socket error.
    EXPECT_EQ(WSAETIMEDOUT, owner.calls[0].error);
    expectNoInterest();
}

TEST_F(ConnectorTest, MisuseAndUnexpectedEventsThrow) {
    Unanswering server;
    start(server.server.port);
    ASSERT_EQ(0, owner.connector->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)));
    // Each misuse is applied while the connect is pending. Adding 100 gives a descriptor other
    // than the connector's own. Input events are rejected because only write and exception
    // interest is registered.
    const struct {
        void (*call)(Connector&);
        const char* text;
    } misuses[] = {
        {[](Connector& c) { c.connect(TimeValue::fromSeconds(test::WaitLimitSeconds)); }, ": bad state\n"},
        {[](Connector& c) { c.handle_output(c.fd() + 100); }, ": bad state\n"},
        {[](Connector& c) { c.handle_exception(c.fd() + 100); }, ": bad state\n"},
        {[](Connector& c) { c.handle_timeout(TimeValue::steadyNow(), c.fd() + 100); }, ": bad state\n"},
        {[](Connector& c) { c.handle_input(c.fd()); }, ": should never happen\n"},
    };
    for (const auto& misuse : misuses)
        EXPECT_TRUE(test::throwsException([&] { misuse.call(*owner.connector); }, misuse.text));
    // None of the rejected calls ended the pending connect.
    EXPECT_TRUE(owner.connector->connecting());
    // Destroyed while connecting: interest and timer go with it, no callback.
    owner.connector.reset();
    expectNoInterest();
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(ConnectorTest, RefusedRegistrationLeavesNoTimerAndNoCallback) {
    test::NullHandler other;
    Unanswering server;
    start(server.server.port);
    const int fd = owner.connector->fd();
    // Occupying the descriptor makes the connector's registration fail.
    reactor.register_handler(fd, &other, Reactor::ReadMask);
    EXPECT_THROW(owner.connector->connect(TimeValue::fromMilliseconds(1)), const char*);
    EXPECT_FALSE(owner.connector->connecting());
    // The refused registration leaves no deadline timer behind.
    EXPECT_EQ(0u, reactor.timer_count());
    reactor.remove_handler(fd, Reactor::AllMasks);
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(ConnectorTest, ImmediateErrorReturnsItWithoutCallback) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    test::Fd other(sv[1]);
    // An AF_UNIX socket cannot connect to an IPv4 address, so connect returns -1 at once and no
    // callback follows.
    start(test::unusedPort(), sv[0]);  // not an IPv4 socket: the connect fails at once
    EXPECT_EQ(-1, owner.connector->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)));
    EXPECT_FALSE(owner.connector->connecting());
    expectNoInterest();
    test::runFor(reactor, TimeValue::fromMilliseconds(10));
    EXPECT_TRUE(owner.calls.empty());
}

}  // namespace
}  // namespace kestiv
