/*
 * Drives BroadcastSession and its Quorvant supervisor against a scripted broadcast server and a
 * scripted HTTP media source on loopback. A ManualTimerReactor holds the timers, so tests read and
 * advance time through nextExpiry, fireNext and elapsed. A session sends an authentication packet
 * carrying channel and token. Once accepted, it reads an HTTP reply and stream header from the
 * media source, then forwards the header and numbered media blocks and counts the server's
 * acknowledgements. ScriptedServer parses and writes the length-prefixed packets on the test
 * thread and pumps the reactor while it waits, so every wait also lets the session run.
 */
#include "broadcast/BroadcastSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "broadcast/Quorvant.h"
#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "support/ClockEvents.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ManualTimers.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

using test::Fd;

// Channel is 13 characters and Token 16, so the credentials after each packet's type byte take 29
// bytes.
const std::string Channel = "channel-0001X";
const std::string Token = "0123456789abcdef";
// Sixteen bytes that open every stream header built by streamHeader.
const std::string HeaderGuid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
// Status line and blank line the scripted media source sends ahead of the stream header.
const std::string Reply = "HTTP/1.0 200 OK\r\n\r\n";
const std::string MediaStalled = "Timed out while reading from the media source";
const std::string ServerStalled = "Timed out while waiting for acknowledgements from the broadcast server";
// Period of the progress checks; the stall tests expect failures at whole multiples of it.
const TimeValue ProgressPeriod = TimeValue::fromSeconds(30);

// Builds a header of exactly size bytes and appends 50 data bytes. The header is HeaderGuid, then
// size as an 8-byte little-endian value, then size - 24 filler bytes. For 200 this is 16 + 8 + 176
// + 50 = 250 bytes, the offset the first media block gets. size must be at least 24, or the u32
// subtraction wraps.
std::string streamHeader(u32 size) {
    std::string h = HeaderGuid;
    // Bytes 0 to 3 take size from its low byte upward, and bytes 4 to 7 stay zero.
    for (int i = 0; i < 8; ++i) h += char(i < 4 ? (size >> (8 * i)) & 0xFF : 0);
    return h + std::string(size - 24, 'h') + std::string(50, 'd');
}

// 4096 bytes of a single letter, so blocks can be told apart by content: seed 0 gives 'a' and seed
// 27 gives 'b'.
std::string block(int seed) { return std::string(4096, char('a' + seed % 26)); }

// A packet of the broadcast protocol as the server writes it: length, type, credentials, body.
std::string packet(u8 type, const std::string& body = "", const std::string& token = Token) {
    // The type byte, 13-byte channel and 16-byte token make 30 bytes before the body, so an
    // empty-body packet has length 30 and totals 34 bytes.
    std::string p = std::string(1, char(type)) + Channel + token + body;
    std::string length(4, '\0');
    // The big-endian length counts everything after itself but not its own 4 bytes.
    putBe32(reinterpret_cast<u8*>(length.data()), u32(p.size()));
    return length + p;
}

// A 12-byte acknowledgement body: the block's big-endian 64-bit offset, then its big-endian 32-bit
// length. For example, ackBody(250, 4100) acknowledges the first block after a 250-byte header.
std::string ackBody(u64 offset, u32 length) {
    std::string b(12, '\0');
    putBe64(reinterpret_cast<u8*>(b.data()), offset);
    putBe32(reinterpret_cast<u8*>(b.data()) + 8, length);
    return b;
}

// One packet as ScriptedServer::next splits it; type stays 0xFF until a packet is read into it.
struct Received {
    u8 type = 0xFF;
    std::string credentials;  // channel id and token
    std::string body;
    // offset and time read the first 12 bytes of a media packet's body, so the body must be at
    // least that long.
    u64 offset() const { return getBe64(reinterpret_cast<const u8*>(body.data())); }
    u32 time() const { return getBe32(reinterpret_cast<const u8*>(body.data()) + 8); }
    // The media bytes after the 12 bytes of offset and time.
    std::string media() const { return body.substr(12); }
};

// The broadcast server's side, scripted from the test thread while the reactor runs.
class ScriptedServer {
public:
    // Listens at once, so address() is known before any session is created.
    explicit ScriptedServer(Reactor& reactor) : reactor_(reactor), listener_(test::listenOnLoopback()) {}

    sockaddr_in address() const { return listener_.address(); }
    // Polls the listener with a 1 ms accept while the reactor runs, so the session can finish its
    // connect meanwhile. A new connection replaces the previous one and discards any input left
    // over from it.
    bool accept() {
        return test::runUntil(reactor_, [&] {
            Fd fd = test::acceptWithin(listener_.fd.get(), TimeValue::fromMilliseconds(1));
            if (!fd) return false;
            conn_ = std::move(fd);
            ++accepted_;
            input_.clear();
            return true;
        });
    }
    int accepted() const { return accepted_; }
    // The next packet the client sends, waiting for it while the reactor runs.
    bool next(Received& out, TimeValue limit = TimeValue::fromSeconds(5)) {
        bool got = test::runUntil(
            reactor_,
            [&] {
                input_ += test::readAvailable(conn_.get());
                // A packet is complete once its 4 length bytes plus the length they give are
                // buffered.
                return input_.size() >= 4 && input_.size() >= 4 + getBe32(reinterpret_cast<const u8*>(input_.data()));
            },
            limit);
        if (!got) return false;
        const u32 length = getBe32(reinterpret_cast<const u8*>(input_.data()));
        out.type = u8(input_[4]);
        out.credentials = input_.substr(5, 29);
        // The body is what follows the type byte and the 29 credential bytes; a length under 30
        // gives an empty body rather than a negative size.
        out.body = input_.substr(34, length >= 30 ? length - 30 : 0);
        // Removes only this packet, so packets that arrived with it stay buffered for the next
        // call.
        input_.erase(0, 4 + length);
        return true;
    }
    // ASSERT_TRUE returns only from send itself; the failure is recorded and the calling test goes
    // on.
    void send(const std::string& bytes) { ASSERT_TRUE(test::sendAll(conn_.get(), bytes)); }
    void reset() {
        // Lingering with a zero timeout makes the close send a reset instead of an orderly
        // shutdown. The session reports the reset as a connection error, while close() gives
        // "closed by server".
        linger l{1, 0};
        setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        conn_.reset();
    }
    void close() { conn_.reset(); }
    bool clientClosed() {
        // True once the session has closed its end, which can only be seen while the reactor runs.
        return test::runUntil(reactor_, [&] { return test::peerClosed(conn_.get()); });
    }

private:
    Reactor& reactor_;
    test::LoopbackListener listener_;
    Fd conn_;
    std::string input_;
    // Counts connections over the whole test, across every session that connects.
    int accepted_ = 0;
};

class BroadcastSessionTest : public ::testing::Test {
protected:
    // Assigning the Ptr replaces any earlier session. The defaults are bitrate 0 and a 5 s connect
    // timeout.
    void create(u32 bitrate = 0, TimeValue connectTimeout = TimeValue::fromSeconds(5)) {
        session = new BroadcastSession(&reactor, media.address(), connectTimeout, Channel, server.address(), Token,
                                       bitrate);
    }
    // Connects, authenticates and lets the media source send its reply and a stream header.
    // Connects the session and lets the server answer its authentication request.
    void answerAuthentication(u8 answer) {
        // connect returns 0 here; the server only sees the connection once accept pumps the
        // reactor.
        ASSERT_EQ(session->connect(), 0);
        ASSERT_TRUE(server.accept());
        Received auth;
        ASSERT_TRUE(server.next(auth));
        EXPECT_EQ(auth.type, AuthRequest);
        EXPECT_EQ(auth.credentials, Channel + Token);
        // The authentication request carries credentials but no body.
        EXPECT_EQ(auth.body, "");
        EXPECT_EQ(session->state(), BroadcastSession::Authenticating);
        // The answer is an empty-body packet of the given type.
        server.send(packet(answer));
    }
    void startBroadcast(u32 bitrate = 0) {
        create(bitrate);
        answerAuthentication(AuthAccepted);
        // Only an accepted authentication leads the session to the media source; a rejection never
        // opens that connection.
        ASSERT_TRUE(media.accept());
        EXPECT_EQ(session->statusText(), "Reading from media");
        // The session must pass the header on unchanged as a single StreamHeader packet.
        media.send(Reply + header);
        Received h;
        ASSERT_TRUE(server.next(h));
        EXPECT_EQ(h.type, StreamHeader);
        EXPECT_EQ(h.body, header);
        EXPECT_EQ(session->statusText(), "Broadcasting");
    }
    u32 mediaTimeAcross(const std::function<void()>& between);
    bool waitForState(int state, TimeValue limit = TimeValue::fromSeconds(5)) {
        // Pumps the reactor until the state is reached, or returns false after limit.
        return test::runUntil(reactor, [&] { return session->state() == state; }, limit);
    }

    test::ManualTimerReactor reactor;
    // Both take the reactor by reference, so they are declared after it and built once it exists.
    ScriptedServer server{reactor};
    test::ScriptedHttpServer media{reactor};
    // 250 bytes; see streamHeader.
    const std::string header = streamHeader(200);
    // Declared last, so it is destroyed first, before the peers and the reactor it uses.
    Ptr<BroadcastSession> session;
};

TEST_F(BroadcastSessionTest, UploadsNumberedBlocksAndCountsAcknowledgements) {
    startBroadcast();
    media.send(block(0) + block(1));
    // Media offsets continue counting after the 250-byte stream header, so the first block is at
    // 250 and the second at 4350.
    u64 offset = header.size();
    for (int i = 0; i < 2; ++i) {
        Received m;
        ASSERT_TRUE(server.next(m));
        EXPECT_EQ(m.type, MediaData);
        EXPECT_EQ(m.credentials, Channel + Token);
        EXPECT_EQ(m.offset(), offset);
        EXPECT_EQ(m.time(), 0u);
        EXPECT_EQ(m.media(), block(i));
        // Each 4096-byte block advances the offset by 4100.
        offset += 4100;
    }
    // Both blocks are unacknowledged: 2 × 4100.
    EXPECT_EQ(session->bytesInFlight(), 8200u);
    EXPECT_EQ(session->bytesReadFromVideoSource(), 8200u);
    // Acknowledging the first block by its exact offset and length moves 4100 bytes from in flight
    // to uploaded.
    server.send(packet(MediaAck, ackBody(header.size(), 4100)));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesUploaded() == 4100; }));
    EXPECT_EQ(session->bytesInFlight(), 4100u);
    EXPECT_EQ(session->state(), BroadcastSession::Broadcasting);
}

// Sends a media block, lets `between` happen and 1.6 s pass, sends another, and checks that the
// second's time counts the whole half seconds between the two arrivals; returns that time.
u32 BroadcastSessionTest::mediaTimeAcross(const std::function<void()>& between) {
    startBroadcast();
    const TimeValue beforeFirst = TimeValue::steadyNow();
    media.send(block(0));
    Received first;
    EXPECT_TRUE(server.next(first));
    const TimeValue afterFirst = TimeValue::steadyNow();
    between();
    // Real steady time passes here, not a manual timer, because the media time is read from the
    // steady clock.
    test::runFor(reactor, TimeValue::fromMilliseconds(1600));
    const TimeValue beforeLater = TimeValue::steadyNow();
    media.send(block(1));
    Received later;
    EXPECT_TRUE(server.next(later));
    const TimeValue afterLater = TimeValue::steadyNow();
    // The first block starts the count, so its time is 0.
    EXPECT_EQ(first.time(), 0u);
    // The arrivals lie within these bounds (on an idle machine both give 1.6 s, that is 3).
    EXPECT_GE(later.time(), (beforeLater - afterFirst).milliseconds() / 500);
    EXPECT_LE(later.time(), (afterLater - beforeFirst).milliseconds() / 500);
    return later.time();
}

TEST_F(BroadcastSessionTest, TimeCountsHalfSecondsSinceTheFirstBlock) {
    // 1600 ms / 500 ms rounds down to 3.
    EXPECT_GE(mediaTimeAcross([] {}), 3u);
}

// Runs the same body once for each clock event the fixture supplies.
class BroadcastSessionClockTest : public test::ClockEventTest<BroadcastSessionTest> {};

// A wall step leaves the media time alone; a suspend is time that passed.
TEST_P(BroadcastSessionClockTest, MediaTimeFollowsTheSteadyClock) {
    const u32 time = mediaTimeAcross([&] { clockEvent().happen(); });
    // The event's steady time in half seconds, which the media time has to count as well.
    const u32 slept = u32(clockEvent().steadyMicros / 500000);
    EXPECT_GE(time, slept + 3);
    // Leaves room for 2 × test::WaitLimitSeconds more half seconds on a slow machine.
    EXPECT_LE(time, slept + 3 + 2 * test::WaitLimitSeconds);
}

KESTIV_FOR_EVERY_CLOCK_EVENT(BroadcastSessionClockTest);

TEST_F(BroadcastSessionTest, BadAnswersFailTheSession) {
    struct Case {
        const char* name;
        bool blockFirst;
        std::string answer;
        const char* error;
    };
    // 250, the offset of the first block.
    const u64 at = streamHeader(200).size();
    // Acks must match an outstanding block's offset and length exactly and carry the whole 12-byte
    // body. "ack of 38 bytes" keeps 8 body bytes, giving a length of 1 + 29 + 8. "packet of 29
    // bytes" cuts the last byte of a 34-byte packet and sets the length to 29, one short of type
    // plus credentials. A zero length reads as the server closing, and the length 65537 as a
    // connection error.
    const std::vector<Case> cases = {
        {"ack with nothing outstanding", false, packet(MediaAck, ackBody(at, 4100)),
         "Corrupted broadcast connection: receiving unexpected ack packet"},
        {"ack of another block", true, packet(MediaAck, ackBody(at + 4100, 4100)),
         "Corrupted broadcast connection: reived bad/mismatching ack packet"},
        {"ack of another length", true, packet(MediaAck, ackBody(at, 4096)),
         "Corrupted broadcast connection: reived bad/mismatching ack packet"},
        {"ack of 38 bytes", true, packet(MediaAck, ackBody(at, 4100).substr(0, 8)),
         "Corrupted broadcast connection: reived bad/mismatching ack packet"},
        {"another token", true, packet(MediaAck, ackBody(at, 4100), "fedcba9876543210"),
         "Corrupted broadcast connection: received invalid broadcast packet from server"},
        {"packet of 29 bytes", false, packet(MediaAck).substr(0, 33).replace(3, 1, "\x1d"),
         "Corrupted broadcast connection: received invalid broadcast packet from server"},
        {"empty packet", false, std::string(4, '\0'), "Broadcast connection closed by server"},
        {"length beyond the bound", false, std::string("\x00\x01\x00\x01", 4), "Encountered error on connection to broadcast server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh session; the accepts inside replace the previous case's
        // connections.
        startBroadcast();
        if (c.blockFirst) {
            media.send(block(0));
            Received m;
            ASSERT_TRUE(server.next(m));
        }
        server.send(c.answer);
        ASSERT_TRUE(waitForState(BroadcastSession::Failed));
        EXPECT_EQ(session->errorText(), c.error);
        EXPECT_EQ(session->statusText(), "Connecting to broadcast server");
        // The failure must close the server connection as well as the media connection.
        EXPECT_TRUE(server.clientClosed());
        EXPECT_TRUE(media.clientClosed());  // the reader is gone too
        // Destroys the failed session before the next case creates another.
        session.reset();
    }
}

TEST_F(BroadcastSessionTest, ConnectionLossFailsTheSession) {
    startBroadcast();
    // An orderly shutdown from the server.
    server.close();
    ASSERT_TRUE(waitForState(BroadcastSession::Failed));
    EXPECT_EQ(session->errorText(), "Broadcast connection closed by server");

    // A second startBroadcast replaces the failed session; this time the reset yields the error
    // text instead.
    startBroadcast();
    server.reset();
    ASSERT_TRUE(waitForState(BroadcastSession::Failed));
    EXPECT_EQ(session->errorText(), "Encountered error on connection to broadcast server");
}

TEST_F(BroadcastSessionTest, RefusedConnectFails) {
    session = new BroadcastSession(&reactor, media.address(), TimeValue::fromSeconds(5), Channel,
                                   test::loopbackAddress(test::unusedPort()), Token, 0);
    // Nothing listens on the server port. The refusal is seen while the reactor runs, and the
    // return value is not checked here.
    session->connect();
    ASSERT_TRUE(waitForState(BroadcastSession::Failed));
    EXPECT_EQ(session->errorText(), "Failed to connect to broadcast server");
}

TEST_F(BroadcastSessionTest, RejectionEndsInItsOwnStateWithoutError) {
    create();
    answerAuthentication(AuthRejected);
    ASSERT_TRUE(waitForState(BroadcastSession::Rejected));
    EXPECT_EQ(session->errorText(), "");
    EXPECT_TRUE(server.clientClosed());
    // A rejected session never opens the media connection.
    EXPECT_EQ(media.connections(), 0);
}

TEST_F(BroadcastSessionTest, AuthenticationWaitIsTheLongerOfTenSecondsAndTheConnectTimeOut) {
    for (u64 seconds : {1u, 10u, 30u}) {
        SCOPED_TRACE(seconds);
        // Each round replaces the session and connects a new one.
        create(0, TimeValue::fromSeconds(seconds));
        session->connect();
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(waitForState(BroadcastSession::Authenticating));
        // authWait is the timeout armed for the answer. For connect timeouts of 1 and 10 s it is
        // exactly 10 s. For 30 s it is the connect timeout less the time the connect took, so
        // between 25 and 30 s.
        const u64 wait = session->authWait().milliseconds();
        if (seconds <= 10) {
            EXPECT_EQ(wait, 10000u);
        } else {
            EXPECT_LE(wait, seconds * 1000);
            EXPECT_GT(wait, seconds * 1000 - 5000);  // the connect's own time, however busy the machine
        }
    }
}

TEST_F(BroadcastSessionTest, OnlyAnAnswerEndsTheAuthenticationWait) {
    create();
    session->connect();
    ASSERT_TRUE(server.accept());
    // An unknown type 7 and an ack both arrive before any answer, and neither may end the wait.
    server.send(packet(7) + packet(MediaAck, ackBody(0, 4100)));
    test::runFor(reactor, TimeValue::fromMilliseconds(100));
    EXPECT_EQ(session->state(), BroadcastSession::Authenticating);
    // The authentication timeout is still the earliest timer, unchanged by those packets.
    EXPECT_EQ(reactor.nextExpiry(), session->authWait());
    // Firing it is the only way left to end authentication, and it fails the session with a
    // timeout.
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(session->state(), BroadcastSession::Failed);
    EXPECT_EQ(session->errorText(), "Timed out while authenticating with the broadcast server");
    EXPECT_TRUE(server.clientClosed());
}

TEST_F(BroadcastSessionTest, WatermarksFollowTheBitrate) {
    struct Case {
        u32 bitrate;
        i64 high;
        i64 low;
    };
    // The cases fit high = 2 × bitrate and low = bitrate / 4 rounded down, for example 0x7FFFFFFF
    // / 4 = 0x1FFFFFFF. Bitrate 0 gives 1,000,000 and 125,000. i64 holds 2 × 0x7FFFFFFF without
    // overflow.
    for (const Case& c : {Case{0, 1000000, 125000}, Case{16400, 32800, 4100}, Case{1u << 30, i64(1) << 31, 1 << 28},
                          Case{0x7FFFFFFF, 0xFFFFFFFE, 0x1FFFFFFF}}) {
        create(c.bitrate);
        EXPECT_EQ(session->highWatermark(), c.high);
        EXPECT_EQ(session->lowWatermark(), c.low);
    }
}

TEST_F(BroadcastSessionTest, DropsAboveTheHighWatermarkUntilBelowTheLow) {
    startBroadcast(16400);  // high 32800 bytes (8 blocks), low 4100 (1 block)
    std::vector<Received> sent;
    // Ten blocks, 41000 bytes.
    for (int i = 0; i < 10; ++i) media.send(block(i));
    // Waits on bytes read rather than packets, because dropped blocks never reach the server.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesReadFromVideoSource() == 10 * 4100u; }));
    // In flight exactly at the high watermark still sends; one block more starts dropping.
    EXPECT_EQ(session->bytesInFlight(), 9 * 4100u);
    EXPECT_EQ(session->bytesDropped(), 4100u);
    EXPECT_TRUE(session->dropping());
    for (int i = 0; i < 9; ++i) {
        Received m;
        ASSERT_TRUE(server.next(m));
        sent.push_back(m);
    }
    // Acknowledge all but one: in flight equals the low watermark, so dropping goes on.
    for (int i = 0; i < 8; ++i) server.send(packet(MediaAck, ackBody(sent[size_t(i)].offset(), 4100)));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesInFlight() == 4100; }));
    media.send(block(10));
    // Block 10 arrives with 4100 in flight, at the low watermark, so it is dropped too and the
    // dropped count becomes 8200.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesDropped() == 8200; }));
    server.send(packet(MediaAck, ackBody(sent[8].offset(), 4100)));
    // Only at 0 bytes in flight, below the low watermark, does sending resume.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesInFlight() == 0; }));
    media.send(block(11));
    Received resumed;
    ASSERT_TRUE(server.next(resumed));
    EXPECT_FALSE(session->dropping());
    // The two dropped blocks still advanced the offset.
    EXPECT_EQ(resumed.offset(), sent[8].offset() + 3 * 4100);
    EXPECT_EQ(resumed.media(), block(11));
    // Nine blocks were acknowledged; block 11 is still in flight.
    EXPECT_EQ(session->bytesUploaded(), 9 * 4100u);
}

TEST_F(BroadcastSessionTest, LostMediaSourceIsRebuiltWhileTheServerConnectionStays) {
    startBroadcast();
    // Only the media source goes away; the server connection stays open.
    media.close();
    // The new reader comes half a second after the source closed, before any progress check.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.nextExpiry() == TimeValue::fromMilliseconds(500); }));
    // Until the timer fires, no new media connection has been made.
    EXPECT_EQ(media.connections(), 1);
    ASSERT_TRUE(reactor.fireNext());
    ASSERT_TRUE(media.accept());
    EXPECT_EQ(session->statusText(), "Reading from media");
    media.send(Reply + header);
    Received again;
    ASSERT_TRUE(server.next(again));
    EXPECT_EQ(again.type, StreamHeader);
    // The header goes over the same server connection, with no second accept.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(session->state(), BroadcastSession::Broadcasting);
}

TEST_F(BroadcastSessionTest, MediaSourceThatFallsSilentFailsTheSessionAfterAWholeProgressPeriod) {
    struct Case {
        const char* name;
        bool blockFirst;  // one block comes before the source falls silent
        u64 failsAfter;   // seconds
    };
    // Silent from the start, the first check finds nothing; after a block the first check sees
    // it and the next one finds nothing.
    for (const Case& c : {Case{"silent connection", false, 30}, Case{"silent after a block", true, 60}}) {
        SCOPED_TRACE(c.name);
        // Manual time keeps running across cases, so elapsed time is measured from here.
        const TimeValue began = reactor.elapsed();
        if (!c.blockFirst) {
            create();
            answerAuthentication(AuthAccepted);
            ASSERT_TRUE(media.accept());
        } else {
            startBroadcast();
            media.send(block(0));
            Received m;
            ASSERT_TRUE(server.next(m));
        }
        // Fires timers in order until the session fails; fireNext returns false only when no timer
        // is left.
        while (session->state() != BroadcastSession::Failed && reactor.fireNext()) {
        }
        EXPECT_EQ(session->errorText(), MediaStalled);
        EXPECT_EQ(reactor.elapsed() - began, TimeValue::fromSeconds(c.failsAfter));
        EXPECT_TRUE(server.clientClosed());
        EXPECT_TRUE(media.clientClosed());
        session.reset();
    }
}

TEST_F(BroadcastSessionTest, ReaderThatKeepsRetryingIsProgress) {
    // Nothing listens at the media address, so every read attempt is refused.
    session = new BroadcastSession(&reactor, test::loopbackAddress(test::unusedPort()), TimeValue::fromSeconds(5),
                                   Channel, server.address(), Token, 0);
    answerAuthentication(AuthAccepted);
    // The source refuses: the reader fails every half second, gives up after twenty failures and
    // is rebuilt, for longer than two progress periods.
    while (reactor.elapsed() < ProgressPeriod + ProgressPeriod + TimeValue::fromSeconds(1)) {
        // Waits until at least two timers are held, so the session has armed its next one before
        // the earliest fires.
        ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.heldTimers() >= 2; }));
        ASSERT_TRUE(reactor.fireNext());
        // Prints the error text if the session left ReadingMedia.
        ASSERT_EQ(session->state(), BroadcastSession::ReadingMedia) << session->errorText();
    }
}

TEST_F(BroadcastSessionTest, ServerThatStopsAcknowledgingFailsTheSessionAfterAWholeProgressPeriod) {
    startBroadcast();
    Received m;
    media.send(block(0));
    ASSERT_TRUE(server.next(m));
    // Kept to acknowledge the first block later.
    const u64 firstOffset = m.offset();
    // At 30 s the block has not waited a whole period yet.
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(reactor.elapsed(), ProgressPeriod);
    EXPECT_EQ(session->state(), BroadcastSession::Broadcasting);
    media.send(block(1));
    ASSERT_TRUE(server.next(m));
    // Only the first block is acknowledged; the second stays owed.
    server.send(packet(MediaAck, ackBody(firstOffset, 4100)));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return session->bytesUploaded() == 4100; }));
    // At 60 s an acknowledgement has come; the second block is owed from now on.
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(session->state(), BroadcastSession::Broadcasting);
    media.send(block(2));
    ASSERT_TRUE(server.next(m));
    // At 90 s the media still flows, but nothing was acknowledged for a whole period.
    ASSERT_TRUE(reactor.fireNext());
    // 90 s.
    EXPECT_EQ(reactor.elapsed(), ProgressPeriod + ProgressPeriod + ProgressPeriod);
    EXPECT_EQ(session->state(), BroadcastSession::Failed);
    EXPECT_EQ(session->errorText(), ServerStalled);
    EXPECT_TRUE(server.clientClosed());
}

TEST_F(BroadcastSessionTest, ServerThatStopsReadingAtAHighBitrateCostsAtMostTheQueueBound) {
    startBroadcast(0x7FFFFFFF);  // the flow control would hold up to 4 GiB
    const std::string blocks = block(0) + block(1) + block(2) + block(3);
    // Up to 2000 sends of four blocks, 16384 bytes each, about 32 MB in all, stopping once the
    // session fails. The server never reads any of it.
    for (int i = 0; i < 2000 && session->state() != BroadcastSession::Failed; ++i) media.send(blocks);
    ASSERT_TRUE(waitForState(BroadcastSession::Failed));
    EXPECT_EQ(session->errorText(), "Encountered error on connection to broadcast server");
    // The watermark was never reached, so the failure is a connection error and not dropping.
    EXPECT_FALSE(session->dropping());
    EXPECT_TRUE(media.clientClosed());
}

TEST_F(BroadcastSessionTest, RefusesCredentialsOfTheWrongLength) {
    // A 5-character channel, and then a 5-character token, each throw from the constructor.
    EXPECT_THROW(BroadcastSession(&reactor, media.address(), TimeValue(0), "short", server.address(), Token, 0),
                 Exception);
    EXPECT_THROW(BroadcastSession(&reactor, media.address(), TimeValue(0), Channel, server.address(), "short", 0),
                 Exception);
}


// Reuses the scripted server and media source, but reaches sessions only through the supervisor.
class QuorvantTest : public BroadcastSessionTest {
protected:
    // Starts the supervisor's tick, which the tests fire with fireNext.
    void SetUp() override { supervisor->start(); }
    bool start(const std::string& channel = Channel, const std::string& token = Token) {
        return supervisor->startSession(media.address(), channel, server.address(), token, TimeValue::fromSeconds(5),
                                        0);
    }
    // Accepts the session's connection, reads its authentication request and answers it. Returns
    // false if either wait times out.
    bool authenticate(u8 answer) {
        Received auth;
        if (!server.accept() || !server.next(auth)) return false;
        EXPECT_EQ(auth.credentials, Channel + Token);
        server.send(packet(answer));
        return true;
    }
    bool sessionFailed() {
        return test::runUntil(reactor, [&] { return supervisor->session()->state() == BroadcastSession::Failed; });
    }

    // Declared in the derived fixture, so it is destroyed before the reactor and the scripted
    // peers it uses.
    Ptr<Quorvant> supervisor = new Quorvant(&reactor);
};

TEST_F(QuorvantTest, RefusesCredentialsOfTheWrongLength) {
    // A 12-character channel, then a 15-character token.
    EXPECT_FALSE(start(Channel.substr(1)));
    EXPECT_FALSE(start(Channel, Token.substr(1)));
    EXPECT_EQ(supervisor->session(), nullptr);
    EXPECT_EQ(supervisor->stateText(), "ok|No broadcast session");
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(supervisor->session(), nullptr);  // nothing is wanted, so the tick starts nothing
}

TEST_F(QuorvantTest, ReplacesAFailedSessionWithTheSameParameters) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(authenticate(AuthAccepted));
    ASSERT_TRUE(media.accept());
    EXPECT_EQ(supervisor->stateText(), "ok|Reading from media");
    server.close();
    ASSERT_TRUE(sessionFailed());
    EXPECT_EQ(supervisor->stateText(), "ok|Connecting to broadcast server");
    ASSERT_TRUE(reactor.fireNext());  // the tick connects again
    ASSERT_TRUE(authenticate(AuthAccepted));
    EXPECT_EQ(server.accepted(), 2);
    // lastError keeps the failed session's error after a new session has taken over.
    EXPECT_EQ(supervisor->lastError(), "Broadcast connection closed by server");
    // The token never appears in the state text.
    EXPECT_EQ(supervisor->stateText().find(Token), std::string::npos);
}

TEST_F(QuorvantTest, RestartsAFailingBroadcastOnceEveryFiveSeconds) {
    // The server accepts and closes at once, every time.
    ASSERT_TRUE(start());
    for (u64 tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        ASSERT_TRUE(server.accept());
        server.close();
        ASSERT_TRUE(sessionFailed());
        // Only the supervisor's tick is left to restart it.
        EXPECT_EQ(server.accepted(), int(tick));
        // Only the supervisor's timer is held; the failed session has none left.
        EXPECT_EQ(reactor.heldTimers(), 1u);
        // Ticks fall at 5, 10 and 15 s of manual time.
        EXPECT_EQ(reactor.nextExpiry(), TimeValue::fromSeconds(5 * tick));
        ASSERT_TRUE(reactor.fireNext());
        // The tick puts a new session in place. It is still Idle when fireNext returns, and its
        // connection is accepted in the next round.
        EXPECT_EQ(supervisor->session()->state(), BroadcastSession::Idle);
    }
}

TEST_F(QuorvantTest, GivesUpARejectedBroadcast) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(authenticate(AuthRejected));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return supervisor->session()->state() == BroadcastSession::Rejected; }));
    // The tick after a rejection drops the session and records the error.
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(supervisor->session(), nullptr);
    EXPECT_EQ(supervisor->stateText(), "error|Failed to authenticate broadcast session");
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(supervisor->session(), nullptr);  // no further attempt
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(QuorvantTest, StopReleasesTheSessionAndReportsWhetherTheSpecMatched) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(server.accept());
    // A spec that does not match still releases the session and closes its connection, but returns
    // false.
    EXPECT_FALSE(supervisor->stopSession(server.address(), Channel, "fedcba9876543210"));
    EXPECT_EQ(supervisor->session(), nullptr);
    EXPECT_TRUE(server.clientClosed());
    ASSERT_TRUE(reactor.fireNext());
    EXPECT_EQ(supervisor->session(), nullptr);  // the broadcast is no longer wanted

    ASSERT_TRUE(start());
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(supervisor->stopSession(server.address(), Channel, Token));
    EXPECT_EQ(supervisor->stateText(), "ok|No broadcast session");
}

// A reactor whose registrations fail on demand: as a failing socket call does (Exception), or
// as a corrupted table would (a bare text).
class BreakableReactor : public test::ManualTimerReactor {
public:
    enum Break { Nothing, SocketCall, Invariant };
    void register_handler(int fd, Event_Handler* handler, int mask) override {
        // SocketCall throws the library's Exception and Invariant a bare const char*, both before
        // the handler is registered.
        if (breaks == SocketCall) throw Exception("call to socket() failed", __FILE__, __LINE__);
        if (breaks == Invariant) throw "only one handler per handle";
        ManualTimerReactor::register_handler(fd, handler, mask);
    }
    Break breaks = Nothing;
};

TEST(QuorvantStart, OnlyAFailingSocketCallCountsAsAFailedStart) {
    BreakableReactor reactor;
    ScriptedServer server(reactor);
    Ptr<Quorvant> supervisor = new Quorvant(&reactor);
    supervisor->start();
    auto start = [&] {
        return supervisor->startSession(test::loopbackAddress(9), Channel, server.address(), Token,
                                        TimeValue::fromSeconds(5), 0);
    };
    reactor.breaks = BreakableReactor::SocketCall;
    // The registration throws Exception, so startSession reports false and keeps no session.
    EXPECT_FALSE(start());
    ASSERT_TRUE(reactor.fireNext());  // the broadcast stays wanted; the tick fails the same way
    EXPECT_EQ(supervisor->session(), nullptr);
    reactor.breaks = BreakableReactor::Nothing;
    // With registrations working again, the next tick starts the broadcast that is still wanted.
    ASSERT_TRUE(reactor.fireNext());
    ASSERT_TRUE(server.accept());

    // A broken invariant is not a failed start: it leaves through the start and through the tick.
    reactor.breaks = BreakableReactor::Invariant;
    // A const char* is not taken as a failed start; it propagates out of startSession and out of
    // the tick that fireNext runs.
    EXPECT_THROW(start(), const char*);
    EXPECT_THROW(reactor.fireNext(), const char*);
    reactor.breaks = BreakableReactor::Nothing;
}

}  // namespace
}  // namespace kestiv
