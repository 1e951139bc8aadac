/*
 * Tests PacketStream, which frames typed packets read from a socket through a SelectReactor and
 * also writes queued packets out. frameBytes builds wire bytes from the library's own
 * packetHeaderLength and payloadLengthField tables, and expected derives what the packet callback
 * must receive, so the tests follow those tables instead of hard-coding each type. Reading tests
 * cover every split of a mixed sequence, large frames, refused types and the payload limit. Others
 * cover packets and the end of stream held while no callback is set, the bounds on holding and on
 * the send queue, and the rules for close, failure and timeout. The fixture's callbacks check they
 * are given the stream and descriptor that open() created.
 */
#include "core/PacketStream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "platform/Socket.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

// Wire bytes of one packet: the type, a recognisable fill up to the type's header length, the
// payload length field (for the types that have one) and the payload.
std::string frameBytes(u16 type, const std::string& payload = "", u32 announced = ~u32(0)) {
    // The header length is looked up per type, so the fill below covers whatever that type
    // defines.
    const int headerLength = packetHeaderLength(type);
    std::string out(size_t(headerLength), '\0');
    u8* h = reinterpret_cast<u8*>(out.data());
    putBe16(h, type);
    // Bytes after the type hold 0x40 plus their offset (0x42, 0x43, ...), so a misplaced header
    // byte shows up in any comparison.
    for (int i = 2; i < headerLength; ++i) h[i] = u8(0x40 + i);
    const PayloadLengthField field = payloadLengthField(type);
    // The all-ones default announces the real payload size; any other value lets a header claim a
    // length its payload lacks, as the limit tests need.
    const u32 length = announced == ~u32(0) ? u32(payload.size()) : announced;
    if (field.width == 4) putBe32(h + field.offset, length);
    // A two-byte field takes only the low 16 bits of the length; types with no field announce
    // nothing.
    if (field.width == 2) putBe16(h + field.offset, u16(length));
    return out + payload;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // Bytes vary with position and seed, so payloads of different frames differ and a slipped
    // offset shows.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) & 0xFF);
    return s;
}

Ptr<Buffer> bufferOf(const std::string& s) { return new Buffer(u32(s.size()), s.data()); }

struct Received {
    std::string header;
    bool hasPayload = false;
    std::string payload;
    // Defaulted comparison, so whole vectors of deliveries can be compared in one assertion.
    bool operator==(const Received&) const = default;
};

// What the stream must deliver for frameBytes(type, payload).
Received expected(u16 type, const std::string& payload = "") {
    const std::string wire = frameBytes(type, payload);
    const size_t h = size_t(packetHeaderLength(type));
    // hasPayload is true exactly for types with a length field, even when that payload is empty.
    return {wire.substr(0, h), payloadLengthField(type).width != 0, wire.substr(h)};
}

int bytesWaiting(int fd) {
    int n = 0;
    // FIONREAD gives the unread byte count; returning -1 on failure keeps a failed ioctl from
    // looking like a drained socket.
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class PacketStreamTest : public ::testing::Test {
protected:
    // Records header and payload as strings; a null payload pointer is kept as hasPayload false.
    void onPacket(std::shared_ptr<PacketStream> s, int fd, Ptr<Buffer> header, Ptr<Buffer> payload) {
        EXPECT_EQ(s, stream);
        EXPECT_EQ(fd, serverFd);
        Received r{std::string(header->data(), header->size()), bool(payload), ""};
        if (payload) r.payload.assign(payload->data(), payload->size());
        got.push_back(std::move(r));
        // With closeAfterPacket, closes and drops the stream from inside its own packet callback,
        // as an owner would.
        if (closeAfterPacket) {
            EXPECT_EQ(stream->close(), 0);
            stream.reset();
        }
    }
    void onClose(std::shared_ptr<PacketStream> s, int fd) {
        EXPECT_EQ(s, stream);
        EXPECT_EQ(fd, serverFd);
        ++closes;
    }
    PacketStream::PacketCallback packetCallback() { return makeCallback<&PacketStreamTest::onPacket>(this); }
    PacketStream::CloseCallback closeCallback() { return makeCallback<&PacketStreamTest::onClose>(this); }

    // Each call makes a fresh socket pair and replaces the stream; release() hands the server
    // descriptor to the stream, and serverFd keeps its number for checks.
    void open(bool withCallbacks = true, TimeValue timeout = 0) {
        pair = test::connectedPair();
        serverFd = pair.server.get();
        stream = std::make_shared<PacketStream>(&reactor, pair.server.release(),
                                                withCallbacks ? packetCallback() : PacketStream::PacketCallback(),
                                                withCallbacks ? closeCallback() : PacketStream::CloseCallback(),
                                                timeout);
    }
    // Writes `bytes` from the peer and drives the reactor until the stream has read them all.
    void feed(const std::string& bytes) {
        ASSERT_TRUE(test::sendAll(pair.client.get(), bytes));
        // Waits only until the server socket has no unread bytes, meaning the stream has read
        // them; it does not wait for any callback.
        ASSERT_TRUE(test::runUntil(reactor, [&] { return bytesWaiting(serverFd) == 0; }));
    }
    // Writes a large block from the peer while driving the reactor, so neither side stalls.
    void feedLarge(const std::string& bytes) {
        size_t sent = 0;
        ASSERT_TRUE(test::runUntil(reactor, [&] {
            // One send attempt per reactor pass, so the stream can read between attempts and
            // neither side stalls on a full buffer.
            long n = ::send(pair.client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            return sent == bytes.size();
        }));
    }
    void onePass() {
        // A single reactor pass, waiting at most 20 ms for something to do.
        if (reactor.work_pending(TimeValue::fromMilliseconds(20))) reactor.perform_work();
    }

    SelectReactor reactor;
    test::SocketPair pair;
    int serverFd = -1;
    std::shared_ptr<PacketStream> stream;
    std::vector<Received> got;
    int closes = 0;
    bool closeAfterPacket = false;
};

// One of every shape: payload-less headers of several lengths, each payload field, an empty payload.
struct MixedSequence {
    std::string wire;
    std::vector<Received> packets;
    std::vector<size_t> ends;  // wire offset just past each packet
    void add(u16 type, const std::string& payload = "") {
        wire += frameBytes(type, payload);
        packets.push_back(expected(type, payload));
        ends.push_back(wire.size());
    }
    // Counts packets whose last byte is within the first fed bytes: upper_bound finds the first
    // end beyond fed, so with ends {4, 10} and fed 10 the answer is 2.
    size_t completeWithin(size_t fed) const {
        return size_t(std::upper_bound(ends.begin(), ends.end(), fed) - ends.begin());
    }
};

// Header length and payload field for each type come from the library tables; frameBytes and
// expected only follow them.
MixedSequence mixedSequence() {
    MixedSequence m;
    m.add(0x7901);
    m.add(0x7904);
    m.add(0x7909, "");
    m.add(0x5000, pattern(300, 1));
    m.add(0x1001);
    m.add(0x6901, pattern(17, 2));
    m.add(0x790C);
    m.add(0x7905, pattern(40, 3));
    m.add(0x4745);
    m.add(0x5001, pattern(5, 4));
    m.add(0x3016);
    m.add(0x780A);
    return m;
}

TEST_F(PacketStreamTest, MixedSequenceInEverySplit) {
    const MixedSequence m = mixedSequence();
    // Every chunk size from one byte up to the whole wire in a single send.
    for (size_t split = 1; split <= m.wire.size(); ++split) {
        SCOPED_TRACE("split " + std::to_string(split));
        got.clear();
        open();
        for (size_t fed = 0; fed < m.wire.size();) {
            const size_t n = std::min(split, m.wire.size() - fed);
            feed(m.wire.substr(fed, n));
            fed += n;
            // Each packet is delivered exactly when its last byte has arrived, not before.
            ASSERT_EQ(got.size(), m.completeWithin(fed));
        }
        ASSERT_EQ(got, m.packets);
        EXPECT_EQ(closes, 0);
        // Drops this split's stream before open() builds the next.
        stream.reset();
    }
}

TEST_F(PacketStreamTest, LargeFrameInPiecesThenNextPacketInSameRead) {
    open();
    const std::string payload = pattern(300 * 1024, 5);
    const std::string wire = frameBytes(0x5000, payload);
    const size_t tail = 1000;
    // All but the last 1000 bytes: the payload is still incomplete, so nothing may be delivered.
    feedLarge(wire.substr(0, wire.size() - tail));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return bytesWaiting(serverFd) == 0; }));
    EXPECT_TRUE(got.empty());
    // The rest of the payload and a whole packet land together: one readiness delivers both, and
    // the payload took exactly its missing bytes.
    ASSERT_TRUE(test::sendAll(pair.client.get(), wire.substr(wire.size() - tail) + frameBytes(0x7904)));
    // Exactly one reactor pass, so both packets must come from that one readiness.
    ASSERT_TRUE(reactor.work_pending(TimeValue::fromSeconds(1)));
    reactor.perform_work();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], expected(0x5000, payload));
    EXPECT_EQ(got[1], expected(0x7904));
}

TEST_F(PacketStreamTest, RefusedTypesEndTheStream) {
    // Each case ends in a type the stream must refuse; only the last puts a valid packet before
    // it.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"local event class", std::string("\x20\x07", 2)},
        {"known class, no header length", std::string("\x10\x02", 2)},
        {"above the last class", std::string("\x7A\x00", 2)},
        {"below the first class", std::string("\x00\x00", 2)},
        {"unknown exchange type", std::string("\x79\x0D", 2)},
        {"after a good packet", frameBytes(0x780A) + std::string("\x21\x00", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        closes = 0;
        open();
        // Two bytes are enough to judge a type: nothing more has to arrive.
        ASSERT_TRUE(test::sendAll(pair.client.get(), c.bytes));
        // Refusal is reported through the close callback.
        ASSERT_TRUE(test::runUntil(reactor, [&] { return closes == 1; }));
        // Only the case with a good packet ahead of the refused type delivers anything.
        EXPECT_EQ(got.size(), c.bytes.size() > 2 ? 1u : 0u);
        EXPECT_EQ(reactor.registered_mask(serverFd), 0);
        // Failing left the socket open: an explicit close still succeeds once.
        EXPECT_EQ(stream->close(), 0);
        stream.reset();
    }
}

TEST_F(PacketStreamTest, PayloadLengthLimit) {
    open();
    // A payload of exactly MaxPayloadLength is still delivered.
    const std::string payload = pattern(MaxPayloadLength, 6);
    feedLarge(frameBytes(0x5000, payload));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].payload.size(), MaxPayloadLength);
    EXPECT_EQ(got[0], expected(0x5000, payload));

    for (u16 type : {u16(0x5000), u16(0x5001)}) {
        SCOPED_TRACE(type);
        got.clear();
        closes = 0;
        open();
        // Only the header: the stream refuses before any payload byte arrives.
        feed(frameBytes(type, "", MaxPayloadLength + 1));
        // The failure is reported as soon as the header is read, without waiting for payload
        // bytes.
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(PacketStreamTest, CallbackThatClosesStopsDelivery) {
    open();
    closeAfterPacket = true;
    // Three packets sent together; the callback closes and drops the stream after the first.
    ASSERT_TRUE(test::sendAll(pair.client.get(), frameBytes(0x7907) + frameBytes(0x7904) + frameBytes(0x780A)));
    ASSERT_TRUE(test::runUntil(reactor, [&] { return !got.empty(); }));
    test::runFor(reactor, TimeValue::fromMilliseconds(50));
    EXPECT_EQ(got.size(), 1u);
    // Closing from the callback is an explicit close, which is not reported through the close
    // callback.
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(reactor.no_handles());
    // The stream's socket really is closed: the peer sees it.
    EXPECT_TRUE(test::peerClosed(pair.client.get()));
}

TEST_F(PacketStreamTest, ParkedPacketsAndCloseWaitForCallbacks) {
    // No callbacks: packets read are held back, and so is the report of the end of stream.
    open(false);
    const std::string payload = pattern(20000, 7);
    ASSERT_TRUE(test::sendAll(pair.client.get(), frameBytes(0x7906) + frameBytes(0x5000, payload) + frameBytes(0x7908)));
    // The peer closes after the data, so the stream reads three packets and then end of stream.
    pair.client.reset();
    // The end of stream takes the stream out of the reactor; nobody has been told yet.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.no_handles(); }));

    stream->setPacketCallback(packetCallback());
    EXPECT_TRUE(got.empty());
    // Setting the callback delivers nothing by itself; the next reactor pass hands over every held
    // packet in arrival order.
    onePass();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], expected(0x7906));
    EXPECT_EQ(got[1], expected(0x5000, payload));
    EXPECT_EQ(got[2], expected(0x7908));
    EXPECT_EQ(closes, 0);

    // The held close is reported on the next pass, once, after all held packets have been
    // delivered.
    stream->setCloseCallback(closeCallback());
    EXPECT_EQ(closes, 0);
    onePass();
    EXPECT_EQ(closes, 1);
    test::runFor(reactor, TimeValue::fromMilliseconds(30));
    EXPECT_EQ(closes, 1);
}

// Two streams on one reactor: while the first delivers a packet, its owner attaches the second,
// which has a packet parked and whose peer has meanwhile closed or sent more. Whatever the second
// reads in that same pass comes after its parked packet.
TEST(PacketStreamOrderTest, ParkedPacketsComeBeforeWhatTheSamePassReads) {
    // onFirst installs the second stream's packet callback from inside the first stream's
    // delivery.
    struct Owner {
        void onFirst(std::shared_ptr<PacketStream>, int, Ptr<Buffer>, Ptr<Buffer>) {
            events.push_back("first packet");
            second->setPacketCallback(makeCallback<&Owner::onSecond>(this));
        }
        void onSecond(std::shared_ptr<PacketStream>, int, Ptr<Buffer> header, Ptr<Buffer>) {
            char name[32];
            std::snprintf(name, sizeof name, "second %04X", getBe16(reinterpret_cast<const u8*>(header->data())));
            events.push_back(name);
        }
        void onSecondClosed(std::shared_ptr<PacketStream>, int) { events.push_back("second closed"); }
        std::shared_ptr<PacketStream> second;
        std::vector<std::string> events;
    };
    const struct {
        const char* what;
        bool peerCloses;
        std::vector<std::string> events;
    } cases[] = {
        {"peer closes", true, {"first packet", "second 7907", "second closed"}},
        {"peer sends more", false, {"first packet", "second 7907", "second 7908"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectReactor reactor;
        Owner owner;
        test::SocketPair one = test::connectedPair(), two = test::connectedPair();
        const int secondFd = two.server.get();
        ASSERT_LT(one.server.get(), secondFd);  // the first is read first within a pass
        auto first = std::make_shared<PacketStream>(&reactor, one.server.release(),
                                                    makeCallback<&Owner::onFirst>(&owner), PacketStream::CloseCallback(), 0);
        owner.second = std::make_shared<PacketStream>(&reactor, two.server.release(), PacketStream::PacketCallback(),
                                                      makeCallback<&Owner::onSecondClosed>(&owner), 0);
        // The second stream reads this packet and holds it, having no packet callback yet.
        ASSERT_TRUE(test::sendAll(two.client.get(), frameBytes(0x7907)));
        ASSERT_TRUE(test::runUntil(reactor, [&] { return bytesWaiting(secondFd) == 0; }));

        // The second peer then closes or sends more, and the first peer sends a packet, so both
        // streams are readable in the same pass.
        if (c.peerCloses) two.client.reset();
        else ASSERT_TRUE(test::sendAll(two.client.get(), frameBytes(0x7908)));
        ASSERT_TRUE(test::sendAll(one.client.get(), frameBytes(0x7906)));
        ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.events.size() == 3; }));
        EXPECT_EQ(owner.events, c.events);
        // Drops the second stream while the reactor it is registered with still exists.
        owner.second.reset();
    }
}

TEST_F(PacketStreamTest, ParkingIsBounded) {
    open(false);
    stream->setCloseCallback(closeCallback());
    // Each frame carries a payload of MaxPayloadLength; six are queued for sending.
    const std::string frame = frameBytes(0x5000, pattern(MaxPayloadLength, 8));
    std::string wire;
    for (int i = 0; i < 6; ++i) wire += frame;
    size_t sent = 0;
    ASSERT_TRUE(test::runUntil(reactor, [&] {
        // MSG_DONTWAIT keeps the sender from blocking once the stream stops reading; the loop only
        // waits for the close report.
        long n = ::send(pair.client.get(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += size_t(n);
        return closes == 1;
    }));
    // Four frames are past 4 MiB with their headers: the stream gives up there, and what was
    // parked is still handed over.
    stream->setPacketCallback(packetCallback());
    onePass();
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(closes, 1);
}

TEST_F(PacketStreamTest, ClosedOrDestroyedStreamLeavesThePendingSet) {
    // Both ways of ending a stream that still holds packets must take it out of the reactor's
    // pending set.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        got.clear();
        open(false);
        // A stream that has already failed (out of the reactor) with a packet parked.
        ASSERT_TRUE(test::sendAll(pair.client.get(), frameBytes(0x7906)));
        pair.client.reset();
        ASSERT_TRUE(test::runUntil(reactor, [&] { return reactor.no_handles(); }));
        stream->setPacketCallback(packetCallback());
        PacketStream* raw = stream.get();
        // A callback set on a failed stream with a held packet puts it in the reactor's pending
        // set.
        ASSERT_TRUE(reactor.is_pending(raw));
        if (destroy) {
            stream.reset();
        } else {
            EXPECT_EQ(stream->close(), 0);
            // A second close returns -1 and does nothing else.
            EXPECT_EQ(stream->close(), -1);
            // A callback installed after the close has nothing to be told.
            stream->setPacketCallback(packetCallback());
        }
        EXPECT_FALSE(reactor.is_pending(raw));
        test::runFor(reactor, TimeValue::fromMilliseconds(30));
        EXPECT_TRUE(got.empty());
        stream.reset();
    }
}

TEST_F(PacketStreamTest, SendWritesAtOnceWhenIdle) {
    open();
    // An idle stream writes a header-only packet at once, with nullptr as payload.
    ASSERT_TRUE(stream->send(bufferOf(frameBytes(0x7902)), nullptr));
    const std::string payload = pattern(5000, 9);
    const std::string wire = frameBytes(0x5000, payload);
    // Header and payload go as two buffers; the first 22 bytes of this wire are the type's header.
    ASSERT_TRUE(stream->send(bufferOf(wire.substr(0, 22)), bufferOf(payload)));
    // Without a reactor pass, and with no write interest left behind.
    EXPECT_EQ(reactor.registered_mask(serverFd), Reactor::ReadMask);
    // 18 is the length of the first packet, frameBytes(0x7902).
    EXPECT_EQ(test::recvExactly(pair.client.get(), 18 + wire.size()), frameBytes(0x7902) + wire);
}

TEST_F(PacketStreamTest, SendsQueueBehindAFullSocketInOrder) {
    open();
    // The peer reads nothing until everything is sent: far more than the socket buffers hold.
    std::string want;
    // 150 payloads of 64 KiB, about 9.4 MiB with headers, stay below the 16 MiB queue bound
    // checked further down.
    for (int i = 0; i < 150; ++i) {
        const std::string payload = pattern(64 * 1024, i);
        const std::string wire = frameBytes(0x5000, payload);
        ASSERT_TRUE(stream->send(bufferOf(wire.substr(0, 22)), bufferOf(payload)));
        ASSERT_TRUE(stream->send(bufferOf(frameBytes(0x7904)), nullptr));
        want += wire + frameBytes(0x7904);
    }
    // Write interest is added only while bytes are queued.
    EXPECT_EQ(reactor.registered_mask(serverFd), Reactor::ReadMask | Reactor::WriteMask);
    std::string seen;
    // Reads whatever has arrived on each pass, letting the queue drain through the reactor's write
    // events.
    ASSERT_TRUE(test::runUntil(reactor, [&] {
        seen += test::readAvailable(pair.client.get());
        return seen.size() >= want.size();
    })) << seen.size() << " of " << want.size();
    EXPECT_TRUE(seen == want) << seen.size() << " of " << want.size();
    // With the queue empty, write interest is dropped again.
    EXPECT_EQ(reactor.registered_mask(serverFd), Reactor::ReadMask);
    EXPECT_EQ(closes, 0);
}

TEST_F(PacketStreamTest, QueueIsBounded) {
    open();
    const std::string payload = pattern(MaxPayloadLength, 10);
    const Ptr<Buffer> header = bufferOf(frameBytes(0x5000, payload).substr(0, 22));
    const Ptr<Buffer> body = bufferOf(payload);
    // The peer reads nothing: the queue grows until the stream gives up.
    int accepted = 0;
    while (accepted < 100 && stream->send(header, body)) ++accepted;
    EXPECT_LT(accepted, 100);
    // The stream accepts at least the bound less one payload before refusing.
    EXPECT_GE(size_t(accepted) * payload.size(), PacketStream::MaxQueuedBytes - payload.size());
    // Overflow fails the stream and reports once through the close callback.
    EXPECT_EQ(closes, 1);
    // Later sends are refused without a second report.
    EXPECT_FALSE(stream->send(header, body));
    EXPECT_EQ(closes, 1);
}

TEST_F(PacketStreamTest, QueueBoundIsExact) {
    // 16 << 20 is 16 MiB.
    EXPECT_EQ(PacketStream::MaxQueuedBytes, size_t(16) << 20);
    // A local stream pair filled up: nothing leaves it any more while the peer reads nothing, so
    // every byte sent from here on is queued.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
    test::Fd peer(sv[1]);
    const std::string filler(4096, 'x');
    // Fills the pair's kernel buffers until send would block.
    while (::send(sv[0], filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    serverFd = sv[0];
    stream = std::make_shared<PacketStream>(&reactor, sv[0], packetCallback(), closeCallback(), 0);
    // Frames of exactly 1 MiB, header included, fill the bound to the byte.
    const u32 frameSize = 1u << 20;
    const Ptr<Buffer> header = bufferOf(frameBytes(0x5000, "", frameSize - 22));
    const Ptr<Buffer> body(new Buffer(frameSize - 22));
    // 16 MiB / 1 MiB = 16 frames, each 22 header bytes plus a 1 MiB - 22 body, fill the queue
    // exactly, and every one is accepted.
    for (size_t i = 0; i < PacketStream::MaxQueuedBytes / frameSize; ++i) ASSERT_TRUE(stream->send(header, body)) << i;
    EXPECT_EQ(closes, 0);
    // Any further packet passes the bound, so this send fails and reports once.
    EXPECT_FALSE(stream->send(bufferOf(frameBytes(0x7904)), nullptr));
    EXPECT_EQ(closes, 1);
}

TEST_F(PacketStreamTest, SendAfterFailureReturnsFalseAndReportsOnce) {
    open();
    pair.client.reset();
    ASSERT_TRUE(test::runUntil(reactor, [&] { return closes == 1; }));
    // Once failed, send is refused and write interest is not added back.
    EXPECT_FALSE(stream->send(bufferOf(frameBytes(0x790B)), nullptr));
    EXPECT_EQ(reactor.registered_mask(serverFd), 0);
    test::runFor(reactor, TimeValue::fromMilliseconds(30));
    EXPECT_EQ(closes, 1);
    // Closing after the failure still succeeds once; sends remain refused.
    EXPECT_EQ(stream->close(), 0);
    EXPECT_FALSE(stream->send(bufferOf(frameBytes(0x790B)), nullptr));
}

TEST_F(PacketStreamTest, CloseTwiceIsSilent) {
    open();
    EXPECT_EQ(stream->close(), 0);
    // A second close returns -1; neither close is reported through the close callback.
    EXPECT_EQ(stream->close(), -1);
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_TRUE(test::peerClosed(pair.client.get()));
    test::runFor(reactor, TimeValue::fromMilliseconds(30));
    EXPECT_EQ(closes, 0);
}

TEST_F(PacketStreamTest, TimeoutFailsOnceAndCloseCancelsIt) {
    open(true, TimeValue::fromMilliseconds(30));
    // Nothing arrives, so the 30 ms timeout fails the stream once and leaves no timer armed.
    ASSERT_TRUE(test::runUntil(reactor, [&] { return closes == 1; }));
    EXPECT_EQ(reactor.timer_count(), 0u);

    closes = 0;
    open(true, TimeValue::fromMilliseconds(30));
    EXPECT_EQ(reactor.timer_count(), 1u);
    // Closing before the timeout cancels its timer, so no report follows later.
    stream->close();
    EXPECT_EQ(reactor.timer_count(), 0u);
    test::runFor(reactor, TimeValue::fromMilliseconds(60));
    EXPECT_EQ(closes, 0);
}

TEST_F(PacketStreamTest, ConstructionFailsWhenThePeerIsUnknown) {
    test::Fd unconnected(createTcpSocket());
    try {
        // An unconnected socket makes an address query fail, and the constructor throws before
        // registering anything.
        PacketStream s(&reactor, unconnected.get(), packetCallback(), closeCallback(), 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("call to getsocketname() failed"), std::string::npos);
    }
    EXPECT_TRUE(reactor.no_handles());
    // The socket is still the caller's to close.
    EXPECT_EQ(closeSocket(unconnected.release()), 0);
}

}  // namespace
}  // namespace kestiv
