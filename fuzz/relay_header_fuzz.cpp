// Fuzz target: arbitrary bytes, in arbitrary splits, to the relay helper's bounded header reader
// (request line and reply header), checked against a search of the whole input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/HeaderReader.h"

using kestiv::relay::HeaderReader;

namespace {

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string terminator = data[0] & 1 ? "\r\n\r\n" : "\r\n";
    // data[0] >> 1 runs from 0 to 127. For example, data[0] = 0x05 gives terminator "\r\n\r\n" and
    // limit 1 + 2 * 129 = 259.
    const size_t limit = 1 + (data[0] >> 1) * 129;  // 1 to 16384
    // Seeds a linear congruential sequence from data[1]; it chooses how the input is split.
    uint32_t state = data[1] * 2654435761u + 1;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    HeaderReader reader(terminator, limit);
    size_t taken = 0;
    for (size_t at = 0; at < input.size();) {
        state = state * 1103515245u + 12345u;
        // Each chunk is 1 to 1500 bytes, cut short by what is left of the input.
        const size_t n = std::min<size_t>(input.size() - at, 1 + (state >> 16) % 1500);
        const size_t took = reader.feed(input.data() + at, n);
        CHECK(took <= n);
        // The reader may take less than it is given only once it has stopped being Incomplete.
        CHECK(took == n || reader.state() != HeaderReader::State::Incomplete);
        taken += took;
        at += n;
    }

    // The terminator must lie wholly within the first `limit` bytes. One that ends later counts as
    // TooLong.
    const size_t end = input.substr(0, limit).find(terminator);
    if (end != std::string::npos) {
        CHECK(reader.state() == HeaderReader::State::Complete);
        CHECK(reader.text() == input.substr(0, end + terminator.size()));
    } else if (input.size() >= limit) {
        CHECK(reader.state() == HeaderReader::State::TooLong);
        CHECK(reader.text() == input.substr(0, limit));
    } else {
        CHECK(reader.state() == HeaderReader::State::Incomplete);
        CHECK(reader.text() == input);
    }
    // The reader keeps exactly what it took, so bytes after the header stay unconsumed.
    CHECK(taken == reader.text().size());
    return 0;
}
