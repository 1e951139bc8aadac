// Reader of the HTTP fallback stream: splits it into framed records and passes on only their
// payload bytes, in record order. Keeps at most one record header, never a payload, so a record
// of any length costs it the same few bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestiv::relay {

// A record is a 75-byte header and its payload. The header's first two bytes (big-endian) give
// the type: 0x5000, a media frame, states its payload length at offset 12; 0x5001, a metadata
// item, at offset 6 (both big-endian u32, any value). Any other type makes the stream unusable.
class RecordParser {
public:
    static constexpr size_t HeaderSize = 75;
    static constexpr uint16_t FrameType = 0x5000;
    static constexpr uint16_t MetadataType = 0x5001;

    enum class Status { Ok, BadType };

    // Parses `length` bytes that follow those of the previous calls and appends every payload byte
    // among them to `payload` (header bytes are never appended). Payload bytes are passed on as they
    // arrive, also those of a record that is not complete yet. Stops at a header of another type:
    // the payload of every record before it has been appended, and this call and every later one
    // return BadType.
    Status feed(const uint8_t* data, size_t length, std::string& payload);

    // True while a record has begun but not ended: some header bytes, or payload bytes still due.
    bool inRecord() const { return pendingLength != 0 || payloadLeft != 0; }

private:
    Status takeHeader();

    uint8_t pending[HeaderSize] = {};  // header bytes of the current record received so far
    size_t pendingLength = 0;
    uint32_t payloadLeft = 0;  // payload bytes of the current record still to pass on
    Status status = Status::Ok;
};

}  // namespace kestiv::relay
