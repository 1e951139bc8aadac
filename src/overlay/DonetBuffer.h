// DonetBuffer: one chunk of the stream, read from an MPEG frame message (0x5000).
#pragma once

#include "core/Buffer.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

// Shared, never copied, through std::shared_ptr: the chunk ring, the serving queue and the
// player output hold the same chunk. The payload's own size is the chunk's size. Engine worker
// thread only.
class DonetBuffer {
public:
    // Takes a reference on the frame's payload and reads the header fields. Throws Exception
    // "pkt->packetClass() != Packet::MpegFrame" for a packet of another class.
    explicit DonetBuffer(const Ptr<Packet>& frame);
    virtual ~DonetBuffer() = default;
    DonetBuffer(const DonetBuffer&) = delete;
    DonetBuffer& operator=(const DonetBuffer&) = delete;

    virtual u32 id() const { return id_; }
    virtual u32 metadataId() const { return metadataId_; }
    // Node-to-node transfers so far; raised by one on each receipt.
    virtual u16 hops() const { return hops_; }
    virtual void addHops(u8 n) { hops_ = u16(hops_ + n); }
    // Not 0: the player output does not re-send metadata before this chunk.
    virtual u16 flags() const { return flags_; }
    virtual void setStartOffset(u32 offset) { startOffset_ = offset; }
    // Where in the payload a player may start; all ones: nowhere.
    virtual u32 startOffset() const { return startOffset_; }
    virtual u32 payloadSize() const { return payload_ ? payload_->size() : 0; }
    // Null when the frame carried no payload.
    virtual const char* payloadData() const { return payload_ ? payload_->data() : nullptr; }
    // True when both payloads hold the same bytes (two missing payloads are equal).
    virtual bool samePayload(const DonetBuffer& other) const;
    virtual Ptr<Buffer> payload() const { return payload_; }

private:
    Ptr<Buffer> payload_;
    u32 id_ = 0;
    u16 hops_ = 0;
    u32 metadataId_ = 0;
    u16 flags_ = 0;
    u32 startOffset_ = 0;
};

}  // namespace kestiv
