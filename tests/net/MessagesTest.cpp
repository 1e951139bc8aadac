// Byte-exact tests of the message and event builders and of the catalogue's field readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "core/PacketFraming.h"
#include "net/Messages.h"
#include "net/Network.h"

namespace kestiv {
namespace {

// Records what the builders hand to the network.
class RecordingNetwork : public Network {
public:
    // One hand-off to the network: newPacket records a delay of 0, and schedule records a default
    // NodeId as the destination.
    struct Sent {
        NodeId to;
        u64 delayMs;  // scheduled events only
        Ptr<Packet> packet;
    };

    // Every peer counts as present and no events are ever pending; only newPacket and schedule
    // record anything.
    bool hasPeer(const NodeId&) const override { return true; }
    void connectPeer(const NodeId&) override {}
    void dropPeer(const NodeId&) override {}
    bool hasEvent() const override { return false; }
    void newPacket(const NodeId& to, Ptr<Packet> p) override { sent.push_back({to, 0, p}); }
    void schedule(u64 delayMs, Ptr<Packet> p) override { scheduled.push_back({NodeId(), delayMs, p}); }
    Ptr<Packet> nextEvent() override { return nullptr; }
    // The wire form puts the address first, then the third constructor argument, then the second:
    // 8000 = 0x1F40 and 8001 = 0x1F41 give MyWire.
    NodeId myId() const override { return NodeId(0x0A000001, 8001, 8000); }
    u64 nowMs() const override { return 0; }

    // Sends to peers go into sent and delayed events into scheduled, so a test can check that a
    // builder used only one of the two paths.
    std::vector<Sent> sent, scheduled;
};

using Bytes = std::vector<u8>;

// Copies exactly headerLength bytes starting at the header pointer, so any payload is left out of
// the comparison.
Bytes headerOf(const Packet& p) { return Bytes(p.header, p.header + p.headerLength); }

const NodeId Peer(0xC0A80105, 0x1234, 0x5678);      // wire: C0 A8 01 05 56 78 12 34
const Bytes PeerWire = {0xC0, 0xA8, 0x01, 0x05, 0x56, 0x78, 0x12, 0x34};
const Bytes MyWire = {0x0A, 0x00, 0x00, 0x01, 0x1F, 0x40, 0x1F, 0x41};

// Joins the parts in the order given, e.g. {{0x78, 0x06}, MyWire} makes a 10-byte header.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
    return all;
}

struct SendCase {
    const char* name;
    std::function<void(Network&)> build;
    Bytes header;
};

TEST(MessagesTest, MessageBuildersWriteExactHeaders) {
    // bigMap sets the top and bottom bits so both ends of its 8-byte field show up (0x80 … 0x01),
    // and granted's bytes 01..08 show big-endian order.
    const u64 bigMap = 0x8000000000000001ull, granted = 0x0102030405060708ull;
    const u8 marker[8] = {'M', 'A', 'R', 'K', 'E', 'R', '0', '1'};
    // The expected bytes put numbers big-endian at the width each field has: (1 << 32) + 5 becomes
    // 00 00 00 01 00 00 00 05, and 0x100 in a request becomes 00 00 01 00.
    const SendCase cases[] = {
        {"subscribe", [](Network& n) { sendSubscribe(n, Peer); }, cat({{0x78, 0x06}, MyWire})},
        {"accepted", [](Network& n) { sendSubscriptionAccepted(n, Peer); }, cat({{0x78, 0x07}, MyWire})},
        {"resubscribe", [](Network& n) { sendResubscribe(n, Peer); }, cat({{0x78, 0x0D}, MyWire})},
        {"replacement", [](Network& n) { sendReplacement(Peer, n, Peer); }, cat({{0x78, 0x0C}, PeerWire})},
        {"forwarded", [](Network& n) { sendForwardedSubscription(Peer, n, Peer, 3); },
         cat({{0x78, 0x09}, PeerWire, {0x00, 0x03}})},
        {"rootHeartbeat", [](Network& n) { sendRootHeartbeat((1ull << 32) + 5, n, Peer); },
         {0x78, 0x0B, 0, 0, 0, 1, 0, 0, 0, 5}},
        {"hello", [&](Network& n) { sendScampHello(marker, n, Peer); },
         cat({{0x78, 0x01}, {0x4B, 0x53, 0x56, 0x31}, MyWire, Bytes(marker, marker + 8)})},
        {"bufferMap", [&](Network& n) { sendBufferMap(bigMap, granted, n, Peer, 0xA1A2A3A4, 0xB1B2B3B4, 200, 7); },
         {0x79, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0x00, 200, 0x00, 7,
          0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"request", [&](Network& n) { sendBufferRequest(bigMap, n, Peer, 9, 0x100); },
         {0x79, 0x02, 0, 0, 0, 9, 0, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 1}},
        {"requestReply", [&](Network& n) { sendBufferRequestReply(granted, n, Peer, 0xFFFFFFFF, 2); },
         {0x79, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"ack", [](Network& n) { sendBufferAck(n, Peer, 0x01020304); }, {0x79, 0x04, 1, 2, 3, 4}},
        {"unsubscribe", [](Network& n) { sendUnsubscribe(n, Peer); }, {0x78, 0x02}},
        {"dropped", [](Network& n) { sendSubscriptionDropped(n, Peer); }, {0x78, 0x08}},
        {"heartbeat", [](Network& n) { sendHeartbeat(n, Peer); }, {0x78, 0x0A}},
        {"pong", [](Network& n) { sendPong(n, Peer); }, {0x79, 0x07}},
        {"donetHello", [](Network& n) { sendDonetHello(n, Peer); }, {0x79, 0x08}},
        {"leave", [](Network& n) { sendDonetLeave(n, Peer); }, {0x79, 0x0A}},
        {"keepAlive", [](Network& n) { sendDonetKeepAlive(n, Peer); }, {0x79, 0x0B}},
    };
    // Each case gets a fresh network, so exactly one entry in sent means that builder sent one
    // packet and nothing else.
    for (const SendCase& c : cases) {
        RecordingNetwork net;
        c.build(net);
        ASSERT_EQ(net.sent.size(), 1u) << c.name;
        const RecordingNetwork::Sent& s = net.sent[0];
        EXPECT_EQ(s.to, Peer) << c.name;
        EXPECT_EQ(headerOf(*s.packet), c.header) << c.name;
        // The packet type is the first two header bytes read big-endian, e.g. 0x78, 0x06 gives
        // 0x7806.
        EXPECT_EQ(s.packet->type, getBe16(c.header.data())) << c.name;
        // The length a builder writes must match what the framing table gives for the type, or a
        // reader would split the stream in the wrong place.
        EXPECT_EQ(s.packet->headerLength, packetHeaderLength(u16(s.packet->type))) << c.name;
        // The sender is the local id even for replacement and forwarded, whose headers carry Peer
        // instead.
        EXPECT_EQ(s.packet->sender, net.myId()) << c.name;
        // None of these messages carries a payload.
        EXPECT_FALSE(s.packet->payload()) << c.name;
    }
}

TEST(MessagesTest, FrameSharesItsPayloadAndStatesItsLength) {
    RecordingNetwork net;
    Ptr<Buffer> chunk(new Buffer(4096));
    // The header does not follow the argument order: the 2 lands after the length field, as 00 02,
    // and the chunk's 4096 bytes appear as 00 00 10 00.
    sendMpegFrame(Peer, 0x11223344, 2, 0x55667788, 0x0102, 0x99AABBCC, chunk, net);
    ASSERT_EQ(net.sent.size(), 1u);
    const Packet& p = *net.sent[0].packet;
    EXPECT_EQ(headerOf(p), (Bytes{0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01,
                                  0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02, 0x99, 0xAA, 0xBB, 0xCC}));
    // The frame refers to the caller's buffer itself, so the 4096 bytes are not copied.
    EXPECT_EQ(p.payload().get(), chunk.get());
    // 22 header bytes plus 4096 payload bytes give 4118.
    EXPECT_EQ(p.headerLength + p.payload()->size(), 4118u);
    // The payload length is read back from the header's own length field, not from the buffer.
    EXPECT_EQ(packetPayloadLength(msg::MpegFrame, p.header), 4096);
}

TEST(MessagesTest, RecordsCarryLengthAndAreRefusedWhenTooLong) {
    struct Case {
        const char* name;
        // Both record builders take a buffer and report whether the packet was sent.
        bool (*build)(Network&, const NodeId&, Ptr<Buffer>);
        Bytes headerFor4446;
    } cases[] = {
        {"nodeReport", sendNodeStatReport, {0x79, 0x05, 0x00, 0x04, 0x11, 0x5E}},
        {"statRecord", sendStatRecord, {0x69, 0x01, 0x11, 0x5E}},
    };
    for (const Case& c : cases) {
        RecordingNetwork net;
        // 4446 is 0x115E, which is why both expected headers end in 11 5E.
        Ptr<Buffer> record(new Buffer(4446));
        EXPECT_TRUE(c.build(net, Peer, record)) << c.name;
        ASSERT_EQ(net.sent.size(), 1u) << c.name;
        EXPECT_EQ(headerOf(*net.sent[0].packet), c.headerFor4446) << c.name;
        const Packet& sent = *net.sent[0].packet;
        EXPECT_EQ(sent.headerLength, packetHeaderLength(u16(sent.type))) << c.name;
        // Reading the length back from the header gives the size of the record.
        EXPECT_EQ(packetPayloadLength(u16(sent.type), sent.header), 4446) << c.name;
        EXPECT_EQ(net.sent[0].packet->payload().get(), record.get()) << c.name;

        // 0xFFFF is the largest length the 16-bit field can state, and it is still sent.
        EXPECT_TRUE(c.build(net, Peer, Ptr<Buffer>(new Buffer(0xFFFF)))) << c.name;
        // The length is the last two header bytes: offset 4 for nodeReport and offset 2 for
        // statRecord.
        EXPECT_EQ(msg::u16At(*net.sent[1].packet, c.headerFor4446.size() - 2), 0xFFFF) << c.name;
        // One byte more than the 16-bit length can state: nothing goes out.
        EXPECT_FALSE(c.build(net, Peer, Ptr<Buffer>(new Buffer(0x10000)))) << c.name;
        // The refused build added nothing, so only the two earlier sends are recorded.
        EXPECT_EQ(net.sent.size(), 2u) << c.name;
    }
}

TEST(MessagesTest, EventBuildersScheduleExactHeaders) {
    // delay is the value the builder must pass to schedule unchanged.
    struct Case {
        const char* name;
        std::function<void(Network&)> build;
        u64 delay;
        Bytes header;
    } cases[] = {
        {"peerDropped", [](Network& n) { schedulePeerDroppedEvent(Peer, n, 0); }, 0, cat({{0x20, 0x0B}, PeerWire})},
        {"lease", [](Network& n) { scheduleLeaseEvent(Peer, n, 0x0000018A12345678ull, 1500); }, 1500,
         cat({{0x20, 0x05}, PeerWire, {0x00, 0x00, 0x01, 0x8A, 0x12, 0x34, 0x56, 0x78}})},
        {"heartbeat", [](Network& n) { scheduleHeartbeatEvent(n, 1000); }, 1000, {0x20, 0x01}},
        {"rootCheck", [](Network& n) { scheduleRootCheckEvent(n, 5); }, 5, {0x20, 0x04}},
        {"resubscribe", [](Network& n) { scheduleResubscribeEvent(n, 6); }, 6, {0x20, 0x06}},
        {"tick", [](Network& n) { scheduleDonetTickEvent(n, 7); }, 7, {0x20, 0x07}},
        {"keepAlive", [](Network& n) { scheduleKeepAliveEvent(n, 9); }, 9, {0x20, 0x09}},
        {"report", [](Network& n) { scheduleBareEvent(n, msg::EventReport, 8); }, 8, {0x20, 0x08}},
    };
    // A fresh network per case keeps each case's scheduled and sent lists apart.
    for (const Case& c : cases) {
        RecordingNetwork net;
        c.build(net);
        ASSERT_EQ(net.scheduled.size(), 1u) << c.name;
        // Events go only through schedule and never through newPacket.
        EXPECT_TRUE(net.sent.empty()) << c.name;
        EXPECT_EQ(net.scheduled[0].delayMs, c.delay) << c.name;
        EXPECT_EQ(headerOf(*net.scheduled[0].packet), c.header) << c.name;
        // Type bytes 0x20 xx must fall into the Events class.
        EXPECT_EQ(net.scheduled[0].packet->packetClass(), Packet::Events) << c.name;
        // The header length is looked up from the type, e.g. 0x2005 for the lease, whose header is
        // PeerWire plus an 8-byte time.
        EXPECT_EQ(net.scheduled[0].packet->headerLength, packetHeaderLength(getBe16(c.header.data()))) << c.name;
        EXPECT_EQ(net.scheduled[0].packet->sender, net.myId()) << c.name;
    }
}

// The first argument becomes the sender, and the second is written into the header after the type.
TEST(MessagesTest, PeerEventCarriesThePeer) {
    Ptr<Packet> p = msg::makePeerEvent(msg::EventPeerClosed, NodeId(1, 2, 3), Peer);
    EXPECT_EQ(headerOf(*p), cat({{0x20, 0x0A}, PeerWire}));
    EXPECT_EQ(msg::nodeIdAt(*p, msg::PeerEventLayout::Peer), Peer);
    EXPECT_EQ(p->sender, NodeId(1, 2, 3));
}

// Zero-initializing the array gives a host shorter than its field a terminating zero inside that
// field; the host is copied without one. The packet has no payload.
Ptr<Packet> cdnHostPacket(const std::string& host, u8 flag) {
    u8 h[msg::CdnHostLayout::Length] = {0x79, 0x0C};
    std::memcpy(h + msg::CdnHostLayout::Host, host.data(), host.size());
    h[msg::CdnHostLayout::Flag] = flag;
    Peer.toWire(h + msg::CdnHostLayout::Node);
    return Ptr<Packet>(new Packet(Peer, sizeof h, h, nullptr));
}

TEST(MessagesTest, CdnHostIsReadWithinItsField) {
    // 64 bytes fill the host field with no zero byte, so the reader has to stop at the field's
    // end.
    const std::string full(64, 'h');
    const struct {
        std::string host;
        u8 flag;
    } cases[] = {
        {full, 0},           // no zero byte inside the field: all 64 bytes
        {full, 'x'},         // and never the flag byte behind them
        {"cdn.example", 1},
    };
    for (const auto& c : cases) {
        // The first two cases share a host, so the flag tells them apart in failure messages.
        SCOPED_TRACE(int(c.flag));
        msg::CdnHost out;
        ASSERT_TRUE(msg::readCdnHost(*cdnHostPacket(c.host, c.flag), out));
        EXPECT_EQ(out.host, c.host);
        EXPECT_EQ(out.flag, c.flag);
        EXPECT_EQ(out.node, Peer);
    }

    msg::CdnHost out;

    // A 10-byte header is too short for the layout, so reading fails.
    u8 shortHeader[10] = {0x79, 0x0C};
    EXPECT_FALSE(msg::readCdnHost(Packet(Peer, 10, shortHeader, nullptr), out));
}

TEST(MessagesTest, FieldReadersStayInsideTheHeader) {
    // A 6-byte header: the chunk id is read at offset 2 as DE AD BE EF.
    const u8 h[6] = {0x79, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    Packet p(Peer, 6, h, nullptr);
    EXPECT_EQ(msg::u32At(p, msg::BufferAckLayout::ChunkId), 0xDEADBEEFu);
    // Bytes 4..5 fit inside the header, so the read succeeds.
    EXPECT_EQ(msg::u16At(p, 4), 0xBEEF);
    // A 32-bit read at offset 3 would need byte 6, one past the end, so it gives 0.
    EXPECT_EQ(msg::u32At(p, 3), 0u);
    // 8 bytes from offset 0 exceed the 6 that exist, so the read gives 0.
    EXPECT_EQ(msg::u64At(p, 0), 0u);
    // An id needs 8 bytes, and only 4 remain from offset 2.
    EXPECT_FALSE(msg::nodeIdAt(p, 2).valid);
    // A negative offset is refused and yields 0.
    EXPECT_EQ(msg::u16At(p, -1), 0);
}

}  // namespace
}  // namespace kestiv
