// EndPoint: a peer address as the NAT code carries it, 6 raw bytes (u16 port, u32 IPv4, big-endian).
#pragma once

#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstring>

#include "core/Bytes.h"
#include "core/Types.h"

namespace kestiv {

// Stored exactly as on the wire; two EndPoints are equal when all six bytes are equal,
// and they order bytewise (port first). All zero means "none".
struct EndPoint {
    static constexpr int WireSize = 6;

    std::array<u8, WireSize> bytes{};

    // The endpoint of a host-order address and port.
    static EndPoint make(u32 ip, u16 port) {
        EndPoint e;
        putBe16(e.bytes.data(), port);
        putBe32(e.bytes.data() + 2, ip);
        return e;
    }
    // Reads 6 wire bytes (port, then address).
    static EndPoint fromWire(const u8* sixBytes) {
        EndPoint e;
        std::memcpy(e.bytes.data(), sixBytes, WireSize);
        return e;
    }
    // The port and address of an AF_INET socket address (both already in network order there).
    static EndPoint fromSockAddr(const sockaddr_in& a) {
        EndPoint e;
        std::memcpy(e.bytes.data(), &a.sin_port, 2);
        std::memcpy(e.bytes.data() + 2, &a.sin_addr.s_addr, 4);
        return e;
    }

    void toWire(u8* sixBytes) const { std::memcpy(sixBytes, bytes.data(), WireSize); }
    sockaddr_in toSockAddr() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_port, bytes.data(), 2);
        std::memcpy(&a.sin_addr.s_addr, bytes.data() + 2, 4);
        return a;
    }

    u16 port() const { return getBe16(bytes.data()); }  // host order
    u32 ip() const { return getBe32(bytes.data() + 2); }  // host order
    bool isZero() const { return bytes == std::array<u8, WireSize>{}; }

    friend bool operator==(const EndPoint&, const EndPoint&) = default;
    friend std::strong_ordering operator<=>(const EndPoint&, const EndPoint&) = default;
};

}  // namespace kestiv
