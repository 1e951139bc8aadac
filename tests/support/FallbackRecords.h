// Test builders for the HTTP fallback stream: framed records and payloads with a known pattern.
#pragma once

#include <cstddef>
#include <string>

#include "core/Bytes.h"
#include "core/Types.h"

namespace kestiv::test {

// A record: the 75-byte header of `type` with `at6` and `at12` where the two payload types keep
// their lengths (every other header byte is filler no player may see), then `payload`.
inline std::string fallbackRecord(u16 type, const std::string& payload, u32 at6, u32 at12) {
    std::string header(75, '\xEE');
    putBe16(reinterpret_cast<u8*>(header.data()), type);
    putBe32(reinterpret_cast<u8*>(header.data()) + 6, at6);
    putBe32(reinterpret_cast<u8*>(header.data()) + 12, at12);
    return header + payload;
}

// A media frame (0x5000) and a metadata item (0x5001) carrying `payload`.
inline std::string fallbackFrame(const std::string& payload) {
    return fallbackRecord(0x5000, payload, 0xFFFFFFF0, u32(payload.size()));
}
inline std::string fallbackMetadata(const std::string& payload) {
    return fallbackRecord(0x5001, payload, u32(payload.size()), 0xFFFFFFF0);
}

// `n` bytes of a pattern that differs with `seed`, so that a byte out of place shows.
inline std::string patternBytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed)) % 251);
    return s;
}

}  // namespace kestiv::test
