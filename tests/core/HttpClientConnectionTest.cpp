#include "core/HttpClientConnection.h"

#include <gtest/gtest.h>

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
    u32 take = 0;
    std::string path = "/live";
    std::string body;
    int connected = 0, dataCalls = 0, errors = 0, closed = 0;
    bool releaseOnEnd = true;

    void onConnected() {
        ++connected;
        connection->sendRequest("GET", path);
    }
    void onData(HttpClientConnection* c) {
        ++dataCalls;
        std::vector<char> out(take ? take : HttpClientConnection::ReadLimit);
        u32 n = take ? c->read(take, out.data()) : c->read(out.data());
        body.append(out.data(), n);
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

class HttpClientConnectionTest : public ::testing::Test {
protected:
    void open(const sockaddr_in& address) {
        owner.connection = new HttpClientConnection(
            address, &reactor, makeCallback<&StreamOwner::onConnected>(&owner),
            makeCallback<&StreamOwner::onData>(&owner), makeCallback<&StreamOwner::onError>(&owner),
            makeCallback<&StreamOwner::onClosed>(&owner));
        ASSERT_EQ(owner.connection->connect(TimeValue::fromSeconds(5)), 0);
    }
    // Connects to the scripted server and checks the request it receives.
    void openAndAccept() {
        open(server.address());
        ASSERT_TRUE(server.accept());
        EXPECT_EQ(server.request(), "GET " + owner.path + " HTTP/1.0\r\n\r\n");
    }
    bool ended() { return runUntil(reactor, [&] { return owner.ended(); }); }

    SelectReactor reactor;
    test::ScriptedHttpServer server{reactor};
    StreamOwner owner;
};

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

TEST_F(HttpClientConnectionTest, BlankLineSplitAcrossSegments) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\nX: y\r\n\r");
    server.send("\n");
    EXPECT_EQ(owner.dataCalls, 0);  // nothing but header so far
    server.send("\r\nbody");
    EXPECT_EQ(owner.body, "\r\nbody");
    EXPECT_EQ(owner.dataCalls, 1);
}

TEST_F(HttpClientConnectionTest, SlowOwnerGetsEveryByteInOrderAndTheCloseLast) {
    owner.take = 100;
    openAndAccept();
    std::string body;
    for (int i = 0; body.size() < 10000; ++i) body += std::to_string(i) + ",";
    // Body bytes arrive with the header and in later receives; the server closes at once.
    server.send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 3000));
    server.send(body.substr(3000));
    server.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.body, body);
}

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

TEST_F(HttpClientConnectionTest, CloseBeforeTheHeaderEndsGivesNoData) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\nX: y\r\n");
    server.close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.closed, 1);
    EXPECT_EQ(owner.dataCalls, 0);
}

TEST_F(HttpClientConnectionTest, HeaderOverItsCapEndsInError) {
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\n");
    for (int i = 0; i < 20 && !owner.ended(); ++i) server.send("X-Pad: " + std::string(1000, 'p') + "\r\n");
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.errors, 1);
    EXPECT_EQ(owner.dataCalls, 0);
    EXPECT_TRUE(server.clientClosed());
}

TEST_F(HttpClientConnectionTest, RefusedConnectEndsInError) {
    open(test::loopbackAddress(test::unusedPort()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(owner.errors, 1);
    EXPECT_EQ(owner.connected, 0);
}

TEST_F(HttpClientConnectionTest, ConnectAgainStartsAFreshResponse) {
    owner.releaseOnEnd = false;
    openAndAccept();
    server.send("HTTP/1.0 200 OK\r\n\r\nold");
    ASSERT_EQ(owner.connection->connect(TimeValue::fromSeconds(5)), 0);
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
