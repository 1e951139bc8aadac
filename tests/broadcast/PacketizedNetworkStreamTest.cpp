/*
 * These tests exercise PacketizedNetworkStream on one end of a connected socket pair with a real
 * SelectReactor. `peer` plays the remote side, writing raw wire bytes and reading what the stream
 * sends. `framed` builds the wire form, a 4-byte big-endian length followed by the payload, and
 * `pattern` fills payloads with comparable bytes. Owner holds the only Ptr and counts packet,
 * error and close callbacks. The tests check that a failure is reported once, that the stream then
 * reports itself closed, and that the peer sees its socket close.
 */
#include "broadcast/PacketizedNetworkStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

using test::Fd;

// The announced length may differ from the payload, so tests can claim lengths they never send.
// For example, framed("", 0xFFFFFFFF) is just four 0xFF bytes.
std::string framed(const std::string& payload, u32 announced) {
    std::string out(4, '\0');
    putBe32(reinterpret_cast<u8*>(out.data()), announced);
    return out + payload;
}
std::string framed(const std::string& payload) { return framed(payload, u32(payload.size())); }

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // 13 is odd, so it is coprime with 256, and any 256 consecutive bytes take every byte value
    // once; a shifted or repeated run changes the content.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + size_t(seed)) & 0xFF);
    return s;
}

Ptr<Buffer> bufferOf(const std::string& s) { return new Buffer(u32(s.size()), s.data()); }

// Owns the stream under test like a session does and records what it reports.
struct Owner {
    std::vector<std::string> packets;
    int errors = 0;
    int closes = 0;
    bool releaseOnPacket = false;
    Ptr<PacketizedNetworkStream> stream;

    void onPacket(Ptr<PacketizedNetworkStream>, Ptr<Buffer> payload) {
        packets.emplace_back(payload->data(), payload->size());
        // Releasing the only Ptr while the stream is dispatching this callback; the test at the
        // end checks that the stream survives this.
        if (releaseOnPacket) stream.reset();
    }
    void onError(Ptr<PacketizedNetworkStream>) { ++errors; }
    void onClose(Ptr<PacketizedNetworkStream>) { ++closes; }
};

class PacketizedNetworkStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::SocketPair pair = test::connectedPair();
        peer = std::move(pair.server);
        int small = 16384;  // so that a few MiB cannot be written at once
        setsockopt(pair.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // release() hands the client descriptor to the stream, which then owns it; the fixture
        // keeps only the server end as `peer`.
        owner.stream = new PacketizedNetworkStream(&reactor, pair.client.release(),
                                                   makeCallback<&Owner::onPacket>(&owner),
                                                   makeCallback<&Owner::onError>(&owner),
                                                   makeCallback<&Owner::onClose>(&owner));
    }
    // Dropping the Ptr releases the stream. LengthBoundAndZeroLength calls this directly before
    // rebuilding the fixture.
    void TearDown() override { owner.stream.reset(); }

    // Dispatches whatever is ready now (loopback bytes are readable as soon as they are sent).
    void settle() {
        while (reactor.work_pending(TimeValue(0))) reactor.perform_work();
    }
    // One wait and one dispatch pass.
    void onePass() {
        // The 200 ms wait bounds a pass when nothing becomes ready.
        if (reactor.work_pending(TimeValue::fromMilliseconds(200))) reactor.perform_work();
    }
    bool waitFor(size_t packets) {
        return test::runUntil(reactor, [&] { return owner.packets.size() >= packets; });
    }

    SelectReactor reactor;
    Owner owner;
    Fd peer;
};

TEST_F(PacketizedNetworkStreamTest, DeliversPacketsInEverySplit) {
    const std::string payload = pattern(300, 1);
    // The wire is 4 + 300 + 4 + 1 = 309 bytes.
    const std::string wire = framed(payload) + framed("x");
    // Pieces of 1, 3 and 5 bytes split the 4-byte length prefixes, 64 splits the payload, and 309
    // sends both packets at once.
    for (size_t segment : {size_t(1), size_t(3), size_t(5), size_t(64), wire.size()}) {
        SCOPED_TRACE(segment);
        owner.packets.clear();
        for (size_t at = 0; at < wire.size(); at += segment) {
            ASSERT_TRUE(test::sendAll(peer.get(), wire.substr(at, segment)));
            // Settling after each piece makes the stream read each fragment on its own instead of
            // several coalesced in the socket.
            settle();
        }
        ASSERT_TRUE(waitFor(2));
        EXPECT_EQ(owner.packets, (std::vector<std::string>{payload, "x"}));
    }
    EXPECT_EQ(owner.errors + owner.closes, 0);
}

TEST_F(PacketizedNetworkStreamTest, OneReadinessDeliversAtMostOnePacket) {
    ASSERT_TRUE(test::sendAll(peer.get(), framed("first") + framed("second")));
    // Length and payload of one packet come in one pass; the second packet waits for the next.
    while (owner.packets.empty()) onePass();
    // Both packets are readable, yet exactly one has been delivered after the first pass that
    // delivered any.
    EXPECT_EQ(owner.packets.size(), 1u);
    onePass();
    EXPECT_EQ(owner.packets, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PacketizedNetworkStreamTest, LengthBoundAndZeroLength) {
    struct Case {
        u32 announced;
        int errors;
        int closes;
    };
    // Both lengths above MaxIncomingLength end in an error. A zero length ends in a close, not an
    // empty packet.
    for (const Case& c : {Case{PacketizedNetworkStream::MaxIncomingLength + 1, 1, 0}, Case{0xFFFFFFFF, 1, 0},
                          Case{0, 0, 1}}) {
        SCOPED_TRACE(c.announced);
        // TearDown releases the previous stream before `owner` is replaced; SetUp then builds a
        // new socket pair and stream.
        TearDown();
        owner = Owner();
        SetUp();
        ASSERT_TRUE(test::sendAll(peer.get(), framed("", c.announced)));
        ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.errors + owner.closes > 0; }));
        EXPECT_EQ(owner.errors, c.errors);
        EXPECT_EQ(owner.closes, c.closes);
        EXPECT_TRUE(owner.packets.empty());
        // The owner still holds the stream object, but it is no longer open.
        EXPECT_FALSE(owner.stream->isOpen());
        EXPECT_TRUE(test::runUntil(reactor, [&] { return test::peerClosed(peer.get()); }));
    }
}

TEST_F(PacketizedNetworkStreamTest, AcceptsThePacketAtTheBound) {
    // A payload of exactly MaxIncomingLength is delivered, so the bound is inclusive.
    const std::string payload = pattern(PacketizedNetworkStream::MaxIncomingLength, 2);
    ASSERT_TRUE(test::sendAll(peer.get(), framed(payload)));
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(owner.packets[0], payload);
}

TEST_F(PacketizedNetworkStreamTest, PeerCloseMidPacketIsAClose) {
    // The 7 bytes are the second length prefix plus "cut". A peer close in the middle of a packet
    // is a close, and the partial packet is dropped.
    ASSERT_TRUE(test::sendAll(peer.get(), framed("complete") + framed("cut short").substr(0, 7)));
    peer.reset();
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.closes == 1; }));
    EXPECT_EQ(owner.packets, std::vector<std::string>{"complete"});
    EXPECT_EQ(owner.errors, 0);
}

TEST_F(PacketizedNetworkStreamTest, SendsFramedPacketsAndSkipsEmptyOnes) {
    owner.stream->send(bufferOf("alpha"));
    // An empty buffer puts nothing on the wire. This is shown by `expected` lacking it and by
    // nothing more arriving within 20 ms.
    owner.stream->send(new Buffer(0));
    owner.stream->send(bufferOf("beta"));
    const std::string expected = framed("alpha") + framed("beta");
    EXPECT_EQ(test::recvExactly(peer.get(), expected.size()), expected);
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(test::readAvailable(peer.get()), "");
}

TEST_F(PacketizedNetworkStreamTest, BlockedSendContinuesWhenWritableWithoutInterleaving) {
    // A packet the socket cannot take at once, then many of every small size behind it, so that
    // later writes stop anywhere: inside a length, between length and payload, inside a payload.
    std::vector<std::string> packets = {pattern(3 << 20, 3)};
    // Sizes (i * 37) % 301 + 1 run over 1..301 in a scrambled order, so the points where writes
    // stop vary.
    for (int i = 0; i < 3000; ++i) packets.push_back(pattern(size_t(1 + (i * 37) % 301), i));
    std::string expected;
    for (const std::string& p : packets) {
        owner.stream->send(bufferOf(p));
        expected += framed(p);
    }
    // With the 16 KiB send buffer, the 3 MiB packet cannot leave within send, so later packets
    // wait in the stream's queue until the socket is writable.
    EXPECT_GT(owner.stream->queuedPackets(), 0u);
    std::string received;
    ASSERT_TRUE(test::runUntil(
        reactor,
        [&] {
            received += test::readAvailable(peer.get());
            return received.size() >= expected.size();
        },
        TimeValue::fromSeconds(60)));
    // Byte-for-byte equality shows that each write resumed where the last one stopped and that no
    // two packets' bytes interleaved.
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(owner.stream->queuedPackets(), 0u);
    EXPECT_EQ(owner.stream->queuedBytes(), 0u);
    EXPECT_EQ(owner.errors, 0);
}

TEST_F(PacketizedNetworkStreamTest, PeerThatDoesNotReadCostsAtMostTheQueueBound) {
    // Fill the socket until a packet stays queued.
    const Ptr<Buffer> piece = bufferOf(pattern(60000, 4));
    while (owner.stream->queuedPackets() == 0) owner.stream->send(piece);
    // Free space below the bound, measured in queued bytes.
    const size_t room = PacketizedNetworkStream::MaxQueuedBytes - owner.stream->queuedBytes();
    // The 4-byte length prefix counts against the bound, so a payload of room - 4 fills it
    // exactly. For example, room 100 allows a 96-byte payload.
    Ptr<Buffer> filler = new Buffer(u32(room - 4));
    std::memset(filler->data(), 'f', filler->size());
    owner.stream->send(filler);
    EXPECT_EQ(owner.stream->queuedBytes(), PacketizedNetworkStream::MaxQueuedBytes);  // exactly at the bound
    EXPECT_TRUE(owner.stream->isOpen());
    // One more packet would pass the bound: the stream reports an error, closes, and discards its
    // queue.
    owner.stream->send(bufferOf("x"));
    EXPECT_EQ(owner.errors, 1);
    EXPECT_FALSE(owner.stream->isOpen());
    EXPECT_EQ(owner.stream->queuedBytes(), 0u);
    EXPECT_TRUE(test::runUntil(reactor, [&] { return test::peerClosed(peer.get()); }));
}

TEST_F(PacketizedNetworkStreamTest, SendErrorClosesOnceAndDropsLaterPackets) {
    linger reset{1, 0};
    // Linger on with a zero timeout makes closing `peer` send a reset.
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    peer.reset();
    // The reset arrives; the next sends fail (the error may also show on a read first).
    ASSERT_TRUE(test::runUntil(reactor, [&] {
        // Sends keep being attempted on each check until a failure surfaces, whether on a write or
        // a read.
        owner.stream->send(bufferOf("into the void"));
        return owner.errors + owner.closes > 0;
    }));
    // Several sends may have failed, but only one report is made.
    EXPECT_EQ(owner.errors + owner.closes, 1);
    EXPECT_FALSE(owner.stream->isOpen());
    EXPECT_EQ(owner.stream->queuedPackets(), 0u);
    // A send on the closed stream is dropped without another callback.
    owner.stream->send(bufferOf("later"));
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(owner.errors + owner.closes, 1);
}

TEST_F(PacketizedNetworkStreamTest, OwnerMayReleaseTheStreamInsideItsCallback) {
    owner.releaseOnPacket = true;
    ASSERT_TRUE(test::sendAll(peer.get(), framed("bye")));
    ASSERT_TRUE(waitFor(1));
    EXPECT_FALSE(owner.stream);
    // The release inside the callback also closed the socket, as the peer sees.
    EXPECT_TRUE(test::runUntil(reactor, [&] { return test::peerClosed(peer.get()); }));
}

TEST(PacketizedNetworkStreamConstruction, RefusesNoSocket) {
    SelectReactor reactor;
    Owner owner;
    // A descriptor of -1 is rejected with an Exception.
    EXPECT_THROW(PacketizedNetworkStream(&reactor, -1, makeCallback<&Owner::onPacket>(&owner),
                                         makeCallback<&Owner::onError>(&owner), makeCallback<&Owner::onClose>(&owner)),
                 Exception);
}

// A constructor that fails after being given the socket still owns it: the socket is closed once
// and nobody else has to.
TEST(PacketizedNetworkStreamConstruction, FailureClosesTheSocketItWasGiven) {
    // A handler that ignores every event and only occupies the descriptor in the reactor.
    struct Silent : Event_Handler {
        void handle_input(int) override {}
        void handle_output(int) override {}
        void handle_exception(int) override {}
        void handle_timeout(const TimeValue&, int) override {}
        void handle_notify() override {}
    } other;
    SelectReactor reactor;
    Owner owner;
    test::SocketPair pair = test::connectedPair();
    const int fd = pair.client.release();
    // The descriptor is already registered, so the stream's own registration fails and the
    // constructor throws.
    reactor.register_handler(fd, &other, Reactor::ReadMask);  // so registering it again fails
    EXPECT_ANY_THROW(PacketizedNetworkStream(&reactor, fd, makeCallback<&Owner::onPacket>(&owner),
                                             makeCallback<&Owner::onError>(&owner),
                                             makeCallback<&Owner::onClose>(&owner)));
    // Only the other handler is removed here. The closed socket the peer sees was closed by the
    // failed constructor.
    reactor.remove_handler(fd, Reactor::AllMasks);
    EXPECT_TRUE(test::peerClosed(pair.server.get()));
}

}  // namespace
}  // namespace kestiv
