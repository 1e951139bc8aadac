// Packet framing on a link: header length by type, the payload length field and its limit.
#pragma once

#include "core/Types.h"

namespace kestiv {

// The largest payload a link accepts (exactly this many bytes is allowed).
inline constexpr u32 MaxPayloadLength = 0x100000;

// The header length of `type`, type field included; 0 for every type the catalogue does not know.
// Also covers the local events of class 0x20, which are never framed on a link.
int packetHeaderLength(u16 type);

// True when a type with this high byte may arrive on a link (every class but the local events).
bool isLinkClass(u8 classByte);

// Where a header states its payload length: `width` bytes (2 or 4, big-endian) at `offset`.
// `width` 0 means the type carries no payload.
struct PayloadLengthField {
    int offset = 0;
    int width = 0;
};
PayloadLengthField payloadLengthField(u16 type);

// The payload length stated by a complete header of `type` (packetHeaderLength(type) bytes at
// `header`); -1 when the type carries no payload.
i64 packetPayloadLength(u16 type, const u8* header);

}  // namespace kestiv
