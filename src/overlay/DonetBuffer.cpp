/*
 * Builds one chunk from a frame packet. It reads the id, metadata id, flags, hops and start offset
 * at FrameLayout offsets, and keeps a reference to the frame's payload buffer.
 */
#include "overlay/DonetBuffer.h"

#include "core/Exception.h"
#include "core/MessageTypes.h"

namespace kestiv {

using msg::FrameLayout;

DonetBuffer::DonetBuffer(const Ptr<Packet>& frame) {
    if (frame->packetClass() != Packet::MpegFrame)
        throw Exception("pkt->packetClass() != Packet::MpegFrame", __FILE__, __LINE__);
    payload_ = frame->payload();
    id_ = msg::u32At(*frame, FrameLayout::Id);
    metadataId_ = msg::u32At(*frame, FrameLayout::MetadataId);
    flags_ = msg::u16At(*frame, FrameLayout::Flags);
    hops_ = msg::u16At(*frame, FrameLayout::Hops);
    startOffset_ = msg::u32At(*frame, FrameLayout::StartOffset);
}

bool DonetBuffer::samePayload(const DonetBuffer& other) const {
    // An empty payload buffer equals a missing one, since both have size 0.
    if (!payload_ || !other.payload_) return payloadSize() == 0 && other.payloadSize() == 0;
    return payload_->equals(other.payload_);
}

}  // namespace kestiv
