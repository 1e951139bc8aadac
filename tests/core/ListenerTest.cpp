// Accepting through the reactor, listen failures and the back-off when descriptors run out.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "core/Listener.h"
#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

// F_GETFD fails on a closed descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Keeps each accepted descriptor, wrapped in test::Fd so the test owns it, with its peer address,
// both in accept order.
struct Owner {
    void onAccept(int fd, sockaddr_in peer) {
        accepted.emplace_back(fd);
        peers.push_back(peer);
    }
    Listener::AcceptCallback callback() { return makeCallback<&Owner::onAccept>(this); }

    std::vector<test::Fd> accepted;
    std::vector<sockaddr_in> peers;
};

class ListenerTest : public ::testing::Test {
protected:
    // Binds a fresh socket to an ephemeral loopback port and hands it to a Listener registered on
    // the test reactor.
    std::shared_ptr<Listener> listen() {
        return std::make_shared<Listener>(&reactor, bindTcpSocketAnyPort(test::loopbackAddress(0)),
                                          owner.callback(), 16);
    }
    // A blocking connect to the listener; it completes through the accept queue.
    test::Fd connectTo(const Listener& listener) {
        test::Fd client(createTcpSocket());
        EXPECT_EQ(0, connectSocket(client.get(), listener.localAddress()));
        return client;
    }

    SelectReactor reactor;
    Owner owner;
};

TEST_F(ListenerTest, AcceptsNonBlockingSocketsWithThePeerAddress) {
    auto listener = listen();
    // Port 0 was requested, so a nonzero port shows that localAddress reports the one the kernel
    // chose.
    EXPECT_NE(0, listener->localAddress().sin_port);
    EXPECT_EQ(test::localPort(listener->fd()), ntohs(listener->localAddress().sin_port));
    test::Fd first = connectTo(*listener), second = connectTo(*listener);
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.accepted.size() == 2; }));
    const int fd = owner.accepted[0].get();
    // Accepted sockets come back non-blocking and close-on-exec.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The peer address passed to the callback is each client's own local port, in connect order.
    EXPECT_EQ(test::localPort(first.get()), ntohs(owner.peers[0].sin_port));
    EXPECT_EQ(test::localPort(second.get()), ntohs(owner.peers[1].sin_port));
    ASSERT_TRUE(test::sendAll(second.get(), "x"));
    // Data from the second client reaches the second accepted socket, so descriptors and peers are
    // paired correctly.
    EXPECT_EQ("x", test::recvExactly(owner.accepted[1].get(), 1));
}

TEST_F(ListenerTest, DestructionUnregistersAndClosesTheSocket) {
    auto listener = listen();
    const int fd = listener->fd();
    EXPECT_EQ(Reactor::ReadMask, reactor.registered_mask(fd));
    listener.reset();
    // Destruction removes the only registration and closes the listening descriptor.
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(ListenerTest, ListenFailureClosesTheSocketAndThrows) {
    // A UDP socket makes listen() fail.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    try {
        Listener listener(&reactor, udp, owner.callback(), 1);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(": call to listen() failed\n"));
    }
    // The constructor closes the socket it was given even though it throws, and registers nothing.
    EXPECT_FALSE(isOpen(udp));
    EXPECT_TRUE(reactor.no_handles());
}

TEST_F(ListenerTest, UnexpectedEventsThrow) {
    auto listener = listen();
    const int fd = listener->fd();
    // Only input on its own descriptor is expected; output, exception events and a foreign
    // descriptor all throw.
    EXPECT_TRUE(test::throwsException([&] { listener->handle_output(fd); }, ": should never happen\n"));
    EXPECT_TRUE(test::throwsException([&] { listener->handle_exception(fd); }, ": should never happen\n"));
    EXPECT_TRUE(test::throwsException([&] { listener->handle_input(fd + 100); }, ": bad state\n"));
}

// Runs in a child process: it lowers its descriptor limit to make accept fail with EMFILE.
void backOffScenario() {
    // A gtest assertion cannot fail a death-test child, so each failed step prints its name and
    // exits with 1, which EXPECT_EXIT then sees.
    auto check = [](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            _exit(1);
        }
    };
    SelectReactor reactor;
    Owner owner;
    Listener listener(&reactor, bindTcpSocketAnyPort(test::loopbackAddress(0)), owner.callback(), 16);
    // One accept before the limit: the sanitizers' first checks of these calls need descriptors.
    test::Fd warmUp(createTcpSocket()), client(createTcpSocket());
    check(connectSocket(warmUp.get(), listener.localAddress()) == 0, "connect");
    check(test::runUntil(reactor, [&] { return owner.accepted.size() == 1; }), "first accept");
    check(connectSocket(client.get(), listener.localAddress()) == 0, "connect");

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Caps open descriptors at 256 so the loop below can exhaust them quickly.
    limit.rlim_cur = 256;
    check(setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
    std::vector<test::Fd> fillers;
    // Duplicates a socket until dup fails, filling every free descriptor slot.
    for (int fd; (fd = dup(client.get())) >= 0;) fillers.emplace_back(fd);
    check(errno == EMFILE, "descriptors exhausted");

    // The pending connection makes the listener readable; its accept then fails because no
    // descriptor is left.
    check(reactor.work_pending(TimeValue::fromSeconds(2)) && reactor.perform_work(), "accept attempt");
    const TimeValue pausedAt = TimeValue::steadyNow();
    // On EMFILE the listener unregisters and arms exactly one timer instead of calling back.
    check(!listener.registered() && reactor.no_handles(), "listener paused");
    check(reactor.timer_count() == 1 && owner.accepted.size() == 1, "back-off timer, no callback");

    // Frees the descriptors; the queued connection can only be accepted once the timer has
    // registered the listener again.
    fillers.clear();
    check(test::runUntil(reactor, [&] { return owner.accepted.size() == 2; }), "accepted after the pause");
    // The 490 ms floor leaves 10 ms of slack under the half-second pause.
    check(TimeValue::steadyNow() - pausedAt >= TimeValue::fromMilliseconds(490), "paused for 0.5 s");
    check(listener.registered() && reactor.timer_count() == 0, "listening again");
    _exit(0);
}

TEST(ListenerBackOffTest, AcceptFailingWithEmfilePausesHalfASecond) {
    // The threadsafe style runs the child by re-executing the test binary rather than only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(backOffScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestiv
