/*
 * Builds statistics event records. Each public builder opens a ByteWriter with start, which checks
 * that the type belongs to the builder's layout and writes the type byte followed by a zeroed
 * stamp and site code. The builder then appends its payload fields big-endian and passes the
 * writer to finish, which returns a new Buffer. infoOf is the one table that maps a type number to
 * its layout and its runtime settings switch bit; sizeOf, switchOf and enabled all read it, and
 * layoutSize gives each layout's total length. Shared helpers write nodes, endpoints and address
 * blocks, so layouts that repeat a field sequence stay alike.
 */
#include "overlay/StatRecord.h"

#include "core/Bytes.h"
#include "core/Exception.h"
#include "overlay/RuntimeSettings.h"

namespace kestiv::StatRecord {

namespace {

// Index into layoutSize. None marks a type number that no builder produces, and LayoutCount sizes
// the table.
enum Layout : u8 {
    None, L0, L1, L2, L3, L4, L5, L6, L7, L8, L9, L10, L11, L12, L13, L14,
    L15, L16, L17, L18, L19, L20, L21, L22, Epoch, LayoutCount,
};

// Total record length for each layout, header included, in Layout order. For the layouts built
// only from numbers: L4 is 7 + one u32 = 11, Epoch is 7 + two u32 = 15, L5 is 7 + one u64 = 15,
// and L9 is 7 + u32 + u64 = 19. Changing a builder's payload means changing its entry here too, or
// sizeOf will disagree with what is built.
constexpr u32 layoutSize[LayoutCount] = {
    0, 7, 15, 23, 24, 11, 15, 23, 19, 15, 19, 27, 20, 19, 75, 43,
    13, 21, 14, 51, 19, 19, 41, 23, 15,
};

// What infoOf reports for a type: its layout and the switch bit that enabled() tests.
struct TypeInfo {
    Layout layout;
    u16 bit;
};

// Resolves a type number to its layout and switch bit. An unlisted number yields {None, 0}, so
// sizeOf gives 0 for it and start rejects it.
constexpr TypeInfo infoOf(u8 t) {
    using RS = RuntimeSettings;
    if (t == 1) return {Epoch, 0};
    if (t >= 2 && t <= 4) return {L0, RS::StatScamp};
    // These single-type checks must come before the 5-28 range test, so that type 7 resolves to L2
    // and types 11 and 12 to L3 rather than to L1.
    if (t == 7) return {L2, RS::StatScamp};
    if (t == 11 || t == 12) return {L3, RS::StatScamp};
    if (t >= 5 && t <= 28) return {L1, RS::StatScamp};
    switch (t) {
    case 29: case 44: return {L4, RS::StatScheduling};
    case 30: return {L5, RS::StatScheduling};
    case 31: return {L6, RS::StatScheduling};
    case 32: return {L7, RS::StatScheduling};
    case 33: return {L8, RS::StatScheduling};
    // These share L1 with the membership records but are built under the partners switch.
    case 34: case 35: case 36: case 37: return {L1, RS::StatPartners};
    case 38: return {L9, RS::StatScheduling};
    case 39: return {L10, RS::StatScheduling};
    case 40: return {L11, RS::StatScheduling};
    case 41: case 42: return {L12, RS::StatScheduling};
    case 43: return {L13, RS::StatScheduling};
    case 45: case 46: return {L14, RS::StatScheduling};
    case 48: return {L16, RS::StatNatt};
    case 49: case 50: return {L17, RS::StatNatt};
    case 51: return {L18, RS::StatNatt};
    case 52: case 62: return {L19, RS::StatNatt};
    case 61: return {L20, RS::StatNatt};
    case 67: case 68: case 69: case 70: return {L21, RS::StatNatt};
    case 76: case 77: return {L22, RS::StatNatt};
    case 92: return {L4, RS::StatSkipped};
    default: break;
    }
    // This range test must run after the switch, because 61 and 62 lie inside 53-66 yet have their
    // own layouts. Type 47 and the rest of 53-66 fall through to L15.
    if (t == 47 || (t >= 53 && t <= 66)) return {L15, RS::StatNatt};
    return {None, 0};
}

// The header with zero stamp and code; the payload follows.
ByteWriter start(Type type, Layout expected) {
    // A mismatch means a type was passed to the wrong builder. For example,
    // plain(Type::scampHeartbeatSent) throws, because type 5 resolves to L1, not L0.
    if (infoOf(u8(type)).layout != expected)
        throw Exception("statistics record type does not fit the layout", __FILE__, __LINE__);
    ByteWriter w;
    w.u8_(u8(type));
    // Reserves the u32 stamp and the u16 site code, which StatReporter::stamp overwrites later.
    w.zeros(HeaderSize - 1);
    return w;
}

Ptr<Buffer> finish(const ByteWriter& w) {
    // The Buffer takes whatever length was written, so only the builders keep it equal to sizeOf.
    return Ptr<Buffer>(new Buffer(u32(w.size()), reinterpret_cast<const char*>(w.data().data())));
}

void putNode(ByteWriter& w, const NodeId& id) {
    // toWire fills a fixed-size array, and the whole array is written, so every node field has the
    // same width.
    u8 wire[NodeId::WireSize];
    id.toWire(wire);
    w.bytes(wire, sizeof wire);
}

void putEndPoint(ByteWriter& w, const EndPoint& e) { w.bytes(e.bytes.data(), EndPoint::WireSize); }

void putAddress(ByteWriter& w, const sockaddr_in& a) {
    std::array<u8, AddressBlockSize> block = addressBlock(a);
    w.bytes(block.data(), block.size());
}

// Header, node, then one big-endian u32. This is the whole of an L12 record and the common prefix
// of L10, L11, L13 and L14, which append their own fields after it.
ByteWriter nodeAndWord(Type type, Layout layout, const NodeId& id, u32 word) {
    ByteWriter w = start(type, layout);
    putNode(w, id);
    w.be32(word);
    return w;
}

// A single u32 payload under L4, shared by types 29, 44 and 92, which infoOf all maps to L4.
Ptr<Buffer> oneWord(Type type, u32 word) {
    ByteWriter w = start(type, L4);
    w.be32(word);
    return finish(w);
}

// The layout is a parameter because both L8 and Epoch use this two-word shape.
Ptr<Buffer> twoWords(Type type, Layout layout, u32 first, u32 second) {
    ByteWriter w = start(type, layout);
    w.be32(first);
    w.be32(second);
    return finish(w);
}

// Control endpoint, then data endpoint: the L19 shape of types 52 and 62.
Ptr<Buffer> endPointPair(Type type, const EndPoint& control, const EndPoint& data) {
    ByteWriter w = start(type, L19);
    putEndPoint(w, control);
    putEndPoint(w, data);
    return finish(w);
}

}  // namespace

// A type outside the catalogue lands on None and gives 0.
u32 sizeOf(Type type) { return layoutSize[infoOf(u8(type)).layout]; }

u16 switchOf(Type type) { return infoOf(u8(type)).bit; }

// Reads the current RuntimeSettings on every call, so toggling a switch affects the next record
// built.
bool enabled(Type type) { return RuntimeSettings::instance()->statEnabled(switchOf(type)); }

std::array<u8, AddressBlockSize> addressBlock(const sockaddr_in& a) {
    std::array<u8, AddressBlockSize> b{};
    const u16 family = a.sin_family;
    b[0] = u8(family & 0xFF);
    b[1] = u8(family >> 8);
    // Port and address bytes are copied from memory as they are stored, not converted, so the
    // network order they hold in sockaddr_in reaches the record unchanged.
    const u8* port = reinterpret_cast<const u8*>(&a.sin_port);
    const u8* addr = reinterpret_cast<const u8*>(&a.sin_addr.s_addr);
    b[2] = port[0];
    b[3] = port[1];
    for (int i = 0; i < 4; ++i) b[4 + i] = addr[i];
    return b;  // bytes 8-15 stay zero
}

Ptr<Buffer> plain(Type type) { return finish(start(type, L0)); }

Ptr<Buffer> node(Type type, const NodeId& id) {
    ByteWriter w = start(type, L1);
    putNode(w, id);
    return finish(w);
}

Ptr<Buffer> subscription(Type type, const NodeId& subscriber, const NodeId& target, u8 hops) {
    ByteWriter w = start(type, L3);
    putNode(w, subscriber);
    putNode(w, target);
    w.u8_(hops);
    return finish(w);
}

Ptr<Buffer> ack(Type type, const NodeId& partner, u32 chunkId) {
    return finish(nodeAndWord(type, L12, partner, chunkId));
}

Ptr<Buffer> bufferMap(Type type, const NodeId& partner, u32 echoSeq, u32 base, u16 credit,
                      u16 queueLength, u64 map, u64 grantedMap) {
    // After the partner and echo sequence written by nodeAndWord come base, credit, queue length
    // and the two maps.
    ByteWriter w = nodeAndWord(type, L14, partner, echoSeq);
    w.be32(base);
    w.be16(credit);
    w.be16(queueLength);
    w.be64(map);
    w.be64(grantedMap);
    return finish(w);
}

Ptr<Buffer> endPoint(Type type, const EndPoint& peer) {
    ByteWriter w = start(type, L15);
    putEndPoint(w, peer);
    return finish(w);
}

Ptr<Buffer> traversalStarted(Type type, const EndPoint& peer, u8 direction) {
    ByteWriter w = start(type, L17);
    putEndPoint(w, peer);
    w.u8_(direction);
    return finish(w);
}

Ptr<Buffer> stream(Type type, const EndPoint& peer, const sockaddr_in& remote,
                   const EndPoint& control, const EndPoint& data) {
    ByteWriter w = start(type, L21);
    putEndPoint(w, peer);
    putAddress(w, remote);
    putEndPoint(w, control);
    putEndPoint(w, data);
    return finish(w);
}

Ptr<Buffer> connectionReady(Type type, const sockaddr_in& remote) {
    ByteWriter w = start(type, L22);
    putAddress(w, remote);
    return finish(w);
}

Ptr<Buffer> epoch(u32 seconds, u32 microseconds) {
    return twoWords(Type::epoch, Epoch, seconds, microseconds);
}

Ptr<Buffer> scampRootHeartbeatForwarded(const NodeId& member, u64 sequence) {
    ByteWriter w = start(Type::scampRootHeartbeatForwarded, L2);
    putNode(w, member);
    w.be64(sequence);
    return finish(w);
}

Ptr<Buffer> donetFirstId(u32 firstId) { return oneWord(Type::donetFirstId, firstId); }

Ptr<Buffer> donetBaseTime(u64 baseTimeMs) {
    ByteWriter w = start(Type::donetBaseTime, L5);
    w.be64(baseTimeMs);
    return finish(w);
}

Ptr<Buffer> donetFrameReceived(u32 msSinceBase, const NodeId& sender, u32 chunkId) {
    ByteWriter w = start(Type::donetFrameReceived, L6);
    w.be32(msSinceBase);
    putNode(w, sender);
    w.be32(chunkId);
    return finish(w);
}

Ptr<Buffer> donetFrameServed(u32 chunkId, const NodeId& partner) {
    ByteWriter w = start(Type::donetFrameServed, L7);
    w.be32(chunkId);
    putNode(w, partner);
    return finish(w);
}

Ptr<Buffer> donetChunkNotStored(u32 arrivingId, u32 heldId) {
    return twoWords(Type::donetChunkNotStored, L8, arrivingId, heldId);
}

Ptr<Buffer> donetFallbackRequestSent(u32 baseId, u64 map) {
    ByteWriter w = start(Type::donetFallbackRequestSent, L9);
    w.be32(baseId);
    w.be64(map);
    return finish(w);
}

Ptr<Buffer> donetRequestSent(const NodeId& supplier, u32 baseId, u64 map) {
    ByteWriter w = nodeAndWord(Type::donetRequestSent, L10, supplier, baseId);
    w.be64(map);
    return finish(w);
}

Ptr<Buffer> donetCandidateFound(const NodeId& partner, u32 chunkId, u8 windowOffset) {
    ByteWriter w = nodeAndWord(Type::donetCandidateFound, L11, partner, chunkId);
    w.u8_(windowOffset);
    return finish(w);
}

Ptr<Buffer> donetRequestReceived(const NodeId& requester, u32 baseId,
                                 const std::array<u64, OutcomeCount>& maps) {
    ByteWriter w = nodeAndWord(Type::donetRequestReceived, L13, requester, baseId);
    // Writes the maps in RequestOutcome order, Granted first: seven u64 values after the 4-byte
    // base.
    for (u64 map : maps) w.be64(map);
    return finish(w);
}

Ptr<Buffer> donetChunkMissed(u32 chunkId) { return oneWord(Type::donetChunkMissed, chunkId); }

Ptr<Buffer> nattRequestQueued(u16 queueLength, const EndPoint& control, const EndPoint& data) {
    ByteWriter w = start(Type::nattRequestQueued, L16);
    w.be16(queueLength);
    putEndPoint(w, control);
    putEndPoint(w, data);
    return finish(w);
}

Ptr<Buffer> nattPeerConnected(const EndPoint& control, const sockaddr_in& controlRemote,
                              const EndPoint& data, const sockaddr_in& dataRemote) {
    ByteWriter w = start(Type::nattPeerConnected, L18);
    putEndPoint(w, control);
    putAddress(w, controlRemote);
    putEndPoint(w, data);
    putAddress(w, dataRemote);
    return finish(w);
}

Ptr<Buffer> nattRequestFailed(const EndPoint& control, const EndPoint& data) {
    return endPointPair(Type::nattRequestFailed, control, data);
}

Ptr<Buffer> nattAnswerStreamTimeout() {
    ByteWriter w = start(Type::nattAnswerStreamTimeout, L20);
    // The payload is twelve zero bytes, which makes the record 7 + 12 = 19 bytes, as L20 requires.
    w.zeros(12);
    return finish(w);
}

Ptr<Buffer> nattRequestStreamTimeout(const EndPoint& control, const EndPoint& data) {
    return endPointPair(Type::nattRequestStreamTimeout, control, data);
}

Ptr<Buffer> bufferSkipped(u32 chunkId) { return oneWord(Type::bufferSkipped, chunkId); }

}  // namespace kestiv::StatRecord
