// Packet: one message between nodes or one local event, with its header inline.
#pragma once

#include "core/Buffer.h"
#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

class Packet : public PtrInterface<Packet> {
public:
    // The packet classes: the high byte of a known message type.
    enum PacketClass {
        Unknown = 0,
        Net = 0x10,
        Events = 0x20,
        Natt = 0x30,
        HttpRequest = 0x47,
        HttpResponse = 0x48,
        MpegFrame = 0x50,
        Stat = 0x69,
        Scamp = 0x78,
        Donet = 0x79,
    };

    static constexpr int MaxHeaderLength = 76;

    // Copies the sender and headerLength header bytes and takes a reference on the payload.
    // Throws Exception when headerLength lies outside 0..76.
    Packet(const NodeId& sender, int headerLength, const void* header, Ptr<Buffer> payload);
    ~Packet() override = default;

    // 0 for fewer than 2 bytes or an unknown first byte; else the big-endian type of bytes 0-1.
    static int typeOf(const u8* header, u32 length);
    // The class of a type: 0 below 0x1000, above 0x79FF or for an unknown high byte.
    static PacketClass classOf(int type);

    // The type read from the header at construction.
    int type() const { return type_; }
    PacketClass packetClass() const { return classOf(type_); }
    const NodeId& sender() const { return sender_; }
    int headerLength() const { return headerLength_; }
    const u8* headerBytes() const { return header_; }
    Ptr<Buffer> payload() const { return payload_; }

private:
    int type_;
    u8 header_[MaxHeaderLength];
    NodeId sender_;
    int headerLength_;
    Ptr<Buffer> payload_;
};

}  // namespace kestiv
