/*
 * Builds packets by copying a bounded header inline and deriving the type once from its first two
 * bytes. The same class-byte list decides both whether a header has a known type and which class a
 * type belongs to.
 */
#include "core/Packet.h"

#include <cstring>

#include "core/Bytes.h"
#include "core/Exception.h"

namespace kestiv {

namespace {

bool isClassByte(u8 b) {
    switch (b) {
    case Packet::Net: case Packet::Events: case Packet::Natt: case Packet::HttpRequest:
    case Packet::HttpResponse: case Packet::MpegFrame: case Packet::Stat: case Packet::Scamp:
    case Packet::Donet:
        return true;
    default:
        return false;
    }
}

}  // namespace

Packet::Packet(const NodeId& sender, int headerLength, const void* header, Ptr<Buffer> payload)
    : type_(0), header_{}, sender_(sender), headerLength_(headerLength), payload_(std::move(payload)) {
    if (headerLength < 0 || headerLength > MaxHeaderLength)
        throw Exception("bad header length", __FILE__, __LINE__);
    if (headerLength > 0) std::memcpy(header_, header, size_t(headerLength));
    // A header shorter than 2 bytes, or one whose first byte is not a known class, gets type 0.
    // For example, bytes 0x79 0x01 give 0x7901.
    type_ = typeOf(header_, u32(headerLength));
}

int Packet::typeOf(const u8* h, u32 length) {
    if (length < 2 || !isClassByte(h[0])) return 0;
    return getBe16(h);
}

Packet::PacketClass Packet::classOf(int t) {
    if (t < 0x1000 || t > 0x79FF) return Unknown;
    u8 high = u8(t >> 8);
    return isClassByte(high) ? PacketClass(high) : Unknown;
}

}  // namespace kestiv
