/*
 * Builds and reads the fixed-size NAT headers: a big-endian type in bytes 0-1, then addresses or
 * wire EndPoints packed from byte 2. The readers return a zero EndPoint or type for headers too
 * short to hold the field, and sendNattMessage closes the stream when a send fails.
 */
#include "net/natt/NattMessages.h"

#include <algorithm>

#include "core/Bytes.h"

namespace kestiv::natt {

namespace {

Ptr<Buffer> blank(u16 type, u32 length) {
    Ptr<Buffer> b(new Buffer(length));
    // The buffer is zero-filled, so unused bytes go out as zero.
    std::fill(b->data(), b->data() + length, 0);
    putBe16(reinterpret_cast<u8*>(b->data()), type);
    return b;
}

u8* bytes(const Ptr<Buffer>& b) { return reinterpret_cast<u8*>(b->data()); }

}  // namespace

Ptr<Buffer> addressMessage(u16 type, const EndPoint& where) {
    Ptr<Buffer> b = blank(type, 8);
    putBe32(bytes(b) + 2, where.ip());
    putBe16(bytes(b) + 6, where.port());
    return b;
}

Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a) {
    Ptr<Buffer> b = blank(type, 8);
    a.toWire(bytes(b) + 2);
    return b;
}

Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a, const EndPoint& b) {
    // 2 type bytes plus two 6-byte wire EndPoints at offsets 2 and 8.
    Ptr<Buffer> m = blank(type, 14);
    a.toWire(bytes(m) + 2);
    b.toWire(bytes(m) + 8);
    return m;
}

Ptr<Buffer> endPointMessage(u16 type, const EndPoint& a, const EndPoint& b, const EndPoint& c) {
    Ptr<Buffer> m = blank(type, 20);
    a.toWire(bytes(m) + 2);
    b.toWire(bytes(m) + 8);
    c.toWire(bytes(m) + 14);
    return m;
}

Ptr<Buffer> probeReport(const NodeId& own, const sockaddr_in& local) {
    // 2 type + 4 ip + 2 dPort + 2 cPort + 4 local ip + 2 local port = 16 bytes.
    Ptr<Buffer> b = blank(ProbeReport, 16);
    putBe32(bytes(b) + 2, own.ip);
    putBe16(bytes(b) + 6, own.dPort);
    putBe16(bytes(b) + 8, own.cPort);
    const EndPoint where = EndPoint::fromSockAddr(local);
    putBe32(bytes(b) + 10, where.ip());
    putBe16(bytes(b) + 14, where.port());
    return b;
}

EndPoint addressField(const Buffer& header) {
    if (header.size() < 8) return EndPoint();
    const u8* p = reinterpret_cast<const u8*>(header.data());
    return EndPoint::make(getBe32(p + 2), getBe16(p + 6));
}

EndPoint endPointAt(const Buffer& header, int offset) {
    // Negative offsets are rejected before the u32 conversion, where they would wrap to huge
    // values and pass the size check.
    if (offset < 0 || header.size() < u32(offset + EndPoint::WireSize)) return EndPoint();
    return EndPoint::fromWire(reinterpret_cast<const u8*>(header.data()) + offset);
}

u16 typeOf(const Buffer& header) {
    if (header.size() < 2) return 0;
    return getBe16(reinterpret_cast<const u8*>(header.data()));
}

bool sendNattMessage(const std::shared_ptr<PacketStream>& stream, Ptr<Buffer> header) {
    if (!stream) return false;
    if (stream->send(std::move(header), nullptr)) return true;
    // A failed send leaves the stream closed, so the caller must not use it again.
    stream->close();
    return false;
}

}  // namespace kestiv::natt
