// Fuzz target: arbitrary fallback stream bytes, in arbitrary pieces, through the plug-in's relay to
// a loopback player, checked against a plain one-pass reading of the whole stream.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/Ptr.h"
#include "platform/Socket.h"
#include "plugin/HttpFallbackReader.h"

using kestiv::BufferReader;
using kestiv::HttpFallbackReader;

namespace {

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The payload bytes a player must get, and whether the stream holds a refused record.
std::string reference(const uint8_t* data, size_t size, bool& refused) {
    std::string out;
    refused = false;
    for (size_t at = 0; size - at >= size_t(BufferReader::HeaderSize);) {
        const uint16_t type = uint16_t(data[at] << 8 | data[at + 1]);
        const uint32_t length = type == BufferReader::FrameType      ? be32(data + at + 12)
                                : type == BufferReader::MetadataType ? be32(data + at + 6)
                                                                     : 0;
        if (length > BufferReader::MaxPayload) {
            refused = true;
            break;
        }
        at += BufferReader::HeaderSize;
        const size_t n = std::min<size_t>(length, size - at);
        out.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return out;
}

void readInto(int fd, std::string& out) {
    char buffer[65536];
    long n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, size_t(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t seed = data[0];
    ++data;
    --size;
    bool refused = false;
    const std::string expected = HttpFallbackReader::ReplyHeader + reference(data, size, refused);

    kestiv::Ptr<HttpFallbackReader> reader = new HttpFallbackReader;
    const std::string url = reader->listen();
    CHECK(!url.empty());
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(uint16_t(std::stoi(url.substr(url.rfind(':') + 1))));
    const int player = kestiv::createTcpSocket();
    CHECK(kestiv::connectSocket(player, target) == 0);
    CHECK(reader->waitForPlayer(3));

    std::string received;
    bool failed = false;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < size && !failed;) {
        state = state * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size - at, (state >> 16) % 8 == 0 ? 1500 : 1 + (state >> 16) % 97);
        const int took = reader->write(reinterpret_cast<const char*>(data + at), int(n));
        CHECK(took == int(n) || took == 0);
        failed = took == 0;
        at += n;
        readInto(player, received);
    }
    CHECK(failed == refused);
    CHECK(reader->finish(3));
    readInto(player, received);
    CHECK(received == expected);
    // The player resets the connection before the relay closes its end: no run leaves a socket in
    // TIME_WAIT, so a long run cannot use up the loopback ports.
    const linger reset{1, 0};
    ::setsockopt(player, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    kestiv::closeSocket(player);
    reader.reset();
    return 0;
}
