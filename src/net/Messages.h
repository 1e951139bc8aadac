// Message and event builders: build an overlay packet and hand it to the Network.
#pragma once

#include "core/Buffer.h"
#include "core/MessageTypes.h"
#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "net/Network.h"

namespace kestiv {

// Every builder makes one Packet with sender `net.myId()` and passes it to
// `net.newPacket(to, packet)`: nothing is reported, a packet for an unknown peer is dropped by the
// network, and an exception from the network passes through. A u8 argument written into a u16
// field is sent with a zero high byte.

// Membership (class 0x78).
void sendScampHello(const u8 marker[8], Network& net, const NodeId& to);
void sendUnsubscribe(Network& net, const NodeId& to);
void sendSubscribe(Network& net, const NodeId& to);
void sendSubscriptionAccepted(Network& net, const NodeId& to);
void sendSubscriptionDropped(Network& net, const NodeId& to);
void sendForwardedSubscription(const NodeId& subscriber, Network& net, const NodeId& to, u8 hops);
void sendHeartbeat(Network& net, const NodeId& to);
void sendRootHeartbeat(const u64& sequence, Network& net, const NodeId& to);
void sendReplacement(const NodeId& replacement, Network& net, const NodeId& to);
void sendResubscribe(Network& net, const NodeId& to);

// Chunk exchange (class 0x79).
void sendBufferMap(const u64& map, const u64& grantedMap, Network& net, const NodeId& to, u32 echoSeq,
                   u32 base, u8 credit, u8 queueLength);
void sendBufferRequest(const u64& map, Network& net, const NodeId& to, u32 sequence, u32 base);
void sendBufferRequestReply(const u64& map, Network& net, const NodeId& to, u32 sequence, u32 base);
void sendBufferAck(Network& net, const NodeId& to, u32 chunkId);
void sendPong(Network& net, const NodeId& to);
void sendDonetHello(Network& net, const NodeId& to);
void sendDonetLeave(Network& net, const NodeId& to);
void sendDonetKeepAlive(Network& net, const NodeId& to);
// 0x7905, version 4, with the node statistics record as payload (shared, not copied).
// Returns false, sending nothing, when the record is longer than 65535 bytes.
bool sendNodeStatReport(Network& net, const NodeId& to, Ptr<Buffer> record);

// Media frame 0x5000; the payload is shared, not copied, and a null payload is sent as empty.
void sendMpegFrame(const NodeId& to, u32 id, u16 hops, u32 metadataId, u16 flags, u32 startOffset,
                   Ptr<Buffer> payload, Network& net);

// Statistics record 0x6901 (payload shared). Returns false, sending nothing, when the record is
// longer than 65535 bytes.
bool sendStatRecord(Network& net, const NodeId& to, Ptr<Buffer> record);

// Event builders: each posts its event with `net.schedule(delayMs, event)`, due after delayMs
// milliseconds (0: due at once), with sender `net.myId()`.
void scheduleHeartbeatEvent(Network& net, u64 delayMs);
void scheduleRootCheckEvent(Network& net, u64 delayMs);
void scheduleResubscribeEvent(Network& net, u64 delayMs);
void scheduleDonetTickEvent(Network& net, u64 delayMs);
void scheduleKeepAliveEvent(Network& net, u64 delayMs);
void scheduleLeaseEvent(const NodeId& peer, Network& net, u64 entryTimeMs, u64 delayMs);
void schedulePeerDroppedEvent(const NodeId& peer, Network& net, u64 delayMs);
// Any event that carries nothing but its type (0x2001 to 0x2009 without fields).
void scheduleBareEvent(Network& net, u16 type, u64 delayMs);

}  // namespace kestiv
