// The packet catalogue: message type numbers, header layouts and bounded field readers.
#pragma once

#include <string>

#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv::msg {

// Link hello (class 0x10).
inline constexpr u16 LinkHello = 0x1001;

// Local events (class 0x20): they live only in the network's timed queue, never on a link.
inline constexpr u16 EventHeartbeat = 0x2001;
inline constexpr u16 EventPeerLinked = 0x2002;
inline constexpr u16 EventUnused = 0x2003;
inline constexpr u16 EventRootCheck = 0x2004;
inline constexpr u16 EventLease = 0x2005;
inline constexpr u16 EventResubscribe = 0x2006;
inline constexpr u16 EventDonetTick = 0x2007;
inline constexpr u16 EventReport = 0x2008;
inline constexpr u16 EventKeepAlive = 0x2009;
inline constexpr u16 EventPeerClosed = 0x200A;
inline constexpr u16 EventPeerDropped = 0x200B;

// HTTP lines seen on a link ("GE", "HT"); nothing builds them.
inline constexpr u16 HttpRequestLine = 0x4745;
inline constexpr u16 HttpStatusLine = 0x4854;

// Media (class 0x50).
inline constexpr u16 MpegFrame = 0x5000;
inline constexpr u16 MpegMetadata = 0x5001;

// Statistics (class 0x69).
inline constexpr u16 StatRecord = 0x6901;

// Membership (class 0x78).
inline constexpr u16 ScampHello = 0x7801;
inline constexpr u16 ScampUnsubscribe = 0x7802;
inline constexpr u16 ScampRootSide1 = 0x7803;  // root side only; ignored on receipt
inline constexpr u16 ScampRootSide2 = 0x7804;  // root side only; ignored on receipt
inline constexpr u16 ScampContact = 0x7805;
inline constexpr u16 ScampSubscribe = 0x7806;
inline constexpr u16 ScampSubscriptionAccepted = 0x7807;
inline constexpr u16 ScampSubscriptionDropped = 0x7808;
inline constexpr u16 ScampForwardedSubscription = 0x7809;
inline constexpr u16 ScampHeartbeat = 0x780A;
inline constexpr u16 ScampRootHeartbeat = 0x780B;
inline constexpr u16 ScampReplacement = 0x780C;
inline constexpr u16 ScampResubscribe = 0x780D;

// The client kind that a ScampHello announces to the root: the fixed value at bytes 2-5 and the
// membership node's 8-character marker at bytes 14-21. The root must expect the same two.
inline constexpr u32 ScampHelloValue = 0x4B535631;  // "KSV1"
inline constexpr char ScampHelloMarker[9] = "KESTIVPL";

// Chunk exchange (class 0x79).
inline constexpr u16 DonetBufferMap = 0x7901;
inline constexpr u16 DonetRequest = 0x7902;
inline constexpr u16 DonetRequestReply = 0x7903;
inline constexpr u16 DonetAck = 0x7904;
inline constexpr u16 DonetNodeReport = 0x7905;
inline constexpr u16 DonetPing = 0x7906;
inline constexpr u16 DonetPong = 0x7907;
inline constexpr u16 DonetHello = 0x7908;
inline constexpr u16 DonetStart = 0x7909;
inline constexpr u16 DonetLeave = 0x790A;
inline constexpr u16 DonetKeepAlive = 0x790B;
inline constexpr u16 DonetCdnHost = 0x790C;

// Header layouts: byte offsets from the first header byte, and the header length.
// Every header starts with its type (u16) at 0-1; node ids take 8 bytes (ip, dPort, cPort).

// Messages and events that carry nothing but their type.
inline constexpr int BareLength = 2;

// 0x2002, 0x200A, 0x200B: the peer concerned.
struct PeerEventLayout {
    static constexpr int Peer = 2, Length = 10;
};
// 0x2005: the peer and the time (ms) of the view entry the lease guards.
struct LeaseEventLayout {
    static constexpr int Peer = 2, Time = 10, Length = 18;
};
// 0x7801.
struct ScampHelloLayout {
    static constexpr int Value = 2, Node = 6, Marker = 14, MarkerSize = 8, Length = 22;
};
// 0x7805: bytes 2-9 are not read.
struct ContactLayout {
    static constexpr int Contact = 10, Length = 18;
};
// 0x7806, 0x7807, 0x780C, 0x780D: one node id.
struct NodeMessageLayout {
    static constexpr int Node = 2, Length = 10;
};
// 0x7809.
struct ForwardedSubscriptionLayout {
    static constexpr int Subscriber = 2, Hops = 10, Length = 12;
};
// 0x780B.
struct RootHeartbeatLayout {
    static constexpr int Sequence = 2, Length = 10;
};
// 0x7901.
struct BufferMapLayout {
    static constexpr int EchoSeq = 2, Base = 6, Credit = 10, QueueLength = 12, Map = 14,
                         GrantedMap = 22, Length = 30;
};
// 0x7902 and 0x7903.
struct BufferRequestLayout {
    static constexpr int Sequence = 2, Base = 6, Map = 10, Length = 18;
};
// 0x7904.
struct BufferAckLayout {
    static constexpr int ChunkId = 2, Length = 6;
};
// 0x7905 + payload (the node statistics record).
struct NodeReportLayout {
    static constexpr int Version = 2, PayloadLength = 4, Length = 6;
    static constexpr u16 CurrentVersion = 4;
    static constexpr u32 MaxPayload = 0xFFFF;
};
// 0x7909 + payload (the runtime settings record when mode is 2).
struct StartLayout {
    static constexpr int Position = 2, Mode = 6, PayloadLength = 8, Length = 10;
    static constexpr u16 ModeWithSettings = 2;
};
// 0x790C.
struct CdnHostLayout {
    static constexpr int Host = 2, HostSize = 64, Flag = 66, Node = 67, Length = 75;
};
// 0x5000 + payload (the chunk's bytes).
struct FrameLayout {
    static constexpr int Id = 2, MetadataId = 6, Flags = 10, PayloadLength = 12, Hops = 16,
                         StartOffset = 18, Length = 22;
};
// 0x5001 + payload (the metadata bytes).
struct MetadataLayout {
    static constexpr int MetadataId = 2, PayloadLength = 6, Length = 10;
};
// 0x6901 + payload (one statistics record).
struct StatRecordLayout {
    static constexpr int PayloadLength = 2, Length = 4;
    static constexpr u32 MaxPayload = 0xFFFF;
};

// Field readers over a packet's header. A field that does not lie wholly inside the
// header's valid bytes reads as 0 (an invalid id for nodeIdAt).
u16 u16At(const Packet& packet, int offset);
u32 u32At(const Packet& packet, int offset);
u64 u64At(const Packet& packet, int offset);
NodeId nodeIdAt(const Packet& packet, int offset);

// A received 0x790C.
struct CdnHost {
    std::string host;  // at most 64 characters
    u8 flag = 0;       // the node acts on the message only when it is 0
    NodeId node;
};
// Reads a 0x790C: the host ends at its first zero byte or after 64 bytes, whichever comes
// first. False when the packet is not a complete 0x790C.
bool readCdnHost(const Packet& packet, CdnHost& out);

// Builds a 10-byte peer event (0x2002, 0x200A or 0x200B) carrying `peer`, sent by `sender`.
Ptr<Packet> makePeerEvent(u16 type, const NodeId& sender, const NodeId& peer);

}  // namespace kestiv::msg
