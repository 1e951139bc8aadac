// SocketHandle: one owner, one close; and the single reader of IPv4 address texts.
#include <errno.h>
#include <fcntl.h>

#include <utility>

#include <gtest/gtest.h>

#include "platform/Ipv4Address.h"
#include "platform/Socket.h"
#include "platform/SocketHandle.h"

namespace kestiv {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SocketHandle, ClosesExactlyOnceWhereverOwnershipEnds) {
    const int a = createTcpSocket();
    ASSERT_GE(a, 0);
    {
        SocketHandle first(a);
        SocketHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), a);
        SocketHandle third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(a));  // moves never close
        EXPECT_EQ(third.get(), a);
    }
    EXPECT_FALSE(isOpen(a));

    // release() hands the descriptor on unclosed; reset() closes the old one and takes the new.
    SocketHandle owner(createTcpSocket());
    const int b = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(isOpen(b));
    const int c = createTcpSocket();
    owner.reset(b);
    owner.reset(b);  // the same descriptor again is not closed under its owner
    EXPECT_TRUE(isOpen(b));
    owner.reset(c);
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(c));

    // close() reports the close; a second close, and the destructor, have nothing left to close.
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(isOpen(c));
    EXPECT_EQ(owner.close(), -1);
}

TEST(SocketHandle, CleanUpKeepsTheErrorBeingReported) {
    SocketHandle handle(createTcpSocket());
    setSocketError(ECONNREFUSED);
    handle.reset();
    EXPECT_EQ(socketError(), WSAECONNREFUSED);
    { SocketHandle dropped(createTcpSocket()); setSocketError(ETIMEDOUT); }
    EXPECT_EQ(socketError(), WSAETIMEDOUT);
    EXPECT_FALSE(SocketHandle(-5));  // any negative number is "none"
}

TEST(Ipv4Address, ReadsTheStandardFormsAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
    };
    for (const Case& c : {Case{"10.1.2.3", true, 0x0A010203}, Case{"0.0.0.0", true, 0},
                          Case{"127.1", true, 0x7F000001}, Case{"1.2.300", true, 0x0102012C},
                          Case{"1.16777215", true, 0x01FFFFFF}, Case{"3232235777", true, 0xC0A80101},
                          Case{"0x7f.0.0.1", true, 0x7F000001}, Case{"010.0.0.1", true, 0x08000001},
                          Case{"255.255.255.254", true, 0xFFFFFFFE},
                          // all ones cannot be told from a failure by the standard conversion
                          Case{"255.255.255.255", false, 0}, Case{"4294967295", false, 0},
                          Case{"1.2.3.256", false, 0}, Case{"1.16777216", false, 0}, Case{"4294967296", false, 0},
                          Case{"1.2.3.4.5", false, 0}, Case{"1.2.3.4.", false, 0}, Case{".1.2.3", false, 0},
                          Case{"1..2", false, 0}, Case{"", false, 0}, Case{"08.0.0.1", false, 0},
                          Case{"0x", false, 0}, Case{"localhost", false, 0}, Case{"1.2.3.4 ", false, 0},
                          Case{" 1.2.3.4", false, 0}, Case{"1.2.3.4\r\nHost: x", false, 0},
                          Case{"-1.2.3.4", false, 0}, Case{"+1.2.3.4", false, 0}}) {
        SCOPED_TRACE(c.text);
        std::uint32_t address = 0x5A5A5A5A;
        ASSERT_EQ(parseIpv4Address(c.text, address), c.ok);
        EXPECT_EQ(address, c.ok ? c.address : 0x5A5A5A5A);
    }
    std::uint32_t address = 0;
    EXPECT_FALSE(parseIpv4Address(std::string_view("1.2.3.4\0", 8), address));  // an embedded NUL
}

}  // namespace
}  // namespace kestiv
