/*
 * Builds every overlay message and timed event the node sends. Each function fills a zeroed Header
 * with its type and fields at the catalogue offsets, then makes a Packet whose sender is
 * net.myId(). The packet goes either to newPacket for a peer or to schedule for the node itself.
 * Header writes multi-byte fields big-endian through putBe16/32/64 and node ids through
 * NodeId::toWire. The length handed to Packet comes from the layout, not from the fields written.
 * Nothing is buffered here, so a builder calls the network once, or not at all for an oversized
 * record.
 */
#include "net/Messages.h"

#include <cstring>

#include "core/Bytes.h"
#include "core/Packet.h"

namespace kestiv {

using namespace msg;

namespace {

// A zeroed header under construction, sized for the longest catalogue header.
struct Header {
    // The type always takes the first two bytes, big-endian; every other byte stays zero until a
    // field is written, so a field a builder skips goes out as zero.
    explicit Header(u16 type, int length) : length(length) { putBe16(bytes, type); }

    u8* at(int offset) { return bytes + offset; }
    void u16At(int offset, u16 v) { putBe16(bytes + offset, v); }
    void u32At(int offset, u32 v) { putBe32(bytes + offset, v); }
    void u64At(int offset, u64 v) { putBe64(bytes + offset, v); }
    void nodeAt(int offset, const NodeId& id) { id.toWire(bytes + offset); }

    // The packet is made from `bytes` with the layout's `length`; the payload, when given, is
    // moved into it, not copied.
    Ptr<Packet> packet(const NodeId& sender, Ptr<Buffer> payload = nullptr) const {
        return Ptr<Packet>(new Packet(sender, length, bytes, std::move(payload)));
    }

    // Sized for the longest header so one Header type serves every layout; `length` is the header
    // length given to Packet.
    u8 bytes[Packet::MaxHeaderLength] = {};
    int length;
};

void send(Network& net, const NodeId& to, const Header& h, Ptr<Buffer> payload = nullptr) {
    net.newPacket(to, h.packet(net.myId(), std::move(payload)));
}

// Messages with no field besides the type use BareLength.
void sendBare(Network& net, const NodeId& to, u16 type) { send(net, to, Header(type, BareLength)); }

// 0x7806, 0x7807, 0x780C, 0x780D.
void sendNode(Network& net, const NodeId& to, u16 type, const NodeId& node) {
    Header h(type, NodeMessageLayout::Length);
    h.nodeAt(NodeMessageLayout::Node, node);
    send(net, to, h);
}

// A request and its reply share one layout (sequence, base, 64-bit map) and differ only in type,
// so both builders go through here.
void sendRequestLike(u16 type, const u64& map, Network& net, const NodeId& to, u32 sequence, u32 base) {
    Header h(type, BufferRequestLayout::Length);
    h.u32At(BufferRequestLayout::Sequence, sequence);
    h.u32At(BufferRequestLayout::Base, base);
    h.u64At(BufferRequestLayout::Map, map);
    send(net, to, h);
}

// A null buffer counts as length 0: a null frame payload goes out with length 0, and a null record
// passes the size checks.
u32 sizeOf(const Ptr<Buffer>& b) { return b ? b->size() : 0; }

// Events go to the node's own queue, not to a peer, and never carry a payload.
void post(Network& net, u64 delayMs, const Header& h) { net.schedule(delayMs, h.packet(net.myId())); }

}  // namespace

// Copies MarkerSize bytes from `marker`, so the caller's array must hold at least that many; the
// fixed value and the node's own id fill the other fields.
void sendScampHello(const u8 marker[8], Network& net, const NodeId& to) {
    Header h(ScampHello, ScampHelloLayout::Length);
    h.u32At(ScampHelloLayout::Value, ScampHelloValue);
    h.nodeAt(ScampHelloLayout::Node, net.myId());
    std::memcpy(h.at(ScampHelloLayout::Marker), marker, ScampHelloLayout::MarkerSize);
    send(net, to, h);
}

void sendUnsubscribe(Network& net, const NodeId& to) { sendBare(net, to, ScampUnsubscribe); }
void sendSubscribe(Network& net, const NodeId& to) { sendNode(net, to, ScampSubscribe, net.myId()); }
void sendSubscriptionAccepted(Network& net, const NodeId& to) {
    sendNode(net, to, ScampSubscriptionAccepted, net.myId());
}
void sendSubscriptionDropped(Network& net, const NodeId& to) { sendBare(net, to, ScampSubscriptionDropped); }

void sendForwardedSubscription(const NodeId& subscriber, Network& net, const NodeId& to, u8 hops) {
    Header h(ScampForwardedSubscription, ForwardedSubscriptionLayout::Length);
    h.nodeAt(ForwardedSubscriptionLayout::Subscriber, subscriber);
    // `hops` is a u8 written into a 16-bit field, so it goes out with a zero high byte: hops 5 is
    // sent as 0x0005.
    h.u16At(ForwardedSubscriptionLayout::Hops, hops);
    send(net, to, h);
}

void sendHeartbeat(Network& net, const NodeId& to) { sendBare(net, to, ScampHeartbeat); }

void sendRootHeartbeat(const u64& sequence, Network& net, const NodeId& to) {
    Header h(ScampRootHeartbeat, RootHeartbeatLayout::Length);
    h.u64At(RootHeartbeatLayout::Sequence, sequence);
    send(net, to, h);
}

void sendReplacement(const NodeId& replacement, Network& net, const NodeId& to) {
    sendNode(net, to, ScampReplacement, replacement);
}
void sendResubscribe(Network& net, const NodeId& to) { sendNode(net, to, ScampResubscribe, net.myId()); }

void sendBufferMap(const u64& map, const u64& grantedMap, Network& net, const NodeId& to, u32 echoSeq,
                   u32 base, u8 credit, u8 queueLength) {
    Header h(DonetBufferMap, BufferMapLayout::Length);
    h.u32At(BufferMapLayout::EchoSeq, echoSeq);
    h.u32At(BufferMapLayout::Base, base);
    // Credit and queue length are u8 arguments widened into 16-bit fields, high byte zero.
    h.u16At(BufferMapLayout::Credit, credit);
    h.u16At(BufferMapLayout::QueueLength, queueLength);
    h.u64At(BufferMapLayout::Map, map);
    h.u64At(BufferMapLayout::GrantedMap, grantedMap);
    send(net, to, h);
}

void sendBufferRequest(const u64& map, Network& net, const NodeId& to, u32 sequence, u32 base) {
    sendRequestLike(DonetRequest, map, net, to, sequence, base);
}
void sendBufferRequestReply(const u64& map, Network& net, const NodeId& to, u32 sequence, u32 base) {
    sendRequestLike(DonetRequestReply, map, net, to, sequence, base);
}

void sendBufferAck(Network& net, const NodeId& to, u32 chunkId) {
    Header h(DonetAck, BufferAckLayout::Length);
    h.u32At(BufferAckLayout::ChunkId, chunkId);
    send(net, to, h);
}

void sendPong(Network& net, const NodeId& to) { sendBare(net, to, DonetPong); }
void sendDonetHello(Network& net, const NodeId& to) { sendBare(net, to, DonetHello); }
void sendDonetLeave(Network& net, const NodeId& to) { sendBare(net, to, DonetLeave); }
void sendDonetKeepAlive(Network& net, const NodeId& to) { sendBare(net, to, DonetKeepAlive); }

bool sendNodeStatReport(Network& net, const NodeId& to, Ptr<Buffer> record) {
    // Checked before any header is built, so an oversized record sends nothing; past the check the
    // length fits the u16 field whole: 70000 bytes returns false, while 65535 is written as
    // 0xFFFF.
    if (sizeOf(record) > NodeReportLayout::MaxPayload) return false;
    Header h(DonetNodeReport, NodeReportLayout::Length);
    h.u16At(NodeReportLayout::Version, NodeReportLayout::CurrentVersion);
    h.u16At(NodeReportLayout::PayloadLength, u16(sizeOf(record)));
    send(net, to, h, std::move(record));
    return true;
}

void sendMpegFrame(const NodeId& to, u32 id, u16 hops, u32 metadataId, u16 flags, u32 startOffset,
                   Ptr<Buffer> payload, Network& net) {
    Header h(MpegFrame, FrameLayout::Length);
    h.u32At(FrameLayout::Id, id);
    h.u32At(FrameLayout::MetadataId, metadataId);
    h.u16At(FrameLayout::Flags, flags);
    // The length is taken from the buffer itself, so it always matches what is attached; a null
    // payload writes 0.
    h.u32At(FrameLayout::PayloadLength, sizeOf(payload));
    h.u16At(FrameLayout::Hops, hops);
    h.u32At(FrameLayout::StartOffset, startOffset);
    send(net, to, h, std::move(payload));
}

bool sendStatRecord(Network& net, const NodeId& to, Ptr<Buffer> record) {
    // Same bound as the node report; the record is moved into the packet only after it passes.
    if (sizeOf(record) > StatRecordLayout::MaxPayload) return false;
    Header h(StatRecord, StatRecordLayout::Length);
    h.u16At(StatRecordLayout::PayloadLength, u16(sizeOf(record)));
    send(net, to, h, std::move(record));
    return true;
}

// Only the type is written; nothing here checks that `type` is an event type.
void scheduleBareEvent(Network& net, u16 type, u64 delayMs) { post(net, delayMs, Header(type, BareLength)); }

void scheduleHeartbeatEvent(Network& net, u64 delayMs) { scheduleBareEvent(net, EventHeartbeat, delayMs); }
void scheduleRootCheckEvent(Network& net, u64 delayMs) { scheduleBareEvent(net, EventRootCheck, delayMs); }
void scheduleResubscribeEvent(Network& net, u64 delayMs) {
    scheduleBareEvent(net, EventResubscribe, delayMs);
}
void scheduleDonetTickEvent(Network& net, u64 delayMs) { scheduleBareEvent(net, EventDonetTick, delayMs); }
void scheduleKeepAliveEvent(Network& net, u64 delayMs) { scheduleBareEvent(net, EventKeepAlive, delayMs); }

// The event carries both the peer and `entryTimeMs`; the delay decides only when it is due, not
// what time it carries.
void scheduleLeaseEvent(const NodeId& peer, Network& net, u64 entryTimeMs, u64 delayMs) {
    Header h(EventLease, LeaseEventLayout::Length);
    h.nodeAt(LeaseEventLayout::Peer, peer);
    h.u64At(LeaseEventLayout::Time, entryTimeMs);
    post(net, delayMs, h);
}

void schedulePeerDroppedEvent(const NodeId& peer, Network& net, u64 delayMs) {
    Header h(EventPeerDropped, PeerEventLayout::Length);
    h.nodeAt(PeerEventLayout::Peer, peer);
    post(net, delayMs, h);
}

}  // namespace kestiv
