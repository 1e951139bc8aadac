/*
 * These tests exercise PersistentHttpConnection against a scripted local server, a manual-timer
 * reactor, a DNS double and, when it is installed, nginx. The fixture owns three things: the
 * process-wide reactor, a ScriptedHttpServer built on that reactor, and a ResponseLog. open()
 * stores each new connection in the log, request() queues a request whose callback appends to that
 * log, and responses(n) runs the reactor until n callbacks have arrived. The cases check that
 * requests go out one at a time and in order, and that broken, stalled or unusable responses close
 * the connection and resend. They also cover retry back-off, give-up reports with status 0, and
 * that a released connection calls nothing. ContentLengthResponse's length parsing is tested on
 * its own.
 */
#include "core/PersistentHttpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SelectReactor.h"
#include "platform/Socket.h"
#include "support/DnsDouble.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ManualTimers.h"
#include "support/Nginx.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

using test::runUntil;

// One callback's arguments, with the body copied out of the Buffer into a string so checks can run
// after the callback returns.
struct Response {
    std::string request;
    int status;
    std::string header;
    std::string body;
};

// Records every response; can queue one more request from inside a callback, as the CDN fetch
// may.
struct ResponseLog {
    // The connection that onResponse sends followUp on; open() keeps it current, so a follow-up
    // always goes to the newest connection.
    Ptr<PersistentHttpConnection> connection;
    std::vector<Response> responses;
    // Request text sent from inside the next callback, then cleared, so each assignment queues
    // exactly one extra request; empty means none.
    std::string followUp;

    void onResponse(const std::string& request, int status, const std::string& header, Ptr<Buffer> body) {
        // Every callback must pass a non-null body, including give-ups with status 0; a null body
        // fails the test without recording a response.
        ASSERT_TRUE(body);
        responses.push_back({request, status, header, std::string(body->data(), body->size())});
        if (!followUp.empty()) {
            connection->request(followUp, makeCallback<&ResponseLog::onResponse>(this));
            followUp.clear();
        }
    }
};

// Tests compare server.request() with this text byte for byte.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: cdn\r\n\r\n"; }

// Content-Length is taken from the body, e.g. reply("ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string reply(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PersistentHttpConnectionTest : public ::testing::Test {
protected:
    // The resolver always works on the process-wide reactor, so the tests drive that one.
    void open(const std::string& host, u16 port,
              TimeValue responseTimeout = TimeValue(PersistentHttpConnection::ResponseTimeoutUs)) {
        // Each call makes a fresh connection, so looping tests start every case with a first
        // attempt against the same server.
        log.connection = new PersistentHttpConnection(&reactor, host, port, responseTimeout);
    }
    void request(const std::string& text) {
        log.connection->request(text, makeCallback<&ResponseLog::onResponse>(&log));
    }
    // Returns runUntil's result once at least n responses are logged; callers ASSERT on it before
    // indexing into the log.
    bool responses(size_t n) { return runUntil(reactor, [&] { return log.responses.size() >= n; }); }

    SelectReactor& reactor = *SelectReactor::instance();
    // Declared after reactor so the reference is bound before the server is built on it.
    test::ScriptedHttpServer server{reactor};
    ResponseLog log;
};

TEST_F(PersistentHttpConnectionTest, QueuedRequestsGoOneAtATimeAndAnswerInOrder) {
    open("127.0.0.1", server.port());
    request(get("/a"));
    request(get("/b"));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), get("/a"));
    // Header plus 4 of the 10 body bytes: the response is still incomplete, so no callback fires
    // and /b must not be written yet.
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    EXPECT_EQ(server.received(), get("/a"));  // /b waits for the whole response
    EXPECT_TRUE(log.responses.empty());
    // Set before the last bytes arrive, so /a's callback queues /c behind the already-queued /b.
    log.followUp = get("/c");
    server.send("456789");
    ASSERT_EQ(log.responses.size(), 1u);
    EXPECT_EQ(log.responses[0].request, get("/a"));
    EXPECT_EQ(log.responses[0].status, 200);
    // The header argument is the whole first chunk received, including the 4 body bytes that came
    // with it.
    EXPECT_EQ(log.responses[0].header, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    EXPECT_EQ(log.responses[0].body, "0123456789");

    EXPECT_EQ(server.request(), get("/b"));
    server.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");  // complete at once
    ASSERT_EQ(log.responses.size(), 2u);
    EXPECT_EQ(log.responses[1].status, 404);
    EXPECT_EQ(log.responses[1].body, "");

    EXPECT_EQ(server.request(), get("/c"));  // queued from inside the first callback
    // A body of exactly MaxBody bytes is still accepted.
    const std::string largest(ContentLengthResponse::MaxBody, 'z');
    server.send(reply(largest));
    ASSERT_TRUE(responses(3));
    EXPECT_EQ(log.responses[2].body, largest);
    // All three exchanges, including the follow-up, used a single server connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(PersistentHttpConnectionTest, BreakInTheMiddleOfABodyResendsTheRequest) {
    open("127.0.0.1", server.port());
    request(get("/chunk"));
    ASSERT_TRUE(server.accept());
    ASSERT_EQ(server.request(), get("/chunk"));
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\npart");
    // The server drops the connection after 4 of 8 body bytes; the partial body is discarded, no
    // callback runs and the request is written again on a new connection.
    server.close();
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), get("/chunk"));
    server.send(reply("complete"));
    ASSERT_TRUE(responses(1));
    EXPECT_EQ(log.responses.size(), 1u);
    EXPECT_EQ(log.responses[0].body, "complete");
}

TEST_F(PersistentHttpConnectionTest, UnusableResponsesCloseTheConnectionAndResend) {
    // Each pad line is 1009 bytes. longHeader gets a Content-Length and grows to at least
    // MaxHeader before "\r\nb" ends it. endlessHeader passes MaxHeader + 100 and never ends.
    const std::string pad = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string longHeader = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
    while (longHeader.size() < ContentLengthResponse::MaxHeader) longHeader += pad;
    std::string endlessHeader = "HTTP/1.1 200 OK\r\n";
    while (endlessHeader.size() < ContentLengthResponse::MaxHeader + 100) endlessHeader += pad;
    // In order: no length, lowercase name, non-numeric, negative, too large, overflowing, more
    // bytes than named, length only after the blank line, header over MaxHeader, header never
    // ending.
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: four\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 1048641\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nbody",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nbody",  // extra bytes
        "HTTP/1.1 200 OK\r\n\r\n\r\nContent-Length: 26\r\n\r\nxy",  // only the body names it
        longHeader + "\r\nb",
        endlessHeader,
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad.substr(0, 60));
        // Clearing the log and opening a new connection gives each case an empty log and a first
        // attempt.
        log.responses.clear();
        open("127.0.0.1", server.port());
        request(get("/x"));
        ASSERT_TRUE(server.accept());
        ASSERT_EQ(server.request(), get("/x"));
        server.send(bad);
        EXPECT_TRUE(server.clientClosed());
        ASSERT_TRUE(server.accept());  // remade at once the first time
        EXPECT_EQ(server.request(), get("/x"));
        EXPECT_TRUE(log.responses.empty());
        server.send(reply("good"));
        ASSERT_TRUE(responses(1));
        EXPECT_EQ(log.responses[0].body, "good");
    }
}

TEST_F(PersistentHttpConnectionTest, UnaskedBytesCloseAnIdleConnection) {
    open("127.0.0.1", server.port());
    request(get("/x"));
    ASSERT_TRUE(server.accept());
    ASSERT_FALSE(server.request().empty());
    server.send(reply("one"));
    ASSERT_TRUE(responses(1));
    // Bytes that arrive while no request is outstanding close the connection; the next request
    // opens a new one.
    server.send("HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(server.clientClosed());
    request(get("/y"));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), get("/y"));
}

TEST_F(PersistentHttpConnectionTest, LongRequestIsWrittenAcrossBlockedSends) {
    open("127.0.0.1", server.port());
    // 8 MiB of padding is more than a socket send buffer usually holds, so the request has to be
    // written over several writable events.
    const std::string big = "GET /big HTTP/1.1\r\nX-Pad: " + std::string(8 << 20, 'q') + "\r\n\r\n";
    request(big);
    ASSERT_TRUE(server.accept());
    // EXPECT_TRUE with == keeps a failure from printing two 8 MiB strings.
    EXPECT_TRUE(server.request(TimeValue::fromSeconds(20)) == big);
    server.send(reply("ok"));
    ASSERT_TRUE(responses(1));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(PersistentHttpConnectionTest, RefusedHostGivesTheFrontRequestUpAfterThreeConnects) {
    test::ManualTimerReactor timers;
    // Connects to an unused port are refused, and retry waits are read off a virtual clock instead
    // of being slept.
    log.connection = new PersistentHttpConnection(&timers, "127.0.0.1", test::unusedPort());
    request(get("/first"));
    request(get("/second"));
    // Every refused connect is followed by a wait on the retry timer, read off the virtual clock.
    std::vector<u64> waits;
    while (log.responses.empty()) {
        // A fourth wait would mean the front request was not given up after three connects.
        ASSERT_LT(waits.size(), 3u);
        ASSERT_TRUE(runUntil(timers, [&] { return timers.heldTimers() > 0; }));
        // The distance from virtual now to the next expiry, e.g. 1000000 µs after the first
        // refusal.
        waits.push_back((timers.nextExpiry() - timers.elapsed()).micros());
        ASSERT_TRUE(timers.fireNext());
    }
    // Attempts at once, after 1 s and after 2 more seconds; the third failure gives up at once.
    EXPECT_EQ(waits, (std::vector<u64>{1000000, 2000000, 0}));
    EXPECT_EQ(log.responses[0].request, get("/first"));
    // A give-up is reported as status 0 with an empty header and body; /second stays queued.
    EXPECT_EQ(log.responses[0].status, 0);
    EXPECT_EQ(log.responses[0].header, "");
    EXPECT_EQ(log.responses[0].body, "");
    // Released while the next attempt waits: nothing more is called.
    log.connection.reset();
    EXPECT_EQ(timers.heldTimers(), 0u);
    EXPECT_TRUE(timers.no_handles());
    EXPECT_EQ(log.responses.size(), 1u);
}

TEST_F(PersistentHttpConnectionTest, ResponseWithoutProgressBreaksTheConnection) {
    const TimeValue timeout = TimeValue::fromMilliseconds(300);
    const struct {
        const char* name;
        std::string first;
        bool trickle;  // then one more header byte at a time, never the blank line
    } cases[] = {
        {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\npart", false},
        {"trickling header", "HTTP/1.1 200 OK\r\nX-Slow: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.responses.clear();
        const TimeValue start = TimeValue::steadyNow();
        open("127.0.0.1", server.port(), timeout);
        request(get("/slow"));
        ASSERT_TRUE(server.accept());
        ASSERT_EQ(server.request(), get("/slow"));
        server.send(c.first);
        bool closed = false;
        if (c.trickle) {
            // One byte about every 25 ms, up to 400 times; the connection must still be closed
            // even though bytes keep arriving.
            for (int i = 0; i < 400 && !closed; ++i) {
                server.send("x");
                closed = server.clientClosed(TimeValue::fromMilliseconds(25));
            }
        } else {
            closed = server.clientClosed(TimeValue::fromSeconds(20));
        }
        ASSERT_TRUE(closed);
        // Measured from before open(), so an early close fails here.
        EXPECT_GE(TimeValue::steadyNow() - start, timeout);
        EXPECT_TRUE(log.responses.empty());
        // A broken connection: the same request goes out again at once on a new one.
        ASSERT_TRUE(server.accept());
        EXPECT_EQ(server.request(), get("/slow"));
        server.send(reply("complete"));
        ASSERT_TRUE(responses(1));
        EXPECT_EQ(log.responses[0].body, "complete");
    }
}

// Accepted: leading blanks, one plus sign and leading zeros. Rejected: a lone sign, minus, doubled
// signs, a space after the sign and a value too large to hold.
TEST(ContentLengthResponseTest, LengthIsReadAsAtoiReadsIt) {
    const struct {
        const char* value;
        bool complete;
    } cases[] = {
        {"5", true}, {"+5", true}, {" \t+5", true}, {"0005", true},
        {"+", false}, {"-5", false}, {"+-5", false}, {"++5", false}, {"+ 5", false},
        {"+99999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ContentLengthResponse response;
        const std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\nhello";
        // The whole response arrives in one feed, so each case yields either Complete or Broken.
        const auto result = response.feed(text.data(), u32(text.size()));
        EXPECT_EQ(result, c.complete ? ContentLengthResponse::Complete : ContentLengthResponse::Broken);
        if (c.complete) {
            EXPECT_EQ(std::string(response.body()->data(), response.body()->size()), "hello");
        }
    }
}

TEST_F(PersistentHttpConnectionTest, ServerThatKeepsBreakingGivesTheFrontRequestUp) {
    open("127.0.0.1", server.port());
    request(get("/bad"));
    request(get("/next"));
    // Each of three connections gets a response without Content-Length; after the third, the front
    // request is given up.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(server.accept());
        ASSERT_EQ(server.request(), get("/bad"));
        EXPECT_TRUE(log.responses.empty());
        server.send("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody");
        EXPECT_TRUE(server.clientClosed());
    }
    ASSERT_TRUE(responses(1));
    EXPECT_EQ(log.responses[0].request, get("/bad"));
    EXPECT_EQ(log.responses[0].status, 0);
    EXPECT_EQ(log.responses[0].body, "");
    // The next request still goes out, after the back-off.
    ASSERT_TRUE(server.accept(TimeValue::fromSeconds(10)));
    EXPECT_EQ(server.request(), get("/next"));
    server.send(reply("fine"));
    ASSERT_TRUE(responses(2));
    EXPECT_EQ(log.responses[1].body, "fine");
}

TEST_F(PersistentHttpConnectionTest, ReleasedConnectionCallsNothing) {
    open("127.0.0.1", server.port());
    request(get("/a"));
    request(get("/b"));
    ASSERT_TRUE(server.accept());
    ASSERT_FALSE(server.request().empty());
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
    // Released with 2 of 5 body bytes received and /b still queued: the socket closes, and 30 ms
    // of running shows that neither callback fires.
    log.connection.reset();
    EXPECT_TRUE(server.clientClosed());
    test::runFor(reactor, TimeValue::fromMilliseconds(30));
    EXPECT_TRUE(log.responses.empty());
}

TEST_F(PersistentHttpConnectionTest, HostNamesGoThroughTheResolver) {
    test::DnsDouble dns;
    dns.addHost("cdn.kestiv.test", {0x7F000001});
    dns.useForResolvers();
    open("cdn.kestiv.test", server.port());
    request(get("/named"));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), get("/named"));
    server.send(reply("named"));
    ASSERT_TRUE(responses(1));

    // A name that does not resolve: the requests wait and nothing is ever called.
    open("nowhere.kestiv.test", server.port());
    request(get("/lost"));
    // The run waits for the lookup and then another 300 ms, so a late callback or connect would
    // show in the checks below.
    ASSERT_TRUE(runUntil(reactor, [&] { return dns.queriesFor("nowhere.kestiv.test") > 0; }));
    test::runFor(reactor, TimeValue::fromMilliseconds(300));
    EXPECT_EQ(log.responses.size(), 1u);
    // The state stays at 0, and the server still counts only the first connection.
    EXPECT_EQ(log.connection->connectionState(), 0);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(PersistentHttpConnectionTest, FetchesFromARealWebServer) {
    if (!test::Nginx::installed()) GTEST_SKIP() << "nginx is not installed";
    test::Nginx nginx;
    std::string chunk;
    // Builds 300000 bytes whose values change along the file, so a byte-for-byte compare checks
    // real content.
    for (int i = 0; chunk.size() < 300000; ++i) chunk += char(i * 7 + i / 251);
    nginx.addFile("chunk", chunk);
    nginx.addFile("empty", "");
    ASSERT_TRUE(nginx.start());
    ASSERT_TRUE(runUntil(reactor, [&] { return nginx.listening(); }));

    open("127.0.0.1", nginx.port);
    const auto fetch = [](const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };
    request(fetch("/chunk"));
    request(fetch("/empty"));
    request(fetch("/missing"));
    request(fetch("/chunk"));
    // Covers a large body, an empty file, a 404 and the large body again, answered in order.
    ASSERT_TRUE(responses(4));
    EXPECT_EQ(log.responses[0].status, 200);
    EXPECT_TRUE(log.responses[0].body == chunk);
    EXPECT_EQ(log.responses[1].status, 200);
    EXPECT_EQ(log.responses[1].body, "");
    EXPECT_EQ(log.responses[2].status, 404);
    EXPECT_EQ(log.responses[2].request, fetch("/missing"));
    EXPECT_TRUE(log.responses[3].body == chunk);
}

}  // namespace
}  // namespace kestiv
