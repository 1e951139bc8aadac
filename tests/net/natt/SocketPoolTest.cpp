// Tests of the shared-port socket pool on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/CrossPlatform.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "net/natt/SocketPool.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

// The same process-wide reactor the pools register their listeners on.
SelectReactor& reactor() { return *SelectReactor::instance(); }

// Port 0 lets the pool's first bind pick a free port, which address() then reports.
sockaddr_in anyLocal() { return makeSockAddr(0x7F000001, 0); }

struct Accepts {
    std::vector<test::Fd> fds;
    void accepted(int fd, sockaddr_in) { fds.emplace_back(fd); }
};

// Reads an integer SOL_SOCKET option; if getsockopt fails, 0 is returned.
int bufferSize(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(fd, SOL_SOCKET, option, &size, &length);
    return size;
}

TEST(SocketPoolTest, EverySocketAndTheListenerShareOnePortWhileConnectionsAreUp) {
    Ptr<SocketPool> pool(new SocketPool(&reactor(), 0, 0, anyLocal()));
    ASSERT_TRUE(pool->portKnown());
    const u16 port = ntohs(pool->address().sin_port);
    ASSERT_NE(port, 0);

    // Two connections out of the pool to two different servers, both from the pool's port.
    test::LoopbackListener one = test::listenOnLoopback(), two = test::listenOnLoopback();
    // take() hands out new sockets already bound to the pool's port; since each goes to a
    // different server, the two connections differ in their remote end and both connects succeed.
    test::Fd a(pool->take()), b(pool->take());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(test::localPort(a.get()), port);
    EXPECT_EQ(test::localPort(b.get()), port);
    sockaddr_in oneAddress = one.address();
    ASSERT_EQ(::connect(a.get(), reinterpret_cast<const sockaddr*>(&oneAddress), sizeof oneAddress), 0);
    sockaddr_in twoAddress = two.address();
    ASSERT_EQ(::connect(b.get(), reinterpret_cast<const sockaddr*>(&twoAddress), sizeof twoAddress), 0);

    // The listener on the same port takes a connection in while those are up.
    Accepts accepts;
    // The listener binds the very port the two outgoing sockets use.
    auto listener = pool->listen(makeCallback<&Accepts::accepted>(&accepts));
    ASSERT_TRUE(listener);
    EXPECT_EQ(ntohs(listener->localAddress().sin_port), port);
    test::Fd in(createTcpSocket());
    sockaddr_in target = makeSockAddr(0x7F000001, port);
    ASSERT_EQ(::connect(in.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    EXPECT_TRUE(test::runUntil(reactor(), [&] { return accepts.fds.size() == 1; }));
}

TEST(SocketPoolTest, TwoPoolsGetDifferentPorts) {
    Ptr<SocketPool> a(new SocketPool(&reactor(), 0, 0, anyLocal())), b(new SocketPool(&reactor(), 0, 0, anyLocal()));
    // Each pool binds its own free port on construction.
    EXPECT_NE(a->address().sin_port, b->address().sin_port);
}

TEST(SocketPoolTest, FailedFirstBindLeavesThePortUnknownAndTriesAgain) {
    // 192.0.2.1 is not an address of this machine: the bind fails.
    Ptr<SocketPool> pool(new SocketPool(&reactor(), 0, 0, makeSockAddr(0xC0000201, 0)));
    EXPECT_FALSE(pool->portKnown());
    Accepts accepts;
    // listen and take both fail here, returning an empty listener and -1.
    EXPECT_FALSE(pool->listen(makeCallback<&Accepts::accepted>(&accepts)));
    EXPECT_EQ(pool->take(), -1);
    EXPECT_FALSE(pool->portKnown());
}

TEST(SocketPoolTest, BufferSizesApplyOnlyWhenPositive) {
    Ptr<SocketPool> plain(new SocketPool(&reactor(), 0, 0, anyLocal()));
    // Zero leaves the system default, while positive sizes raise both buffers above it.
    Ptr<SocketPool> sized(new SocketPool(&reactor(), 400000, 300000, anyLocal()));
    test::Fd system(createTcpSocket()), p(plain->take()), s(sized->take());
    EXPECT_EQ(bufferSize(p.get(), SO_RCVBUF), bufferSize(system.get(), SO_RCVBUF));
    EXPECT_EQ(bufferSize(p.get(), SO_SNDBUF), bufferSize(system.get(), SO_SNDBUF));
    EXPECT_GT(bufferSize(s.get(), SO_RCVBUF), bufferSize(system.get(), SO_RCVBUF));
    EXPECT_GT(bufferSize(s.get(), SO_SNDBUF), bufferSize(system.get(), SO_SNDBUF));
}

TEST(SocketPoolTest, DestroyingThePoolLeavesTakenSocketsOpen) {
    int taken = -1;
    {
        Ptr<SocketPool> pool(new SocketPool(&reactor(), 0, 0, anyLocal()));
        // The pool hands this descriptor to the caller, and it outlives the pool.
        taken = pool->take();
    }
    test::Fd keep(taken);
    EXPECT_NE(test::localPort(taken), 0);  // still open and bound
}

}  // namespace
}  // namespace kestiv
