// Socket layer and helpers: error mapping, diagnostics, options, buffer sizing, binding, sending.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/SocketVector.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

// Counts the entries of /proc/self/fd. The count includes "." and ".." and the directory's own
// descriptor, but only differences between two calls are used, so these extras cancel.
int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

// Reads an int-valued SOL_SOCKET option and records a test failure if getsockopt fails.
int option(int fd, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, name, &value, &length));
    return value;
}

// The message of an Exception thrown by `f`, without its location and stack dump lines.
template <typename F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (const Exception& e) {
        std::string text = e.what();
        // what() has the form "location:line: message\n...", so the message starts after the first
        // ": " and runs to the first newline.
        std::size_t start = text.find(": ") + 2;
        return text.substr(start, text.find('\n') - start);
    }
    return "(nothing thrown)";
}

// setSocketError stores an errno value, and socketError returns its Winsock-style code. Several
// errno values share one code: EADDRNOTAVAIL gives WSAEADDRINUSE and ENOMEM gives WSAENOBUFS. An
// unmapped value such as ENOENT comes back unchanged.
TEST(SocketErrorTest, ErrnoValuesMapToWinsockCodes) {
    const struct {
        int errnoValue;
        int expected;
    } cases[] = {
        {EAGAIN, WSAEWOULDBLOCK},  {EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEWOULDBLOCK},
        {EINTR, WSAEINTR},         {EISCONN, WSAEISCONN},         {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRINUSE}, {EINVAL, WSAEINVAL},      {EMFILE, WSAEMFILE},
        {ENFILE, WSAEMFILE},       {ENOBUFS, WSAENOBUFS},         {ENOMEM, WSAENOBUFS},
        {ECONNABORTED, WSAECONNABORTED}, {ECONNREFUSED, WSAECONNREFUSED}, {ENOENT, ENOENT},
    };
    for (const auto& c : cases) {
        setSocketError(c.errnoValue);
        EXPECT_EQ(c.expected, socketError()) << "errno " << c.errnoValue;
    }
}

// wsaErrorText is "WSA:" followed by the errno number (ECONNREFUSED is 111 here). logSocketError
// writes the message, ", ", that text, a space and a newline to stderr, and errno must survive it.
TEST(SocketErrorTest, DiagnosticsCarryTheErrnoAndKeepIt) {
    setSocketError(ECONNREFUSED);
    EXPECT_EQ("WSA:111", wsaErrorText());
    testing::internal::CaptureStderr();
    logSocketError("connect failed");
    EXPECT_EQ("connect failed, WSA:111 \n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(ECONNREFUSED, errno);
    {
        // The saver puts back, when it leaves scope, the errno it saw when it was created, so the
        // EBADF set inside does not last.
        SocketErrorSaver keep;
        setSocketError(EBADF);
    }
    EXPECT_EQ(ECONNREFUSED, errno);
}

// Init and cleanup move a user count, so each init needs a matching cleanup. The test compares
// against the count it found rather than against zero.
TEST(SocketLayerTest, StartAndCleanupAreCounted) {
    const int before = socketLayerUsers();
    EXPECT_TRUE(initSocketLayer());
    EXPECT_EQ(before + 1, socketLayerUsers());
    cleanupSocketLayer();
    EXPECT_EQ(before, socketLayerUsers());
}

// Each helper throws its own message text. The expected stderr shows what also gets logged:
// setReuseAddr and the local lookup log errno 9 for the unused descriptor, the peer lookup logs
// 107 for the unconnected socket, and setNonBlocking logs nothing.
TEST(CrossPlatformTest, HelpersThrowTheirTextsOnFailure) {
    test::Fd unconnected(createTcpSocket());
    const int closedFd = 1 << 20;  // beyond any open descriptor
    // A negative descriptor is passed over without throwing.
    setNonBlocking(-1);  // left alone
    EXPECT_EQ("ioctlsocket() failed", thrownMessage([&] { setNonBlocking(closedFd); }));
    sockaddr_in out{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(" error setting SO_REUSEADDR", thrownMessage([&] { setReuseAddr(closedFd); }));
    EXPECT_EQ("call to getsocketname() failed", thrownMessage([&] { getLocalAddress(closedFd, out); }));
    EXPECT_EQ("call to getsocketname() failed",
              thrownMessage([&] { getPeerAddress(unconnected.get(), out); }));
    EXPECT_EQ(" setsockopt : SO_REUSEADDR , WSA:9 \ncall to getsocketname() failed, WSA:9 \n"
              "call to getsocketname() failed, WSA:107 \n",
              testing::internal::GetCapturedStderr());
}

TEST(CrossPlatformTest, AddressesOfAConnectedPair) {
    test::SocketPair pair = test::connectedPair();
    sockaddr_in local{}, peer{};
    getLocalAddress(pair.client.get(), local);
    getPeerAddress(pair.server.get(), peer);
    EXPECT_EQ(local.sin_port, peer.sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);
}

// A send that would raise SIGPIPE (the connection is gone, or our side can no longer write)
// must fail with an error and leave the process running: inside a browser the signal would end
// the browser.
TEST(CrossPlatformTest, SendToAGonePeerFailsWithoutSignal) {
    // Three bytes go out while both ends are open. The server end is then closed with them unread.
    test::SocketPair pair = test::connectedPair();
    EXPECT_EQ(3, sendBytes("abc", 3, pair.client.get()));
    pair.server.reset();  // unread data: the close resets the connection
    int result = 0;
    // Sends just after the reset may still succeed, so up to 100 attempts are made until one
    // returns a negative result.
    for (int i = 0; i < 100 && result >= 0; ++i) result = sendBytes("abc", 3, pair.client.get());
    EXPECT_EQ(-1, result);
    // Both the reset and the later EPIPE are reported as WSAECONNRESET.
    EXPECT_EQ(WSAECONNRESET, socketError());
    // The reset is reported once; every later send fails with EPIPE, the one that signals.
    EXPECT_EQ(-1, sendBytes("abc", 3, pair.client.get()));
    EXPECT_EQ(WSAECONNRESET, socketError());
    // A negative length fails as WSAEINVAL rather than as a connection error.
    EXPECT_EQ(-1, sendBytes("abc", -1, pair.client.get()));  // a bad length is an error of its own
    EXPECT_EQ(WSAEINVAL, socketError());

    // Our own write side shut: the first send already fails with EPIPE, vectored or not.
    pair = test::connectedPair();
    ASSERT_EQ(0, ::shutdown(pair.client.get(), SHUT_WR));
    EXPECT_EQ(-1, sendBytes("abc", 3, pair.client.get()));
    EXPECT_EQ(WSAECONNRESET, socketError());
    char data[] = "abc";
    iovec iov[2] = {{data, 1}, {data + 1, 2}};
    // The vectored send covers "a" and "bc" in two iovecs and must fail the same way as the plain
    // send.
    EXPECT_EQ(-1, sendVector(pair.client.get(), iov, 2));
    EXPECT_EQ(WSAECONNRESET, socketError());
}

// Only the two buffer-size options have names; any other option gets "UNKNOWN_OPTION".
TEST(SocketBufferTest, OptionNames) {
    EXPECT_STREQ("SO_SNDBUF", socketOptionName(SO_SNDBUF));
    EXPECT_STREQ("SO_RCVBUF", socketOptionName(SO_RCVBUF));
    EXPECT_STREQ("UNKNOWN_OPTION", socketOptionName(SO_REUSEADDR));
}

// Changing SO_RCVBUF must leave SO_SNDBUF as it was. The size asked for, half the default plus
// 4096, is chosen so that the reported value changes. A non-buffer option is refused with false.
TEST(SocketBufferTest, SetReceiveBufferLeavesTheSendBuffer) {
    test::Fd fd(createTcpSocket());
    const int send = option(fd.get(), SO_SNDBUF);
    const int receive = option(fd.get(), SO_RCVBUF);
    EXPECT_TRUE(setSocketBuffer(SO_RCVBUF, fd.get(), receive / 2 + 4096));
    EXPECT_NE(receive, option(fd.get(), SO_RCVBUF));
    EXPECT_EQ(send, option(fd.get(), SO_SNDBUF));
    EXPECT_FALSE(setSocketBuffer(SO_REUSEADDR, fd.get(), 1));
    EXPECT_TRUE(setSendBufferSize(fd.get(), 8192));
    EXPECT_EQ(2 * 8192, option(fd.get(), SO_SNDBUF));  // Linux reports twice the size asked for
}

TEST(SocketBufferTest, GrowNeverLowersTheBuffer) {
    test::Fd fd(createTcpSocket());
    // Starting from a known small size makes the growth to 65536 visible.
    ASSERT_TRUE(setSocketBuffer(SO_RCVBUF, fd.get(), 16384));
    const int small = option(fd.get(), SO_RCVBUF);
    // growSocketBuffer raises the buffer to at least the size asked for, and returns false for a
    // non-buffer option or a negative descriptor.
    EXPECT_TRUE(growSocketBuffer(fd.get(), 65536, SO_RCVBUF));
    const int grown = option(fd.get(), SO_RCVBUF);
    EXPECT_GT(grown, small);
    EXPECT_TRUE(growSocketBuffer(fd.get(), grown / 2, SO_RCVBUF));  // already larger: nothing
    EXPECT_EQ(grown, option(fd.get(), SO_RCVBUF));
    EXPECT_FALSE(growSocketBuffer(fd.get(), 65536, SO_KEEPALIVE));
    EXPECT_FALSE(growSocketBuffer(-1, 65536, SO_RCVBUF));
}

// The ports are tried in list order. taken.port is held by a listener, so the socket must end up
// on `free`, with and without address reuse.
TEST(BindingTest, FirstFreePortOfTheList) {
    test::LoopbackListener taken = test::listenOnLoopback();
    const u16 free = test::unusedPort();
    for (bool reuse : {false, true}) {
        test::Fd fd(bindFirstFreePort(reuse, test::loopbackAddress(0), {taken.port, free}));
        ASSERT_TRUE(fd) << reuse;
        EXPECT_EQ(free, test::localPort(fd.get()));
    }
}

TEST(BindingTest, AllPortsTakenReturnsMinusOneAndLeavesNothingOpen) {
    test::LoopbackListener a = test::listenOnLoopback(), b = test::listenOnLoopback();
    // Counted after both listeners are open, so only the calls below can change the total. Equal
    // counts afterwards mean every failed attempt closed its socket.
    const int before = openDescriptors();
    for (bool reuse : {false, true}) {
        // Every port in the list is held, so the result is -1 with WSAEADDRINUSE left as the
        // error.
        EXPECT_EQ(-1, bindFirstFreePort(reuse, test::loopbackAddress(0), {a.port, b.port})) << reuse;
        EXPECT_EQ(WSAEADDRINUSE, socketError());
    }
    EXPECT_EQ(-1, bindTcpSocket(test::loopbackAddress(a.port)));
    EXPECT_EQ(before, openDescriptors());
}

// The system chooses the port here, so the test only asks for a nonzero local port rather than
// 4321. The socket must also carry SO_REUSEADDR and close-on-exec.
TEST(BindingTest, AnyPortLetsTheSystemChoose) {
    test::Fd fd(bindTcpSocketAnyPort(test::loopbackAddress(4321)));
    ASSERT_TRUE(fd);
    EXPECT_NE(0, test::localPort(fd.get()));
    EXPECT_EQ(1, option(fd.get(), SO_REUSEADDR));
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace kestiv
