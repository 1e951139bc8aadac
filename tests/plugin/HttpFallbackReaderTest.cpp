#include "plugin/HttpFallbackReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Bytes.h"
#include "platform/Socket.h"
#include "support/FallbackRecords.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

using test::Fd;

const std::string Reply = HttpFallbackReader::ReplyHeader;

const auto record = test::fallbackRecord;
const auto frame = test::fallbackFrame;
const auto metadata = test::fallbackMetadata;
const auto bytes = test::patternBytes;

u16 portOf(const std::string& url) { return u16(std::stoi(url.substr(url.rfind(':') + 1))); }

Fd connectTo(u16 port) {
    Fd fd(createTcpSocket());
    const sockaddr_in target = test::loopbackAddress(port);
    EXPECT_EQ(connectSocket(fd.get(), target), 0);
    return fd;
}

// A relay with a player connected and its reply header read.
struct Relay {
    Ptr<HttpFallbackReader> reader = new HttpFallbackReader;
    Fd player;

    explicit Relay(bool readHeader = true) {
        const std::string url = reader->listen();
        player = connectTo(portOf(url));
        EXPECT_TRUE(reader->waitForPlayer(3));
        if (readHeader) {
            EXPECT_EQ(test::recvExactly(player.get(), Reply.size()), Reply);
        }
    }
    bool writeAll(const std::string& body, size_t piece) {
        for (size_t at = 0; at < body.size(); at += piece) {
            const int n = int(std::min(piece, body.size() - at));
            if (reader->write(body.data() + at, n) != n) return false;
        }
        return true;
    }
};

TEST(HttpFallbackReaderTest, ListensOnLoopbackAcceptsOnePlayerAndSendsTheReplyHeaderFirst) {
    HttpFallbackReader reader;
    EXPECT_FALSE(reader.waitForPlayer(0));  // nothing listens yet
    const std::string url = reader.listen();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.back(), '/');
    EXPECT_EQ(reader.listen(), url);  // listening already: the same port again
    EXPECT_FALSE(reader.waitForPlayer(0));

    Fd player = connectTo(portOf(url));
    ASSERT_TRUE(test::sendAll(player.get(), "GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(reader.waitForPlayer(3));
    EXPECT_EQ(reader.listenFd(), -1);  // one player per relay: the listener is gone
    EXPECT_FALSE(reader.waitForPlayer(0));
    const std::string frames = frame("abc") + frame("de");
    EXPECT_EQ(reader.write(frames.data(), int(frames.size())), int(frames.size()));
    EXPECT_EQ(test::recvExactly(player.get(), Reply.size() + 5), Reply + "abcde");
}

// Metadata and frames of several sizes, a record of another type whose length fields must be
// ignored, and empty frames: in every piece size, exactly the payloads reach the player, in order.
TEST(HttpFallbackReaderTest, PassesOnlyPayloadsInOrderWhateverTheSplit) {
    const std::vector<std::string> payloads = {bytes(13, 1), bytes(1, 2), bytes(74, 3), bytes(75, 4), bytes(0, 5),
                                               bytes(3000, 6)};
    std::string body = metadata(payloads[0]);
    std::string expected = payloads[0];
    for (size_t i = 1; i < payloads.size(); ++i) {
        body += frame(payloads[i]);
        expected += payloads[i];
        if (i == 2) body += record(0x5002, "", 40, 40);  // header alone; the next record follows it
    }
    std::vector<size_t> pieces;
    for (size_t p = 1; p <= 80; ++p) pieces.push_back(p);
    pieces.push_back(4096);
    pieces.push_back(body.size());
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        Relay relay;
        ASSERT_TRUE(relay.writeAll(body, piece));
        EXPECT_EQ(test::recvExactly(relay.player.get(), expected.size()), expected);
        EXPECT_EQ(relay.reader->queuedRecords(), 1);  // only the empty record that waits for the next one
    }
}

TEST(HttpFallbackReaderTest, ForwardsPayloadBytesAsTheyArrive) {
    Relay relay;
    const std::string r = frame(bytes(1000, 7));
    ASSERT_TRUE(relay.writeAll(r.substr(0, 75 + 400), 475));
    EXPECT_EQ(test::recvExactly(relay.player.get(), 400), bytes(1000, 7).substr(0, 400));
    EXPECT_EQ(relay.reader->queuedRecords(), 1);
    ASSERT_TRUE(relay.writeAll(r.substr(475), 1000));
    EXPECT_EQ(test::recvExactly(relay.player.get(), 600), bytes(1000, 7).substr(400));
}

TEST(HttpFallbackReaderTest, FailsWithoutPlayerOrOnARecordBeyondTheBound) {
    HttpFallbackReader noPlayer;
    const std::string f = frame("x");
    EXPECT_EQ(noPlayer.write(f.data(), int(f.size())), 0);

    const std::string largest = record(0x5000, "", 0, BufferReader::MaxPayload);
    const std::string tooLong = record(0x5000, "", 0, BufferReader::MaxPayload + 1);
    const std::string tooLongMeta = record(0x5001, "", BufferReader::MaxPayload + 1, 0);
    {
        Relay relay;
        EXPECT_EQ(relay.reader->write(largest.data(), int(largest.size())), int(largest.size()));
    }
    for (const std::string* r : {&tooLong, &tooLongMeta}) {
        Relay relay;
        EXPECT_EQ(relay.reader->write(r->data(), int(r->size())), 0);
    }
}

TEST(HttpFallbackReaderTest, APlayerThatLeftFailsTheNextWrites) {
    Relay relay;
    relay.player.reset();
    const std::string f = frame(bytes(100, 8));
    int attempts = 0;
    while (attempts < 100 && relay.reader->write(f.data(), int(f.size())) == int(f.size())) ++attempts;
    EXPECT_LT(attempts, 100);
}

// A player that does not read: sends would block, records queue up, and past the bound on held
// bytes the relay fails instead of growing; a player that reads again gets everything queued.
TEST(HttpFallbackReaderTest, QueuesForASlowPlayerWithinABound) {
    const std::string f = frame(bytes(60000, 9));
    {
        Relay relay;
        int written = 0;
        while (written < 1000 && relay.reader->write(f.data(), int(f.size())) == int(f.size())) ++written;
        EXPECT_GT(written, 10);
        EXPECT_LT(written, 1000);
        EXPECT_GT(size_t(written) * f.size(), HttpFallbackReader::MaxHeldBytes);
    }
    Relay relay;
    int written = 0;
    while (relay.reader->queuedRecords() <= 11) {
        ASSERT_TRUE(relay.writeAll(f, f.size()));
        ++written;
    }
    std::string received;
    while (received.size() < size_t(written) * 60000) {
        const std::string next = test::recvExactly(relay.player.get(), 1, TimeValue::fromSeconds(30));
        ASSERT_EQ(next.size(), 1u);
        received += next + test::readAvailable(relay.player.get());
        ASSERT_TRUE(relay.reader->flush());
    }
    EXPECT_EQ(relay.reader->queuedRecords(), 1);
    EXPECT_EQ(received.size(), size_t(written) * 60000);
    EXPECT_EQ(received.substr(0, 60000), bytes(60000, 9));
}

// The fetch ends while payload still waits for a player that has not read (and whose request was
// never read): the player gets all of it, then the end of the stream.
TEST(HttpFallbackReaderTest, TheEndOfTheFetchGivesThePlayerEveryQueuedByte) {
    Relay relay(false);
    ASSERT_TRUE(test::sendAll(relay.player.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string f = frame(bytes(50000, 10));
    int written = 0;
    while (relay.reader->queuedRecords() <= 11) {
        ASSERT_TRUE(relay.writeAll(f, 7000));
        ++written;
    }
    std::string received;
    std::thread player([&] { received = test::recvUntilClosed(relay.player.get(), TimeValue::fromSeconds(60)); });
    EXPECT_TRUE(relay.reader->finish(30));
    relay.reader.reset();
    player.join();
    std::string expected = Reply;
    for (int i = 0; i < written; ++i) expected += bytes(50000, 10);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace kestiv
