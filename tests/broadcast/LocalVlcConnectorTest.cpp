/*
 * These tests drive LocalVlcConnector against a scripted HTTP source on a ManualTimerReactor. Each
 * test starts the reader, has the server accept and check the GET request, then streams a reply
 * line followed by built headers and media, and checks what reaches the Session callbacks.
 * streamHeader and media build byte streams whose exact cuts can be compared. The reactor holds
 * timers instead of firing them, so retry delays are read with nextExpiry and released one at a
 * time with fireNext. Session holds the only Ptr to the reader, so resetting it ends the
 * connection, which the server sees as clientClosed.
 */
#include "broadcast/LocalVlcConnector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ManualTimers.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

const std::string HeaderGuid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
const std::string Reply = "HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n";

// A stream header: a Header Object of `size` bytes (GUID, little-endian size, filler) and the
// 50 bytes that open the Data Object.
std::string streamHeader(u32 size, char fill = 'h') {
    std::string h = HeaderGuid;
    // The size field takes 8 bytes: the low 4 carry `size` least significant byte first and the
    // upper 4 are zero. For example, 600 (0x258) gives 0x58, 0x02, 0, 0, 0, 0, 0, 0.
    for (int i = 0; i < 8; ++i) h += char(i < 4 ? (size >> (8 * i)) & 0xFF : 0);
    // The 16 GUID bytes plus 8 size bytes make 24, so size - 24 filler bytes make the Header
    // Object exactly `size` long; sizes under 24 get no filler. With the 50 Data Object bytes,
    // streamHeader(600) is 650 bytes.
    h += std::string(size >= 24 ? size - 24 : 0, fill);
    return h + std::string(50, 'd');
}

std::string media(size_t n, int seed) {
    std::string s(n, '\0');
    // The stride of 7 modulo 26 repeats a letter only every 26 bytes, and the seed shifts the
    // sequence. A block cut in the wrong place therefore fails the comparison instead of matching
    // by chance.
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    return s;
}

// Owns the reader like a session does and records what it hands over.
struct Session {
    std::vector<std::string> headers;
    std::vector<std::string> blocks;
    int sourceClosed = 0;
    int gaveUp = 0;
    // Stays -1 until onGaveUp runs, so a give-up that never happened is distinguishable from one
    // after zero retries.
    int failuresAtGiveUp = -1;
    Ptr<LocalVlcConnector> reader;

    void onHeader(const char* data, u32 n) { headers.emplace_back(data, n); }
    void onBlock(const char* data, u32 n) { blocks.emplace_back(data, n); }
    void onSourceClosed() { ++sourceClosed; }
    void onGaveUp() {
        ++gaveUp;
        // Read before the reset below, because after the reset `reader` is null.
        failuresAtGiveUp = reader->retryCount();
        reader.reset();  // the owner may let go from inside a callback
    }
};

class LocalVlcConnectorTest : public ::testing::Test {
protected:
    void start(const sockaddr_in& source) {
        // The callbacks are bound to the address of `session`. Since tests reassign that same
        // object with `session = Session()`, the bindings stay valid from case to case.
        session.reader = new LocalVlcConnector(&reactor, source, makeCallback<&Session::onHeader>(&session),
                                               makeCallback<&Session::onBlock>(&session),
                                               makeCallback<&Session::onSourceClosed>(&session),
                                               makeCallback<&Session::onGaveUp>(&session));
        session.reader->connect();
    }
    // Connects the reader to the scripted source and checks its request.
    void connectToSource() {
        start(server.address());
        ASSERT_TRUE(server.accept());
        EXPECT_EQ(server.request(), "GET / HTTP/1.0\r\n\r\n");
    }
    bool waitFor(size_t headers, size_t blocks) {
        return test::runUntil(reactor, [&] {
            return session.headers.size() >= headers && session.blocks.size() >= blocks;
        });
    }

    test::ManualTimerReactor reactor;
    test::ScriptedHttpServer server{reactor};
    Session session;
};

TEST_F(LocalVlcConnectorTest, CutsHeaderAndBlocksInEverySegmentSize) {
    struct Case {
        size_t segment;
        u32 headerSize;
        size_t blocks;
    };
    // Single bytes are slow to script, so that case streams the smallest header and one block.
    for (const Case& c : {Case{1, 30, 1}, Case{23, 600, 3}, Case{4096, 600, 3}, Case{100000, 4046, 3}}) {
        SCOPED_TRACE(c.segment);
        const std::string header = streamHeader(c.headerSize);
        const std::string body = media(c.blocks * 4096, 1);
        // Assigning a fresh Session clears the records and drops any reader still held from the
        // previous case.
        session = Session();
        connectToSource();
        server.send(Reply);
        // The source is cut into `segment`-byte pieces, so header and block edges fall inside
        // pieces. The extra 30 bytes start a block that never completes, and the exact-count check
        // below shows that a partial block is not handed over.
        server.trickle(header + body + body.substr(0, 30), c.segment);
        ASSERT_TRUE(waitFor(1, c.blocks));
        EXPECT_EQ(session.headers, std::vector<std::string>{header});
        ASSERT_EQ(session.blocks.size(), c.blocks);
        for (size_t i = 0; i < c.blocks; ++i) EXPECT_EQ(session.blocks[i], body.substr(i * 4096, 4096));
        // Dropping the only Ptr must close the reader's connection, which the next line waits to
        // observe.
        session.reader.reset();
        ASSERT_TRUE(server.clientClosed());
    }
}

TEST_F(LocalVlcConnectorTest, NewHeaderOnlyAtABlockBoundary) {
    const std::string first = streamHeader(600);
    // 4046 header bytes plus the 50 Data Object bytes make exactly one 4096-byte block.
    const std::string second = streamHeader(4046, 'H');  // the largest that fits: 4096 bytes in all
    const std::string body = media(4 * 4096, 2);
    connectToSource();
    // A header after block 1 starts a new stream header; one 100 bytes into block 3 is media.
    const std::string inside = streamHeader(300, 'i');
    // The stream is: header, block 0, header, block 1, then 100 media bytes, a third header, and
    // the rest of the media. Only the second header starts where a block would start.
    const std::string stream = first + body.substr(0, 4096) + second + body.substr(4096, 4096) +
                               body.substr(8192, 100) + inside + body.substr(8292);
    server.send(Reply + stream);
    ASSERT_TRUE(waitFor(2, 3));
    EXPECT_EQ(session.headers, (std::vector<std::string>{first, second}));
    // The third header's 350 bytes are expected inside the media, so block 2 is the first 4096
    // bytes of this run.
    const std::string carried = body.substr(8192, 100) + inside + body.substr(8292);
    EXPECT_EQ(session.blocks[0], body.substr(0, 4096));
    EXPECT_EQ(session.blocks[1], body.substr(4096, 4096));
    EXPECT_EQ(session.blocks[2], carried.substr(0, 4096));
}

TEST_F(LocalVlcConnectorTest, GivesUpAtOnceOnABodyThatIsNotAsfOrAHeaderOutOfBounds) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Together with sizes 30 and 4046, which the first test accepts, the sizes 29, 4047 and 5000
    // pin both ends of the accepted header size.
    const std::vector<Case> cases = {
        {"not asf", "<html><body>no stream here</body></html>"},
        {"header of 5000 bytes", streamHeader(5000)},
        {"header of 4047 bytes", streamHeader(4047)},
        {"header of 29 bytes", streamHeader(29)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session = Session();
        connectToSource();
        server.send(Reply + c.body + media(8192, 3));
        ASSERT_TRUE(test::runUntil(reactor, [&] { return session.gaveUp == 1; }));
        // A malformed source counts as a give-up with retryCount 0, with no delay timer in
        // between.
        EXPECT_EQ(session.failuresAtGiveUp, 0);  // not one retry
        EXPECT_TRUE(session.headers.empty());
        EXPECT_TRUE(session.blocks.empty());
        EXPECT_TRUE(server.clientClosed());
    }
}

TEST_F(LocalVlcConnectorTest, SourceCloseIsReportedAfterTheLastBlock) {
    connectToSource();
    const std::string body = media(4096, 4);
    server.send(Reply + streamHeader(100) + body);
    // An orderly close after the last full block is reported as sourceClosed, after that block and
    // without a give-up.
    server.close();
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session.sourceClosed == 1; }));
    EXPECT_EQ(session.blocks, std::vector<std::string>{body});
    EXPECT_EQ(session.gaveUp, 0);
}

TEST_F(LocalVlcConnectorTest, BrokenConnectionReconnectsAndStartsOverAtTheHeader) {
    connectToSource();
    server.send(Reply + streamHeader(100) + media(1000, 5));
    ASSERT_TRUE(waitFor(1, 0));
    // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown. The
    // reader then sees a broken connection, not a closed source.
    linger reset{1, 0};
    setsockopt(server.connectionFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    server.close();
    // The reader arms a retry timer, which the manual reactor holds. No time has passed, so its
    // expiry is the bare 500 ms delay.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.heldTimers() == 1; }));
    EXPECT_EQ(session.reader->retryCount(), 1);
    EXPECT_EQ(reactor.nextExpiry(), TimeValue::fromMilliseconds(500));
    ASSERT_TRUE(reactor.fireNext());
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), "GET / HTTP/1.0\r\n\r\n");
    // The reconnected source opens with a new header, which arrives as the second header. This
    // shows parsing started over instead of expecting media.
    server.send(Reply + streamHeader(200));
    ASSERT_TRUE(waitFor(2, 0));
    EXPECT_EQ(session.headers[1], streamHeader(200));
}

TEST_F(LocalVlcConnectorTest, GivesUpAtTheTwentiethFailureHalfASecondApart) {
    struct Case {
        const char* name;
        bool listening;  // accepts and resets each connection, or refuses them
    };
    for (const Case& c : {Case{"connections reset", true}, Case{"connections refused", false}}) {
        SCOPED_TRACE(c.name);
        session = Session();
        test::LoopbackListener listener = test::listenOnLoopback();
        // For the refused case the port comes from unusedPort and the listener is closed, so each
        // connect fails without an accept.
        const sockaddr_in source = c.listening ? listener.address() : test::loopbackAddress(test::unusedPort());
        if (!c.listening) listener.fd.reset();
        const TimeValue began = reactor.elapsed();
        start(source);
        int attempts = 0;
        for (;;) {
            // Each attempt fails (the listener resets it) before the next is armed.
            ASSERT_TRUE(test::runUntil(reactor, [&] {
                if (c.listening) {
                    test::Fd accepted = test::acceptWithin(listener.fd.get(), TimeValue(0));
                    if (accepted) {
                        linger reset{1, 0};
                        setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        ++attempts;
                    }
                }
                // Stop at either outcome of an attempt: a give-up, or a retry timer held for the
                // next attempt.
                return session.gaveUp == 1 || reactor.heldTimers() == 1;
            }));
            // Refused connects are never accepted, so each loop round counts as one attempt.
            if (!c.listening) ++attempts;
            if (session.gaveUp == 1) break;
            // Time moves only when a held timer fires, so after n failures the next retry is due n
            // half-seconds after `began`. For example, after the third failure it is due at 1.5 s.
            EXPECT_EQ(reactor.nextExpiry() - began, TimeValue(500000 * u64(attempts)));
            ASSERT_TRUE(reactor.fireNext());
        }
        EXPECT_EQ(attempts, 20);
        EXPECT_EQ(session.failuresAtGiveUp, 20);
        // Twenty attempts have only 19 gaps: the twentieth failure gives up instead of arming a
        // timer. Elapsed time is therefore 19 × 500 ms, and no timer is left.
        EXPECT_EQ(reactor.elapsed() - began, TimeValue::fromMilliseconds(500 * 19));
        EXPECT_EQ(reactor.heldTimers(), 0u);
    }
}

}  // namespace
}  // namespace kestiv
