/*
 * Tests HttpFetch, a single GET run through the reactor that calls back once, with the body or
 * with a failure. FetchOwner releases the fetch inside whichever callback fires, and each test
 * then checks that no reactor handle or timer is left. The cases cover the exact request text,
 * URLs with or without scheme and path, a port taken modulo 65536, hosts refused before any
 * connect, status and size rules for replies, the overall time-out, and release while a reply is
 * still coming.
 */
#include "core/HttpFetch.h"

#include <gtest/gtest.h>

#include <string>

#include "core/SelectReactor.h"
#include "platform/Socket.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

using test::runUntil;

// The expected request text after the path, ending in the blank line. The Host header names the
// loopback address.
const std::string RequestTail =
    " HTTP/1.1\r\nUser-Agent: kestiv-core\r\nHost: 127.0.0.1\r\nPragma:.no-cache\r\nAccept:.*/*\r\n\r\n";

// Owns the fetch the way the local HTTP server does: releases it inside either callback.
struct FetchOwner {
    Ptr<HttpFetch> fetch;
    int oks = 0;
    int fails = 0;
    std::string url;
    std::string body;

    void onOk(const std::string& u, HttpFetch::Bytes b) {
        ++oks;
        url = u;
        body.assign(b->begin(), b->end());
        fetch.reset();
    }
    void onFail(const std::string& u) {
        ++fails;
        url = u;
        fetch.reset();
    }
    bool done() const { return oks + fails > 0; }
};

class HttpFetchTest : public ::testing::Test {
protected:
    // start returns 0 once the fetch is under way, or an error code such as WSAEINVAL when it is
    // refused.
    int start(const std::string& url, u32 maxSize = 4096, TimeValue timeout = TimeValue::fromSeconds(30)) {
        owner.fetch = new HttpFetch(&reactor, url, maxSize, makeCallback<&FetchOwner::onOk>(&owner),
                                    makeCallback<&FetchOwner::onFail>(&owner), timeout);
        return owner.fetch->start();
    }
    bool finished() { return runUntil(reactor, [&] { return owner.done(); }); }

    SelectReactor reactor;
    test::ScriptedHttpServer server{reactor};
    FetchOwner owner;
};

// Content-Length 99 is not used. The body is everything after the header up to the server's close,
// so onOk comes only after close(), with no timer or handle left.
TEST_F(HttpFetchTest, SendsTheExactRequestAndDeliversTheBodyOnClose) {
    const std::string url = server.url("/channelHostPort/abc");
    ASSERT_EQ(start(url), 0);
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), "GET /channelHostPort/abc" + RequestTail);
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nok|127.0.0.2:");
    server.send("7000,7001,7002");
    EXPECT_FALSE(owner.done());  // the body ends where the server closes, whatever it announced
    server.close();
    ASSERT_TRUE(finished());
    EXPECT_EQ(owner.oks, 1);
    EXPECT_EQ(owner.url, url);
    EXPECT_EQ(owner.body, "ok|127.0.0.2:7000,7001,7002");
    EXPECT_EQ(reactor.timer_count(), 0u);
    EXPECT_TRUE(reactor.no_handles());
}

TEST_F(HttpFetchTest, UrlWithoutSchemeOrPathAndAWrappingPort) {
    // The port is read modulo 65536, however many digits it has.
    const std::string wrapped = "65536" + std::string(30 - std::to_string(server.port()).size(), '0') +
                                std::to_string(server.port());
    for (const std::string& url : {"127.0.0.1:" + std::to_string(server.port()),
                                   "http://127.0.0.1:" + std::to_string(server.port() + 65536),
                                   "http://127.0.0.1:" + wrapped}) {
        SCOPED_TRACE(url);
        owner = FetchOwner{};
        ASSERT_EQ(start(url), 0);
        ASSERT_TRUE(server.accept());
        // A URL without a path requests "/".
        EXPECT_EQ(server.request(), "GET /" + RequestTail);
        server.send("HTTP/1.1 200 OK\r\n\r\n");
        server.close();
        ASSERT_TRUE(finished());
        EXPECT_EQ(owner.oks, 1);
    }
}

TEST_F(HttpFetchTest, UnusableHostOrPortIsRefusedWithoutConnecting) {
    for (const char* url : {"http://directory.example/x", "http://127.0.0.1:80x/", "http://:8080/",
                            "http://8080/", "http://255.255.255.255/", "http://127.0.0.1:1:2/",
                            "http://"}) {
        SCOPED_TRACE(url);
        owner = FetchOwner{};
        EXPECT_EQ(start(url), WSAEINVAL);
        EXPECT_TRUE(reactor.no_handles());
    }
    // The time-out stays armed for an owner that keeps the fetch.
    owner = FetchOwner{};
    // Even after a refused start the time-out is armed. This owner keeps the fetch, so the 30 ms
    // time-out later calls onFail, and the server never sees a connection.
    ASSERT_EQ(start("http://name/", 4096, TimeValue::fromMilliseconds(30)), WSAEINVAL);
    ASSERT_TRUE(finished());
    EXPECT_EQ(owner.fails, 1);
    EXPECT_EQ(server.connections(), 0);
}

// The limit is maxSize 4096 over the whole reply. The 19-byte header plus 4076 body bytes makes
// 4095 and succeeds; one more byte fails. The "4096 bytes of header" case is 17 + 4079 bytes with
// no blank line. A status outside 200–299, or one containing a letter, fails, while a missing
// status passes.
TEST_F(HttpFetchTest, RepliesFromTheDirectory) {
    const std::string h = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* name;
        std::string reply;
        size_t segment;  // the reply goes out in pieces of this size
        bool ok;
        std::string body;
    } cases[] = {
        {"204 and close", "HTTP/1.1 204 No Content\r\n\r\n", 4096, true, ""},
        {"301", "HTTP/1.1 301 Moved\r\nLocation: /y\r\n\r\nbody", 4096, false, ""},
        {"a letter in the status", "HTTP/1.1 2O0 OK\r\n\r\nbody", 4096, false, ""},
        {"a status line alone", "HTTP/1.1\r\n\r\nbody", 4096, true, "body"},
        {"extra blanks before the status", "HTTP/1.1   299 Odd\r\n\r\nx", 4096, true, "x"},
        {"status 1200", "HTTP/1.1 1200 OK\r\n\r\nx", 4096, false, ""},
        {"close before the header ends", "HTTP/1.1 200 OK\r\n", 4096, false, ""},
        {"header one byte at a time", h + "ok|body", 1, true, "ok|body"},
        {"4095 bytes in all", h + std::string(4095 - h.size(), 'b'), 1000, true,
         std::string(4095 - h.size(), 'b')},
        {"4096 bytes in all", h + std::string(4096 - h.size(), 'b'), 1000, false, ""},
        {"4096 bytes of header", "HTTP/1.1 200 OK\r\n" + std::string(4079, 'h'), 4096, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner = FetchOwner{};
        ASSERT_EQ(start(server.url("/d")), 0);
        ASSERT_TRUE(server.accept());
        ASSERT_FALSE(server.request().empty());
        server.trickle(c.reply, c.segment);
        // Replies that already finished the fetch need no close; the rest end when the server
        // closes.
        if (!owner.done()) server.close();
        ASSERT_TRUE(finished());
        EXPECT_EQ(owner.oks, c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(owner.body, c.body);
        }
        EXPECT_TRUE(reactor.no_handles());
        EXPECT_EQ(reactor.timer_count(), 0u);
    }
}

// Two failure paths: a server that accepts but never answers, ended by the overall time-out, and a
// refused connection.
TEST_F(HttpFetchTest, SilenceAndRefusalEndInFailure) {
    // The server accepts and never answers. Whether the request is out before the time-out
    // comes depends on how busy the machine is; the outcome does not.
    ASSERT_EQ(start(server.url("/"), 4096, TimeValue::fromMilliseconds(100)), 0);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(finished());  // the overall time-out
    EXPECT_EQ(owner.fails, 1);
    EXPECT_TRUE(server.clientClosed());
    EXPECT_TRUE(reactor.no_handles());

    owner = FetchOwner{};
    // The port has no listener, yet start returns 0: the refusal comes through onFail, and the
    // time-out timer is gone afterwards.
    ASSERT_EQ(start("http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/"), 0);
    ASSERT_TRUE(finished());
    EXPECT_EQ(owner.fails, 1);
    EXPECT_EQ(reactor.timer_count(), 0u);
}

TEST_F(HttpFetchTest, ReleasedFetchCallsNothing) {
    ASSERT_EQ(start(server.url("/")), 0);
    ASSERT_TRUE(server.accept());
    ASSERT_FALSE(server.request().empty());
    // A partial status line keeps the fetch waiting for the rest of the header when it is
    // released.
    server.send("HTTP/1.1 200");
    owner.fetch.reset();  // while its reader waits for the rest of the header
    // Nothing is left that could call back: no registration, and the time-out is gone.
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_EQ(reactor.timer_count(), 0u);
    EXPECT_TRUE(server.clientClosed());
    EXPECT_FALSE(owner.done());
}

}  // namespace
}  // namespace kestiv
