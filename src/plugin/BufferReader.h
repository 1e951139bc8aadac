// BufferReader: assembles one record of the HTTP fallback stream (a 75-byte header and its
// payload) from the pieces the browser hands over.
#pragma once

#include "core/Buffer.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

// Record header, big-endian: type at 0; a metadata item (0x5001) states its payload length at 6,
// a media frame (0x5000) at 12; any other type carries no payload.
// Not locked: one thread at a time uses a record, through the relay that queues it. That is the
// browser thread while the fetch runs; when the fetch has ended with payload still queued, the
// relay passes whole to the fallback drain's thread, which sends the rest and releases it. The
// browser thread keeps no reference then, and starting the drain's thread orders everything it
// did before. Ptr counts are not atomic either: a record is never shared between threads.
class BufferReader : public PtrInterface<BufferReader> {
public:
    static constexpr int HeaderSize = 75;
    static constexpr u16 FrameType = 0x5000;
    static constexpr u16 MetadataType = 0x5001;
    // The longest payload a record may announce; a longer one makes the stream unusable.
    static constexpr u32 MaxPayload = 0x100000;

    BufferReader() = default;

    // The payload length the complete header announces (0 for types without a payload).
    u32 payloadLength() const;

    // Takes bytes of this record from `data` and returns how many it took (0 for len 0): header
    // bytes first, then payload bytes, never more than the record still lacks. The payload is
    // allocated once, at its announced length, when the header completes. Returns -1 when the
    // header just completed announces more than MaxPayload: nothing is allocated then, and the
    // record never completes.
    int append(const char* data, int len);

    bool headerComplete() const { return filled >= HeaderSize; }
    // Header and the whole announced payload received.
    bool complete() const { return headerComplete() && !refused && u32(filled - HeaderSize) == payloadLength(); }
    // Payload bytes received and not yet sent to the player.
    int unsent() const { return headerComplete() ? filled - HeaderSize - sent : 0; }
    const char* unsentData() const { return payload->data() + sent; }
    void markSent(int n) { sent += n; }
    // Complete, and every payload byte sent (a record without payload once its header is in).
    bool done() const { return complete() && unsent() == 0; }
    // Bytes of this record held in memory for the player: received and not yet sent.
    int held() const { return filled - sent; }

private:
    int filled = 0;            // bytes of the record received so far (header and payload)
    u8 header[HeaderSize] = {};
    Ptr<Buffer> payload;       // allocated when the header completes and announces a payload
    int sent = 0;              // payload bytes already written to the player
    bool refused = false;      // the header announced more than MaxPayload
};

}  // namespace kestiv
