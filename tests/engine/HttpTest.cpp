/*
 * Tests the local HTTP server that the player and the page reach, all driven by one SelectReactor
 * on the test thread. The server reads only the request line. It refuses bad lines with a 404 and
 * a close, keeps a bare or comma-less path as the player connection, and handles UNSUBSCRIBE and
 * SHUTDOWN. For a stream request it answers 200 at once, then asks the directory named in the path
 * for the channel's spec. Owner stands in for the engine facade, recording callbacks and calling
 * back into the server. The scripted directory shares the reactor, so each test steps it
 * explicitly: accept, read the request, send, close.
 */
#include "engine/Http.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/SelectReactor.h"
#include "platform/Socket.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ScriptedHttpServer.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

using test::Fd;
using test::runUntil;

const std::string Ok = "HTTP/1.1 200 OK\r\n\r\n";
const std::string NotFound = "HTTP/1.1 404 Not Found\r\n\r\n";

// Plays the engine facade: records every callback and, like it, has the server drop the old
// player on replacement. With `takeSocket` it keeps the player socket the way the stream writer
// does, so the server must no longer close it.
struct Owner {
    // Set by the fixture constructor before any request can trigger a callback.
    Http* http = nullptr;
    bool takeSocket = false;
    std::vector<std::string> specs;
    std::vector<std::string> channels;
    int resolvedFd = -1;
    int unsubscribes = 0;
    int shutdowns = 0;
    int replaced = 0;

    // With takeSocket, playerTaken tells the server the player socket now belongs elsewhere, so
    // the server must not close it.
    void onResolved(const std::string& spec, int fd, const std::string& channel) {
        specs.push_back(spec);
        channels.push_back(channel);
        resolvedFd = fd;
        if (takeSocket) http->playerTaken();
    }
    // Both the page's unsubscribe and a shutdown hand the player connection back through
    // releasePlayer.
    void onUnsubscribe() {
        ++unsubscribes;
        http->releasePlayer();
    }
    void onShutdown() {
        ++shutdowns;
        http->releasePlayer();
    }
    // Closing the current client here is what lets the new connection become the player.
    void onReplaced() {
        ++replaced;
        http->closeClient();
    }
};

// A blocking client connection to the server under test.
Fd connectTo(u16 port) {
    Fd fd(createTcpSocket());
    EXPECT_EQ(connectSocket(fd.get(), test::loopbackAddress(port)), 0);
    return fd;
}

class HttpTest : public ::testing::Test {
protected:
    // Owner is wired to the server before the callbacks are installed, so a callback never finds
    // http unset.
    HttpTest() {
        owner.http = &http;
        http.setCallbacks(makeCallback<&Owner::onResolved>(&owner), makeCallback<&Owner::onUnsubscribe>(&owner),
                          makeCallback<&Owner::onShutdown>(&owner), makeCallback<&Owner::onReplaced>(&owner));
    }

    // Connects, sends `request` and runs the server until it has taken the request.
    Fd request(const std::string& text) {
        // The descriptor number may be reused from an earlier connection, so its stale reply text
        // is dropped first.
        Fd fd = connectTo(http.port());
        replies.erase(fd.get());
        EXPECT_TRUE(test::sendAll(fd.get(), text));
        const int fdBefore = http.playerFd();
        // Stops when the player changes, a reply arrives or the server closes, or after 2 s. It
        // does not assert which one happened.
        runUntil(reactor, [&] { return http.playerFd() != fdBefore || !received(fd).empty() || test::peerClosed(fd.get()); },
                 TimeValue::fromSeconds(2));
        return fd;
    }
    // Everything the client end has received so far (kept across calls per descriptor).
    std::string received(const Fd& fd) { return replies[fd.get()] += test::readAvailable(fd.get()); }
    // The client sees the server's close (after reading what came before it).
    bool closedByServer(const Fd& fd) {
        // Reading before waiting records any bytes the server sent ahead of its close.
        received(fd);
        return runUntil(reactor, [&] { return test::peerClosed(fd.get()); });
    }
    std::string streamPath(const std::string& channel) {
        // The path is the directory's address and port, a comma, then the channel.
        return "GET /127.0.0.1:" + std::to_string(directory.port()) + "," + channel + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }

    SelectReactor reactor;
    // Port 0 is passed here; every test connects through http.port().
    Http http{&reactor, 0};
    Owner owner;
    test::ScriptedHttpServer directory{reactor};
    std::map<int, std::string> replies;
};

// Refused: a method other than GET, no path, a path without a leading slash, a lowercase method,
// and a tab, DEL or control byte in the path. Each gets a 404 and a close, becomes no player and
// never reaches the directory.
TEST_F(HttpTest, RefusedRequestsGetNotFoundAndAreClosed) {
    for (std::string text :
         {"POST /a,b HTTP/1.1\r\n\r\n", "GET\r\n\r\n", "GET  HTTP/1.1\r\n\r\n", "GET a,b HTTP/1.1\r\n\r\n",
          "get /a,b HTTP/1.1\r\n\r\n", "GET /a,b\tc HTTP/1.1\r\n\r\n", "GET /a,b\x7f HTTP/1.1\r\n\r\n",
          "GET /a,\x01x HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(text);
        Fd client = request(text);
        EXPECT_TRUE(closedByServer(client));
        EXPECT_EQ(replies[client.get()], NotFound);
        EXPECT_EQ(http.playerFd(), -1);
    }
    EXPECT_EQ(directory.connections(), 0);
    EXPECT_TRUE(owner.specs.empty());
}

// The bytes after the first line are ignored, so "/" still makes this connection the player.
TEST_F(HttpTest, OnlyTheRequestLineIsParsed) {
    // A later header line full of commas and control bytes does not matter.
    Fd client = request("GET / HTTP/1.1\r\nX: \x01,\x7f GET\r\n\r\n");
    EXPECT_NE(http.playerFd(), -1);
    EXPECT_FALSE(test::peerClosed(client.get()));
}

// A path with no comma, or nothing after the comma, gets a 404. Unlike a refused request, the
// connection stays open as the player.
TEST_F(HttpTest, PathsWithoutAUsableCommaGetNotFoundAndStayOpen) {
    for (std::string path : {"/abc", "/abc,"}) {
        SCOPED_TRACE(path);
        Fd client = request("GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(runUntil(reactor, [&] { return received(client) == NotFound; }));
        EXPECT_FALSE(test::peerClosed(client.get()));
        EXPECT_NE(http.playerFd(), -1);
    }
    EXPECT_EQ(directory.connections(), 0);
}

// A bare "/" makes the connection the player without sending it anything.
TEST_F(HttpTest, RootPathIsTheIdlePlayerConnection) {
    Fd client = request("GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(http.playerFd(), -1);
    test::runFor(reactor, TimeValue::fromMilliseconds(50));
    EXPECT_EQ(received(client), "");
    EXPECT_FALSE(test::peerClosed(client.get()));
}

// The directory is asked for /channelHostPort/ plus the channel, with the address alone as Host.
// The player gets its 200 while lookingUp() is still true. The resolved callback receives the
// spec, the channel and the current player descriptor.
TEST_F(HttpTest, StreamRequestRepliesAtOnceAndResolvesTheChannel) {
    Fd client = request(streamPath("chan/one"));
    ASSERT_TRUE(directory.accept());
    EXPECT_EQ(directory.request(),
              "GET /channelHostPort/chan/one HTTP/1.1\r\nUser-Agent: kestiv-core\r\nHost: 127.0.0.1\r\n"
              "Pragma:.no-cache\r\nAccept:.*/*\r\n\r\n");
    // The player has its status line before the directory answered.
    EXPECT_EQ(received(client), Ok);
    EXPECT_TRUE(http.lookingUp());
    directory.send("HTTP/1.1 200 OK\r\n\r\nok|10.1.2.3:9000,9001,9002\r\n");
    directory.close();
    ASSERT_TRUE(runUntil(reactor, [&] { return !owner.specs.empty(); }));
    EXPECT_EQ(owner.specs, std::vector<std::string>{"10.1.2.3:9000,9001,9002"});
    EXPECT_EQ(owner.channels, std::vector<std::string>{"chan/one"});
    EXPECT_EQ(owner.resolvedFd, http.playerFd());
    EXPECT_EQ(http.lastLookupError(), 0);
    EXPECT_FALSE(test::peerClosed(client.get()));
}

// The spec is whatever follows "ok|" up to the first whitespace, and "ok|" alone gives an empty
// spec with 0. "No physical channel available" anywhere yields NoChannel even after an "ok|".
// Anything else is BadReply.
TEST(HttpLookupReply, Evaluation) {
    struct Case {
        std::string reply;
        int result;
        std::string spec;
    } cases[] = {
        {"ok|10.1.2.3:1,2,3", 0, "10.1.2.3:1,2,3"},
        {"ok|10.1.2.3:1,2,3\r\n", 0, "10.1.2.3:1,2,3"},
        {"junk ok|a:1,2,3\tmore ok|b", 0, "a:1,2,3"},
        {"ok|", 0, ""},
        {"ok|x No physical channel available", Http::NoChannel, ""},
        {"<html>No physical channel available</html>", Http::NoChannel, ""},
        {"ok 10.1.2.3", Http::BadReply, ""},
        {"", Http::BadReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string spec;
        EXPECT_EQ(Http::evaluateLookupReply(c.reply, spec), c.result);
        EXPECT_EQ(spec, c.spec);
    }
}

// A status other than 200, a reply padded past 4096 bytes, and no reply at all each give NoReply.
// Every case closes the player after the 200 it already had.
TEST_F(HttpTest, FailedLookupsSetTheErrorAndClosePlayer) {
    struct Case {
        std::string reply;  // empty: the directory closes without a reply
        int error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nNo physical channel available\n", Http::NoChannel},
        {"HTTP/1.1 200 OK\r\n\r\n<html>It works</html>", Http::BadReply},
        {"HTTP/1.1 404 Not Found\r\n\r\nok|1.2.3.4:1,2,3", Http::NoReply},
        {"HTTP/1.1 200 OK\r\n\r\nok|1.2.3.4:1,2,3" + std::string(4096, ' '), Http::NoReply},
        {"", Http::NoReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        Fd client = request(streamPath("c"));
        ASSERT_TRUE(directory.accept());
        directory.request();
        if (!c.reply.empty()) test::sendAll(directory.connectionFd(), c.reply);
        directory.close();
        EXPECT_TRUE(closedByServer(client));
        EXPECT_EQ(replies[client.get()], Ok);
        EXPECT_EQ(http.lastLookupError(), c.error);
        EXPECT_EQ(http.playerFd(), -1);
    }
    EXPECT_TRUE(owner.specs.empty());
}

// The server part must be a dotted address with a numeric port from 1 to 65535 and nothing else.
// Otherwise no lookup starts: the client is closed without the 200, the error is NoReply and the
// directory sees no connection.
TEST_F(HttpTest, ServerPartMustBeADottedAddressWithAUsablePort) {
    const std::string port = std::to_string(test::unusedPort());
    for (const std::string& server : std::vector<std::string>{"dir.example", "127.0.0.1/x", "127.0.0.1:0", "127.0.0.1:65536",
                                      "127.0.0.1:" + std::string(30, '9'), "127.0.0.1:", "127.0.0.1:8x",
                                      "user@127.0.0.1:" + port}) {
        SCOPED_TRACE(server);
        Fd client = request("GET /" + server + ",chan HTTP/1.1\r\n\r\n");
        // The lookup could not start: no 200 on a closed socket, just the close.
        EXPECT_TRUE(closedByServer(client));
        EXPECT_EQ(replies[client.get()], "");
        EXPECT_EQ(http.lastLookupError(), Http::NoReply);
    }
    EXPECT_EQ(directory.connections(), 0);
}

// The callback counts are already set when request() returns. UNSUBSCRIBE sends 200 before
// closing; SHUTDOWN just closes.
TEST_F(HttpTest, UnsubscribeRepliesThenCallsBackAndShutdownDoesNotReply) {
    Fd unsubscribe = request("GET /UNSUBSCRIBE HTTP/1.1\r\n\r\n");
    EXPECT_EQ(owner.unsubscribes, 1);
    EXPECT_TRUE(closedByServer(unsubscribe));
    EXPECT_EQ(replies[unsubscribe.get()], Ok);

    Fd shutdown = request("GET /SHUTDOWN HTTP/1.1\r\n\r\n");
    EXPECT_EQ(owner.shutdowns, 1);
    EXPECT_TRUE(closedByServer(shutdown));
    EXPECT_EQ(replies[shutdown.get()], "");
}

// Runs once with the first socket owned by the server and once with it taken by the stream writer.
// A new "GET /" triggers onReplaced in both rounds.
TEST_F(HttpTest, AnotherPlayerReplacesTheCurrentOne) {
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the stream writer owns the first socket" : "the server owns it");
        owner.takeSocket = taken;
        owner.replaced = 0;
        Fd first = request(streamPath("a"));
        ASSERT_TRUE(directory.accept());
        directory.request();
        directory.send("HTTP/1.1 200 OK\r\n\r\nok|10.0.0.1:1,2,3");
        directory.close();
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.resolvedFd == http.playerFd() && http.playerFd() != -1; }));
        const int firstFd = http.playerFd();

        Fd second = request("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(owner.replaced, 1);
        EXPECT_NE(http.playerFd(), firstFd);
        if (taken) {
            // Not the server's to close: the writer still holds it, and closes it itself.
            EXPECT_FALSE(test::peerClosed(first.get()));
            // The test plays the writer here, closing the socket the server let go.
            closeSocket(firstFd);
        }
        EXPECT_TRUE(runUntil(reactor, [&] { return test::peerClosed(first.get()); }));
        owner.resolvedFd = -1;
        // Drops the second player and resets resolvedFd so the next round starts from a clean
        // state.
        http.closeClient();
    }
}

// A half-sent request is closed as soon as another connection arrives. A header still unfinished
// past 4096 bytes is closed at once with no reply.
TEST_F(HttpTest, UnfinishedRequestsAreClosed) {
    // A connection whose request is still incomplete is closed when the next one arrives.
    Fd slow = connectTo(http.port());
    test::sendAll(slow.get(), "GET /a,b HTTP/1.1\r\n");
    Fd next = connectTo(http.port());
    EXPECT_TRUE(closedByServer(slow));
    // 4096 bytes without the end of a header: closed at once, without a reply.
    test::sendAll(next.get(), "GET /" + std::string(4200, 'x'));
    EXPECT_TRUE(closedByServer(next));
    EXPECT_EQ(replies[next.get()], "");
    EXPECT_EQ(http.playerFd(), -1);
}

// Destroying the server closes both the player and the connection with a half-read request. It
// also removes every handle and timer it put into the reactor.
TEST(HttpLifetime, DestructionClosesWhatTheServerOwns) {
    SelectReactor reactor;
    Fd player;
    Fd pending;
    {
        Http http(&reactor, 0);
        player = connectTo(http.port());
        test::sendAll(player.get(), "GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(runUntil(reactor, [&] { return http.playerFd() != -1; }));
        pending = connectTo(http.port());
        test::sendAll(pending.get(), "GET /");
        test::runFor(reactor, TimeValue::fromMilliseconds(50));
    }
    EXPECT_TRUE(test::peerClosed(player.get()));
    EXPECT_TRUE(test::peerClosed(pending.get()));
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_EQ(reactor.timer_count(), 0u);
}

// A second server asked for the first one's port throws instead of sharing it.
TEST(HttpLifetime, PortInUseCannotBeBound) {
    SelectReactor reactor;
    Http first(&reactor, 0);
    EXPECT_TRUE(test::throwsException([&] { Http second(&reactor, first.port()); }, "could not find port to bind to"));
}

}  // namespace
}  // namespace kestiv
