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

Packet::Packet(const NodeId& sender_, int headerLength_, const void* header_, Ptr<Buffer> payload)
    : type(0), header{}, sender(sender_), headerLength(headerLength_), payload_(std::move(payload)) {
    if (headerLength_ < 0 || headerLength_ > MaxHeaderLength)
        throw Exception("bad header length", __FILE__, __LINE__);
    if (headerLength_ > 0) std::memcpy(header, header_, size_t(headerLength_));
    type = typeOf(header, u32(headerLength_));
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
