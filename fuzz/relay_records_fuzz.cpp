// Fuzz target: arbitrary fallback stream bytes, in arbitrary splits, to the relay helper's record
// parser, checked against a plain one-pass reading of the whole stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/RecordParser.h"

using kestiv::relay::RecordParser;

namespace {

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

// What a reading ends with: the last status, the payloads of all records joined together, and
// whether the stream stopped inside a record.
struct Outcome {
    RecordParser::Status status = RecordParser::Status::Ok;
    std::string payload;
    bool inRecord = false;
};

// Reads four bytes as a big-endian 32-bit number.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The records of the whole stream, read front to back.
Outcome reference(const uint8_t* data, size_t size) {
    Outcome o;
    size_t at = 0;
    while (at < size) {
        // A header that is cut short also counts as being inside a record.
        if (size - at < RecordParser::HeaderSize) {
            o.inRecord = true;
            break;
        }
        const uint16_t type = uint16_t(data[at] << 8 | data[at + 1]);
        // Any type other than these two stops the reading with BadType; the payload read so far is
        // kept.
        if (type != 0x5000 && type != 0x5001) {
            o.status = RecordParser::Status::BadType;
            break;
        }
        // The length field sits 12 bytes into a 0x5000 header and 6 bytes into a 0x5001 header.
        const uint32_t length = be32(data + at + (type == 0x5000 ? 12 : 6));
        at += RecordParser::HeaderSize;
        // A record is cut short at the end of the stream, and inRecord is set when fewer than
        // `length` bytes remain.
        const size_t n = std::min<size_t>(length, size - at);
        o.payload.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        o.inRecord = n < length;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte only seeds the split and is not part of the stream.
    const uint8_t seed = data[0];
    ++data;
    --size;
    const Outcome expected = reference(data, size);

    RecordParser parser;
    Outcome got;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < size;) {
        state = state * 1103515245u + 12345u;
        // About one chunk in eight, when (state >> 16) % 8 is 0, is 1500 bytes; the others are 1
        // to 97 bytes.
        const size_t n = std::min<size_t>(size - at, (state >> 16) % 8 == 0 ? 1500 : 1 + (state >> 16) % 97);
        const size_t before = got.payload.size();
        got.status = parser.feed(data + at, n, got.payload);
        // A feed never yields more payload than the bytes it was given.
        CHECK(got.payload.size() - before <= n);
        at += n;
    }
    got.inRecord = parser.inRecord();
    CHECK(got.status == expected.status);
    CHECK(got.payload == expected.payload);
    // After BadType, the reference leaves inRecord false, so inRecord is compared only when the
    // status is Ok.
    if (got.status == RecordParser::Status::Ok) CHECK(got.inRecord == expected.inRecord);
    return 0;
}
