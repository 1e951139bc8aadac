/*
 * Drives the record state machine. feed alternates between gathering a 75-byte header in
 * `pending`, which may span several calls, and copying the announced number of payload bytes
 * straight to the output. takeHeader decodes the type and length and empties the header buffer for
 * the next record. A BadType status is kept, so every later feed returns at once.
 */
#include "relay/RecordParser.h"

#include <algorithm>
#include <cstring>

namespace kestiv::relay {

namespace {

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

RecordParser::Status RecordParser::feed(const uint8_t* data, size_t length, std::string& payload) {
    size_t at = 0;
    while (status == Status::Ok && at < length) {
        if (payloadLeft != 0) {
            size_t n = std::min<size_t>(payloadLeft, length - at);
            payload.append(reinterpret_cast<const char*>(data + at), n);
            // n never exceeds payloadLeft, so the narrowing cast keeps the exact count.
            payloadLeft -= uint32_t(n);
            at += n;
            continue;
        }
        size_t n = std::min(HeaderSize - pendingLength, length - at);
        std::memcpy(pending + pendingLength, data + at, n);
        pendingLength += n;
        at += n;
        // A header with payload length 0 leaves payloadLeft at 0, so the next byte starts a new
        // header.
        if (pendingLength == HeaderSize) status = takeHeader();
    }
    return status;
}

RecordParser::Status RecordParser::takeHeader() {
    const uint16_t type = uint16_t(pending[0] << 8 | pending[1]);
    uint32_t announced;
    if (type == FrameType) {
        announced = bigEndian32(pending + 12);
    } else if (type == MetadataType) {
        announced = bigEndian32(pending + 6);
    } else {
        return Status::BadType;
    }
    // `pending` is emptied only for a known type. After BadType the loop stops anyway.
    pendingLength = 0;
    payloadLeft = announced;
    return Status::Ok;
}

}  // namespace kestiv::relay
