/*
 * Tests HttpClientConnection against a scripted loopback HTTP server, with a SelectReactor driven
 * on the test thread. StreamOwner holds the connection and receives its four callbacks: on connect
 * it sends a GET, on data it reads up to a set number of bytes, and on error or close it may drop
 * its reference. Tests then check that a released connection leaves no reactor handle or timer.
 * The cases cover header ends split across receives, the exact header size cap, bytes left unread
 * and offered again by timer, a first send blocked by a full send buffer, a refused connect, and
 * reconnecting.
 */
#include "core/HttpClientConnection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

using test::runUntil;

// A player-like owner: sends the request when connected and takes at most `take` bytes per
// onData (0: the whole 32768-byte read).
struct StreamOwner {
    Ptr<HttpClientConnection> connection;
    // 0 means the one-argument read, which can return up to ReadLimit bytes.
    u32 take = 0;
    std::string path = "/live";
    std::string body;
    int connected = 0, dataCalls = 0, errors = 0, closed = 0;
    bool releaseOnEnd = true;
    bool releaseOnData = false;
    // Runs just before sendRequest, so a test can prepare the socket before the request is
    // written.
    std::function<void()> beforeRequest;

    void onConnected() {
        ++connected;
        if (beforeRequest) beforeRequest();
        connection->sendRequest("GET", path);
    }
    void onData(HttpClientConnection* c) {
        ++dataCalls;
        // The buffer matches the most the read can return: `take` bytes, or ReadLimit for the
        // one-argument read.
        std::vector<char> out(take ? take : HttpClientConnection::ReadLimit);
        u32 n = take ? c->read(take, out.data()) : c->read(out.data());
        body.append(out.data(), n);
        // Releases the connection from inside its own data callback. The test using it expects no
        // further callback after that.
        if (releaseOnData) connection.reset();
    }
    void onError() {
        ++errors;
        if (releaseOnEnd) connection.reset();
    }
    void onClosed() {
        ++closed;
        if (releaseOnEnd) connection.reset();
    }
    bool ended() const { return errors + closed > 0; }
};

// The connection's own socket: the one whose peer is `server`.
int socketConnectedTo(const sockaddr_in& server) {
    // Scans descriptors 3 to 1023 and returns the first whose peer address and port equal the
    // server's, or -1 if none does.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == server.sin_port && peer.sin_addr.s_addr == server.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

class HttpClientConnectionTest : public ::testing::Test {
protected:
    // connect must return 0. A refused connect still returns 0 and reports the failure later
    // through onError.
    void open(const sockaddr_in& address) {
        owner.connection = new HttpClientConnection(
            address, &reactor, makeCallback<&StreamOwner::onConnected>(&owner),
            makeCallback<&StreamOwner::onData>(&owner), makeCallback<&StreamOwner::onError>(&owner),
            makeCallback<&StreamOwner::onClosed>(&owner));
        ASSERT_EQ(owner.connection->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)), 0);
    }
    // Connects to the scripted server and checks the request it receives.
    void openAndAccept() {
        open(server.address());
        ASSERT_TRUE(server.accept());
        // An HTTP/1.0 GET with no headers at all.
        EXPECT_EQ(server.request(), "GET " + owner.path + " HTTP/1.0\r\n\r\n");
    }
    // Runs the reactor until onError or onClosed has been called.
    bool ended() { return runUntil(reactor, [&] { return owner.ended(); }); }

    SelectReactor reactor;
    test::ScriptedHttpServer server{reactor};
    StreamOwner owner;
};

// Only the bytes after the blank line reach the owner. After the close, the connection released in
// onClosed must leave the reactor with no handles.
TEST_F(HttpClientConnectionTest, HeaderAndBodyInOneSegment) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\nFIRST");
    EXPECT_EQ(owner.body, "FIRST");
    server.send("SECOND");
    EXPECT_EQ(owner.body, "FIRSTSECOND");
    server.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.errors, 0);
    EXPECT_TRUE(reactor.no_handles());
}

// The "\r\n\r\n" ending is split into "\r" and "\n" across receives. Bytes after it, including a
// further "\r\n", are body.
TEST_F(HttpClientConnectionTest, BlankLineSplitAcrossSegments) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\nX: y\r\n\r");
    server.send("\n");
    EXPECT_EQ(owner.dataCalls, 0);  // nothing but header so far
    server.send("\r\nbody");
    EXPECT_EQ(owner.body, "\r\nbody");
    EXPECT_EQ(owner.dataCalls, 1);
}

// With take = 100 the owner reads less than arrives each time. Every byte must still arrive in
// order, and onClosed only after the last one, even though the server closed at once.
TEST_F(HttpClientConnectionTest, SlowOwnerGetsEveryByteInOrderAndTheCloseLast) {
    owner.take = 100;
    openAndAccept();
    std::string body;
    // Consecutive numbers joined by commas make any lost or reordered byte change the string.
    for (int i = 0; body.size() < 10000; ++i) body += std::to_string(i) + ",";
    // Body bytes arrive with the header and in later receives; the server closes at once.
    server.send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 3000));
    server.send(body.substr(3000));
    server.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.body, body);
}

// 50 bytes taken 10 at a time need 5 onData calls. Only the first follows a receive; the other
// four come from the connection's timer.
TEST_F(HttpClientConnectionTest, UntakenBytesAreOfferedAgainWithoutAnotherReceive) {
    owner.take = 10;
    openAndAccept();
    // Nothing more arrives, so only the redelivery timer can offer the rest.
    server.send("HTTP/1.0 200 OK\r\n\r\n" + std::string(50, 'a'));
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.body.size() == 50; }));
    EXPECT_EQ(owner.dataCalls, 5);
    server.send(std::string(30, 'b'));
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.body.size() == 80; }));
    EXPECT_EQ(owner.body, std::string(50, 'a') + std::string(30, 'b'));
    EXPECT_EQ(owner.closed, 0);
}

// After release inside the first onData, the 40 unread bytes are dropped: no timer is left, the
// socket is closed, and 30 ms of running brings no further callback.
TEST_F(HttpClientConnectionTest, ReleasedInsideOnDataWithBytesUntakenCallsNothingMore) {
    owner.take = 10;
    owner.releaseOnData = true;
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\n\r\n" + std::string(50, 'a'));
    EXPECT_EQ(owner.body, std::string(10, 'a'));
    EXPECT_EQ(reactor.timer_count(), 0u);
    EXPECT_TRUE(server.clientClosed());
    test::runFor(reactor, TimeValue::fromMilliseconds(30));
    EXPECT_EQ(owner.dataCalls, 1);
    EXPECT_FALSE(owner.ended());
}

// beforeRequest fills the client's send buffer, so sendRequest cannot write at once. The
// connection registers for write only, and once writable it sends the whole request after the
// filler and goes back to reading.
TEST_F(HttpClientConnectionTest, BlockedFirstSendIsWrittenWhenWritable) {
    int clientFd = -1;
    size_t filled = 0;
    owner.beforeRequest = [&] {
        clientFd = socketConnectedTo(server.address());
        ASSERT_NE(clientFd, -1);
        filled = test::fillSendBuffer(clientFd);
    };
    open(server.address());
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.connected == 1; }));
    EXPECT_EQ(reactor.registered_mask(clientFd), Reactor::WriteMask);
    ASSERT_TRUE(server.accept());
    const std::string request = "GET /live HTTP/1.0\r\n\r\n";
    const std::string got = server.request(TimeValue::fromSeconds(10));
    // The size shows the request appears exactly once, unsplit, after the filler bytes.
    ASSERT_EQ(got.size(), filled + request.size());  // written once, whole, after the filler
    EXPECT_EQ(got.substr(filled), request);
    EXPECT_EQ(reactor.registered_mask(clientFd), Reactor::ReadMask);
    server.send("HTTP/1.0 200 OK\r\n\r\nbody");
    EXPECT_EQ(owner.body, "body");
    EXPECT_EQ(owner.errors, 0);
}

// No blank line means no body began, so the close gives onClosed with no data call.
TEST_F(HttpClientConnectionTest, CloseBeforeTheHeaderEndsGivesNoData) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\nX: y\r\n");
    server.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.dataCalls, 0);
}

// Lines of about 1 KB are sent, at most 20, until the owner ends. A header growing past the cap
// without a blank line must end in onError with no data, and the connection closes its socket.
TEST_F(HttpClientConnectionTest, HeaderOverItsCapEndsInError) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\n");
    for (int i = 0; i < 20 && !owner.ended(); ++i) server.send("X-Pad: " + std::string(1000, 'p') + "\r\n");
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.errors, 1);
    EXPECT_EQ(owner.dataCalls, 0);
    EXPECT_TRUE(server.clientClosed());
}

// The cases straddle MaxHeader. A header reaching the cap without a blank line errors. A blank
// line whose last byte lands exactly at the cap is accepted, so "B" becomes body. One ending a
// byte past the cap errors.
TEST_F(HttpClientConnectionTest, HeaderCapIsExact) {
    const u32 cap = HttpClientConnection::MaxHeader;
    // A header of exactly `size` bytes: padding, then the blank line when `ended`.
    auto header = [](u32 size, bool ended) {
        std::string h = "HTTP/1.0 200 OK\r\nX-Pad: ";
        // `size` counts the whole header, including the 4-byte ending when `ended`, so the padding
        // fills what remains.
        h.append(size - h.size() - (ended ? 4 : 0), 'p');
        return ended ? h + "\r\n\r\n" : h;
    };
    const std::string atCap = header(cap, true), pastCap = header(cap + 1, true);
    // The first part is taken whole before the rest arrives, so the rest comes in one receive.
    const struct {
        const char* name;
        std::string first, rest;
        bool error;
    } cases[] = {
        {"the cap reached without a blank line", header(cap - 1, false), "p", true},
        {"a blank line ending at the cap", atCap.substr(0, cap - 2), atCap.substr(cap - 2) + "B", false},
        {"a blank line ending past the cap", pastCap.substr(0, cap - 2), pastCap.substr(cap - 2) + "B", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner = StreamOwner{};
        openAndAccept();
        const int clientFd = socketConnectedTo(server.address());
        ASSERT_NE(clientFd, -1);
        server.send(c.first);
        // Waits until the connection has drained the client socket, so `first` is parsed on its
        // own before `rest` is sent.
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.ended() || test::bytesWaiting(clientFd) == 0; }));
        server.settle();
        EXPECT_FALSE(owner.ended());  // below the cap and without a blank line: it waits
        server.send(c.rest);
        if (c.error) {
            ASSERT_TRUE(ended());
            EXPECT_EQ(owner.errors, 1);
            EXPECT_EQ(owner.dataCalls, 0);
        } else {
            ASSERT_TRUE(runUntil(reactor, [&] { return owner.ended() || owner.body == "B"; }));
            EXPECT_EQ(owner.body, "B");
            // Releasing here closes this connection before the next case opens another.
            owner.connection.reset();
        }
    }
}

// No listener on the port: connect returns 0, the refusal comes as onError, and onConnected is
// never called.
TEST_F(HttpClientConnectionTest, RefusedConnectEndsInError) {
    open(test::loopbackAddress(test::unusedPort()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.errors, 1);
    EXPECT_EQ(owner.connected, 0);
}

// With releaseOnEnd off, the owner keeps the connection. Calling connect again closes the old
// socket, opens a new one, resends the request and parses a new header, so only "new" is added to
// the body.
TEST_F(HttpClientConnectionTest, ConnectAgainStartsAFreshResponse) {
    owner.releaseOnEnd = false;
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\n\r\nold");
    ASSERT_EQ(owner.connection->connect(TimeValue::fromSeconds(test::WaitLimitSeconds)), 0);
    EXPECT_TRUE(server.clientClosed());
    ASSERT_TRUE(server.accept());
    EXPECT_FALSE(server.request().empty());
    server.send("HTTP/1.0 200 OK\r\n\r\nnew");
    EXPECT_EQ(owner.body, "oldnew");
    owner.connection.reset();  // releases with the socket open and the timer idle
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_EQ(reactor.timer_count(), 0u);
}

}  // namespace
}  // namespace kestiv
