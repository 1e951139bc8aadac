/*
 * Fills one record in two phases. First up to HeaderSize bytes go into the fixed header. Once the
 * header gives the announced length, payload bytes go into a buffer of exactly that size. filled
 * counts both, so the payload offset is filled - HeaderSize.
 */
#include "plugin/BufferReader.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"

namespace kestiv {

u32 BufferReader::payloadLength() const {
    switch (getBe16(header)) {
        case FrameType:
            return getBe32(header + 12);
        case MetadataType:
            return getBe32(header + 6);
        default:
            return 0;
    }
}

int BufferReader::append(const char* data, int len) {
    if (len <= 0 || refused) return 0;
    int taken = 0;
    if (filled < HeaderSize) {
        taken = std::min(HeaderSize - filled, len);
        std::memcpy(header + filled, data, size_t(taken));
        filled += taken;
        if (filled < HeaderSize) return taken;
        // Checked once, when the header completes, before any payload buffer is allocated.
        if (payloadLength() > MaxPayload) {
            refused = true;
            return -1;
        }
    }
    const u32 length = payloadLength();
    if (length == 0) return taken;
    if (!payload) payload = new Buffer(length);
    // A 100-byte payload with 40 bytes in (filled 115) lacks 60; from a later piece of 80, only 60
    // are taken and the rest is left for the next record.
    const int missing = int(length) - (filled - HeaderSize);
    const int n = std::min(missing, len - taken);
    std::memcpy(payload->data() + (filled - HeaderSize), data + taken, size_t(n));
    filled += n;
    return taken + n;
}

}  // namespace kestiv
