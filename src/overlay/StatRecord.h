// StatRecord: builders of the statistics event records that StatReporter sends to the root.
#pragma once

#include <netinet/in.h>

#include <array>

#include "core/Buffer.h"
#include "core/EndPoint.h"
#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv::StatRecord {

// A record is a Buffer: u8 type, u32 stamp (microseconds since the reporter's epoch),
// u16 site code, then the type's payload; all numbers big-endian. Builders leave the stamp
// and site code zero for StatReporter::send to fill in.
constexpr u32 HeaderSize = 7;
constexpr u32 AddressBlockSize = 16;

enum class Type : u8 {
    epoch = 1,
    scampHelloSent = 2,
    scampRejoinSmallView = 3,
    scampRejoinRootSilent = 4,
    scampHeartbeatSent = 5,
    scampHeartbeatReceived = 6,
    scampRootHeartbeatForwarded = 7,
    scampContactConnect = 8,
    scampSubscriberConnect = 9,
    scampReplacementConnect = 10,
    scampSubscriptionForwarded = 11,
    scampSubscriptionPassedOn = 12,
    scampSubscriptionDroppedHops = 13,
    scampSubscriptionDroppedEmpty = 14,
    scampIsolationResubscribe = 15,
    scampResubscribeSent = 16,
    scampPeerLinked = 17,
    scampContactInView = 18,
    scampSubscriberTakenByContact = 19,
    scampSubscriberTakenIn = 20,
    scampReplacementInView = 21,
    scampSubscriptionAccepted = 22,
    scampSubscriberInView = 23,
    scampInViewLeaseExpired = 24,
    scampPartialViewLeaseExpired = 25,
    scampPeerClosed = 26,
    scampUnsubscribed = 27,
    scampReplaced = 28,
    donetFirstId = 29,
    donetBaseTime = 30,
    donetFrameReceived = 31,
    donetFrameServed = 32,
    donetChunkNotStored = 33,
    donetPeerClosed = 34,
    donetPeerDropped = 35,
    donetPartnerLeft = 36,
    donetPartnerSilent = 37,
    donetFallbackRequestSent = 38,
    donetRequestSent = 39,
    donetCandidateFound = 40,
    donetAckCounted = 41,
    donetAckUncounted = 42,
    donetRequestReceived = 43,
    donetChunkMissed = 44,
    donetBufferMapSent = 45,
    donetBufferMapReceived = 46,
    rendezvousRegistered = 47,
    nattRequestQueued = 48,
    nattDataTraversalStarted = 49,
    nattControlTraversalStarted = 50,
    nattPeerConnected = 51,
    nattRequestFailed = 52,
    nattControlConnectingAnswer = 53,
    nattControlConnectingRequest = 54,
    nattDataConnectingAnswer = 55,
    nattDataConnectingRequest = 56,
    nattControlRefusedAnswer = 57,
    nattControlRefusedRequest = 58,
    nattDataRefusedAnswer = 59,
    nattDataRefusedRequest = 60,
    nattAnswerStreamTimeout = 61,
    nattRequestStreamTimeout = 62,
    nattControlFailedAnswer = 63,
    nattControlFailedRequest = 64,
    nattDataFailedAnswer = 65,
    nattDataFailedRequest = 66,
    nattControlStreamAnswer = 67,
    nattControlStreamRequest = 68,
    nattDataStreamAnswer = 69,
    nattDataStreamRequest = 70,
    nattProxyConnectionReady = 76,
    nattCandidateConnectionReady = 77,
    bufferSkipped = 92,
};

// The seven outcome maps of donetRequestReceived, in record order.
enum RequestOutcome {
    Granted,
    RefusedStalled,
    RefusedOwesFrames,
    RefusedQueueFull,
    RefusedTooClose,
    RefusedNotHeld,
    RefusedServedEnough,
    OutcomeCount,
};

// Total size in bytes of a record of `type` (header included); 0 for a type that is never built.
u32 sizeOf(Type type);
// The runtime settings switch bit under which `type` is built (0 for the epoch record).
u16 switchOf(Type type);
// True when the current runtime settings switch the family of `type` on. Emitters test this
// before building a record, so nothing is built while the bit is clear.
bool enabled(Type type);

// A sockaddr_in as 16 bytes, each written out: family (low byte first, as stored on the
// platform), port and IPv4 address in network order, eight zero bytes.
std::array<u8, AddressBlockSize> addressBlock(const sockaddr_in& address);

// Every builder returns a new Buffer of exactly sizeOf(type) bytes. The builders that take a
// type throw Exception when the type has another layout (a programming error).

// Types 2-4: no payload.
Ptr<Buffer> plain(Type type);
// Types 5, 6, 8-10, 13-28, 34-37: one node.
Ptr<Buffer> node(Type type, const NodeId& id);
// Types 11, 12: subscriber, target, hop count.
Ptr<Buffer> subscription(Type type, const NodeId& subscriber, const NodeId& target, u8 hops);
// Types 41, 42: partner, chunk id.
Ptr<Buffer> ack(Type type, const NodeId& partner, u32 chunkId);
// Types 45, 46: partner and the fields of a buffer map in message order.
Ptr<Buffer> bufferMap(Type type, const NodeId& partner, u32 echoSeq, u32 base, u16 credit,
                      u16 queueLength, u64 map, u64 grantedMap);
// Types 47, 53-60, 63-66: one endpoint.
Ptr<Buffer> endPoint(Type type, const EndPoint& peer);
// Types 49, 50: endpoint and traversal direction.
Ptr<Buffer> traversalStarted(Type type, const EndPoint& peer, u8 direction);
// Types 67-70: the peer the stream belongs to, the stream's remote address, the side's pair.
Ptr<Buffer> stream(Type type, const EndPoint& peer, const sockaddr_in& remote,
                   const EndPoint& control, const EndPoint& data);
// Types 76, 77: the connection's remote address.
Ptr<Buffer> connectionReady(Type type, const sockaddr_in& remote);

// Type 1, sent by the reporter itself.
Ptr<Buffer> epoch(u32 seconds, u32 microseconds);
Ptr<Buffer> scampRootHeartbeatForwarded(const NodeId& member, u64 sequence);
Ptr<Buffer> donetFirstId(u32 firstId);
Ptr<Buffer> donetBaseTime(u64 baseTimeMs);
Ptr<Buffer> donetFrameReceived(u32 msSinceBase, const NodeId& sender, u32 chunkId);
Ptr<Buffer> donetFrameServed(u32 chunkId, const NodeId& partner);
Ptr<Buffer> donetChunkNotStored(u32 arrivingId, u32 heldId);
Ptr<Buffer> donetFallbackRequestSent(u32 baseId, u64 map);
Ptr<Buffer> donetRequestSent(const NodeId& supplier, u32 baseId, u64 map);
Ptr<Buffer> donetCandidateFound(const NodeId& partner, u32 chunkId, u8 windowOffset);
// Bit 63 - b of maps[o] is set for each request offset b that met outcome o.
Ptr<Buffer> donetRequestReceived(const NodeId& requester, u32 baseId,
                                 const std::array<u64, OutcomeCount>& maps);
Ptr<Buffer> donetChunkMissed(u32 chunkId);
Ptr<Buffer> nattRequestQueued(u16 queueLength, const EndPoint& control, const EndPoint& data);
Ptr<Buffer> nattPeerConnected(const EndPoint& control, const sockaddr_in& controlRemote,
                              const EndPoint& data, const sockaddr_in& dataRemote);
Ptr<Buffer> nattRequestFailed(const EndPoint& control, const EndPoint& data);
Ptr<Buffer> nattAnswerStreamTimeout();
Ptr<Buffer> nattRequestStreamTimeout(const EndPoint& control, const EndPoint& data);
Ptr<Buffer> bufferSkipped(u32 chunkId);

}  // namespace kestiv::StatRecord
