/*
 * Tests HttpReader, driven by a SelectReactor on the client end of a connected loopback pair. It
 * reads until a blank line ends an HTTP header, then hands the owner the header length and every
 * byte read. It reports an error instead on a full buffer, a peer close or a timeout. ReaderOwner
 * plays the server that owns the reader and drops it from inside either callback, so every test
 * also checks that the reader survives being destroyed mid-callback. After either outcome the
 * tests expect the socket unregistered, no timer left behind and the descriptor still open for its
 * owner.
 */
#include "core/HttpReader.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/NullHandler.h"

namespace kestiv {
namespace {

using test::runUntil;

// Owns the reader the way the local HTTP server does: drops it inside either callback.
struct ReaderOwner {
    // Sole owner of the reader; resetting it inside a callback destroys the reader while that
    // callback is still running.
    std::shared_ptr<HttpReader> reader;
    int headers = 0;
    int errors = 0;
    int headerLength = -1;
    std::string bytes;

    // Counts the report, keeps the header length and copies the whole buffer, which may hold bytes
    // past the header's end, then drops the reader.
    void onHeader(int, int length, HttpReader::Bytes buffer) {
        ++headers;
        headerLength = length;
        bytes.assign(buffer->begin(), buffer->end());
        reader.reset();
    }
    void onError(int) {
        ++errors;
        reader.reset();
    }
    // True as soon as either callback has run, whichever it was.
    bool done() const { return headers + errors > 0; }
};

class HttpReaderTest : public ::testing::Test {
protected:
    // Builds the reader on the client end with the given buffer size, wiring both callbacks to
    // owner; the default timeout is TimeValue::Never.
    void startReader(u32 size, TimeValue timeout = TimeValue::Never) {
        owner.reader = std::make_shared<HttpReader>(
            &reactor, pair.client.get(), makeCallback<&ReaderOwner::onHeader>(&owner),
            makeCallback<&ReaderOwner::onError>(&owner), timeout, size);
    }
    // Sends each piece and lets the reader take it before the next.
    void sendPieces(const std::string& text, size_t piece) {
        for (size_t at = 0; at < text.size(); at += piece) {
            ASSERT_TRUE(test::sendAll(pair.server.get(), text.substr(at, piece)));
            // A zero wait makes this poll rather than block, and the eight-pass cap stops a reader
            // that keeps finding work from holding the loop.
            for (int pass = 0; pass < 8 && reactor.work_pending(TimeValue(0)); ++pass) reactor.perform_work();
        }
    }
    // F_GETFD fails on a closed descriptor, so this tells whether the reader closed the client
    // socket behind its owner.
    bool socketOpen() const { return fcntl(pair.client.get(), F_GETFD) != -1; }

    SelectReactor reactor;
    test::SocketPair pair = test::connectedPair();
    ReaderOwner owner;
};

TEST_F(HttpReaderTest, HeaderTricklingInIsFoundWhenItsLastByteArrives) {
    const std::string header = "GET /abc HTTP/1.1\r\nHost: x\r\n\r\n";
    startReader(4096);
    // Everything but the final newline, one byte per send: the reader has seen CR LF CR but no
    // complete end, so nothing may be reported yet.
    sendPieces(header.substr(0, header.size() - 1), 1);
    EXPECT_FALSE(owner.done());
    // The last newline and six extra bytes arrive in a single send, so the reader takes them in
    // together.
    sendPieces("\nafter", 6);
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.done(); }));
    EXPECT_EQ(owner.headers, 1);
    // The length counts only up to the blank line: 30 bytes here, although 35 were read.
    EXPECT_EQ(owner.headerLength, int(header.size()));
    // Exactly the bytes read: the header and what came with its last piece.
    EXPECT_EQ(owner.bytes, header + "after");
    // Having reported, the reader is out of the reactor but has not closed the socket.
    EXPECT_EQ(reactor.registered_mask(pair.client.get()), 0);
    EXPECT_TRUE(socketOpen());
}

TEST_F(HttpReaderTest, HeaderAndEverythingWithItMustStayBelowTheBufferSize) {
    // With a 64-byte buffer, a header end plus everything read with it must fit in 63 bytes; a
    // read that fills all 64 is an error even when it contains the end, e.g. 60 + 4 = 64 fails
    // while 59 + 4 = 63 succeeds.
    const u32 size = 64;
    const std::string end = "\r\n\r\n";
    struct Case {
        const char* name;
        std::string input;
        int headers, errors;
    } cases[] = {
        {"63 bytes without an end wait", std::string(63, 'x'), 0, 0},
        {"64 bytes without an end fill it", std::string(64, 'x'), 0, 1},
        {"an end in the filling receive", std::string(60, 'x') + end, 0, 1},
        {"an end and more, together 64", std::string(50, 'x') + end + std::string(10, 'y'), 0, 1},
        {"an end within 63 bytes", std::string(59, 'x') + end, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh socket pair and owner for each case, since the previous case may have left
        // unread bytes or a reader still waiting.
        pair = test::connectedPair();
        owner = ReaderOwner{};
        startReader(size);
        // The whole input goes in one send.
        sendPieces(c.input, c.input.size());
        // Until it reports, or has taken every byte and still waits.
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.done() || test::bytesWaiting(pair.client.get()) == 0; }));
        // Cases that expect an outcome keep running until a callback really fires, not merely
        // until the socket is drained.
        if (c.headers + c.errors > 0) {
            ASSERT_TRUE(runUntil(reactor, [&] { return owner.done(); }));
        }
        EXPECT_EQ(owner.headers, c.headers);
        EXPECT_EQ(owner.errors, c.errors);
        // Drops a reader that is still waiting, as in the 63-byte case, before the next case
        // replaces the socket pair.
        owner.reader.reset();
    }
}

TEST_F(HttpReaderTest, PeerCloseAndTimeOutEndInErrorWithTheSocketLeftOpen) {
    startReader(4096);
    sendPieces("GET / HTTP/1.1\r\n", 64);
    // Closing the peer gives end of stream with the header still unfinished.
    pair.server.reset();
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.done(); }));
    EXPECT_EQ(owner.errors, 1);
    EXPECT_TRUE(socketOpen());
    EXPECT_EQ(reactor.registered_mask(pair.client.get()), 0);

    pair = test::connectedPair();
    owner = ReaderOwner{};
    // Nothing is sent on this pair, so only the 50 ms timeout can end the read.
    startReader(4096, TimeValue::fromMilliseconds(50));
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.done(); }));
    EXPECT_EQ(owner.errors, 1);
    EXPECT_TRUE(socketOpen());
    // The timer that fired is gone, leaving none armed.
    EXPECT_EQ(reactor.timer_count(), 0u);
}

TEST_F(HttpReaderTest, DroppedReaderLeavesTheReactorAndNeverCallsBack) {
    startReader(4096, TimeValue::fromMilliseconds(20));
    // Dropped before any data or timeout: the reader must unregister the socket and cancel its 20
    // ms timer at once.
    owner.reader.reset();
    EXPECT_EQ(reactor.registered_mask(pair.client.get()), 0);
    EXPECT_EQ(reactor.timer_count(), 0u);
    // Runs well past the timeout to show that no callback arrives later.
    test::runFor(reactor, TimeValue::fromMilliseconds(50));
    EXPECT_FALSE(owner.done());
    EXPECT_TRUE(socketOpen());
}

TEST_F(HttpReaderTest, RefusedRegistrationLeavesNoTimerBehind) {
    test::NullHandler other;
    // Another handler already holds read interest on the socket, so the reader's own registration
    // is refused and its constructor throws a C string.
    reactor.register_handler(pair.client.get(), &other, Reactor::ReadMask);
    EXPECT_THROW(startReader(4096, TimeValue::fromMilliseconds(1)), const char*);
    EXPECT_EQ(reactor.timer_count(), 0u);
    // A timer left behind would call the reader that was never built.
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_FALSE(owner.done());
    // The other handler's registration is untouched; it is removed by hand so the reactor ends
    // empty.
    EXPECT_EQ(reactor.registered_mask(pair.client.get()), Reactor::ReadMask);
    reactor.remove_handler(pair.client.get(), Reactor::AllMasks);
}

}  // namespace
}  // namespace kestiv
