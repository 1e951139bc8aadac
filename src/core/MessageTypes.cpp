/*
 * Reads fixed-width big-endian fields from a packet's inline header with a bounds check, decodes a
 * CDN host message, and builds peer events. Every field reader goes through fieldAt, so an offset
 * outside the header yields zero or an invalid node id instead of reading past the valid header
 * bytes.
 */
#include "core/MessageTypes.h"

#include <cstring>

#include "core/Bytes.h"

namespace kestiv::msg {

namespace {

// Null when [offset, offset + size) is not inside the header's valid bytes.
const u8* fieldAt(const Packet& packet, int offset, int size) {
    // The check is written as offset > length - size so that no sum can overflow. For example, a
    // 10-byte header and a 4-byte field accept offsets 0 to 6.
    if (offset < 0 || packet.headerLength() < 0 || offset > packet.headerLength() - size) return nullptr;
    return packet.headerBytes() + offset;
}

}  // namespace

u16 u16At(const Packet& packet, int offset) {
    const u8* p = fieldAt(packet, offset, 2);
    return p ? getBe16(p) : 0;
}

u32 u32At(const Packet& packet, int offset) {
    const u8* p = fieldAt(packet, offset, 4);
    return p ? getBe32(p) : 0;
}

u64 u64At(const Packet& packet, int offset) {
    const u8* p = fieldAt(packet, offset, 8);
    return p ? getBe64(p) : 0;
}

NodeId nodeIdAt(const Packet& packet, int offset) {
    const u8* p = fieldAt(packet, offset, NodeId::WireSize);
    return p ? NodeId::fromWire(p) : NodeId();
}

bool readCdnHost(const Packet& packet, CdnHost& out) {
    if (packet.type() != DonetCdnHost || packet.headerLength() < CdnHostLayout::Length) return false;
    const char* host = reinterpret_cast<const char*>(packet.headerBytes() + CdnHostLayout::Host);
    // strnlen stops after 64 bytes when no zero byte ends the host.
    out.host.assign(host, strnlen(host, CdnHostLayout::HostSize));
    out.flag = packet.headerBytes()[CdnHostLayout::Flag];
    out.node = NodeId::fromWire(packet.headerBytes() + CdnHostLayout::Node);
    return true;
}

Ptr<Packet> makePeerEvent(u16 type, const NodeId& sender, const NodeId& peer) {
    u8 header[PeerEventLayout::Length] = {};
    putBe16(header, type);
    peer.toWire(header + PeerEventLayout::Peer);
    return Ptr<Packet>(new Packet(sender, PeerEventLayout::Length, header, nullptr));
}

}  // namespace kestiv::msg
