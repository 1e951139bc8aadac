// The NAT messages 0x3001 to 0x3019: type numbers, builders, field readers and the send helper.
#pragma once

#include <netinet/in.h>

#include <memory>

#include "core/Buffer.h"
#include "core/EndPoint.h"
#include "core/NodeId.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv::natt {

inline constexpr u16 Hello = 0x3001;             // 8: address, port
inline constexpr u16 Register = 0x3002;          // 8: address, port
inline constexpr u16 Registered = 0x3003;        // 8: address, port
inline constexpr u16 ReverseRequest = 0x3010;    // 14: EndPoint A, B
inline constexpr u16 TraversalRequest = 0x3011;  // 14: EndPoint A, B
inline constexpr u16 Abort = 0x3012;             // 8: EndPoint peer
inline constexpr u16 Fail = 0x3013;              // 8: EndPoint peer
inline constexpr u16 Busy = 0x3014;              // 14: the refused message's two EndPoints
inline constexpr u16 Accept = 0x3015;            // 14: EndPoint sender, peer
inline constexpr u16 ConnectTo = 0x3016;         // 20: EndPoint peer, echo, report target
inline constexpr u16 EndpointReport = 0x3017;    // 20: EndPoint peer, public, local
inline constexpr u16 Candidates = 0x3018;        // 20: EndPoint peer, candidate B, candidate A
inline constexpr u16 ProbeReport = 0x3019;       // 16: node ip, dPort, cPort, local ip, local port

// 0x3001 to 0x3003: the address (bytes 2-5) and then the port (bytes 6-7) of `where`.
Ptr<Buffer> addressMessage(u16 type, const EndPoint& where);
// 0x3012, 0x3013: one EndPoint. 0x3010, 0x3011, 0x3014, 0x3015: two. 0x3016 to 0x3018: three.
Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a);
Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a, const EndPoint& b);
Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a, const EndPoint& b, const EndPoint& c);
// 0x3019 from the node's identity and the local address of the probe connection.
Ptr<Buffer> probeReport(const NodeId& own, const sockaddr_in& local);

// The address and port of a 0x3001-0x3003 header (bytes 2-7), as an EndPoint; zero when short.
EndPoint addressField(const Buffer& header);
// The EndPoint at `offset` (port first); zero when the header is too short.
EndPoint endPointAt(const Buffer& header, int offset);
// The type of a header; 0 when shorter than 2 bytes.
u16 typeOf(const Buffer& header);

// Sends a header without payload. False when there is no stream, or when the send fails; a
// failed send closes the stream silently (no close callback). A stream that fails inside send
// (its queue bound passed) may also have run its close callback: owners guard against that.
bool sendNattMessage(const std::shared_ptr<PacketStream>& stream, Ptr<Buffer> header);

}  // namespace kestiv::natt
