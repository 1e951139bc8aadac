/*
 * Converts node identities between the struct, the 8-byte big-endian wire form, an IPv4 socket
 * address and display text.
 */
#include "core/NodeId.h"

#include <cstring>

#include "core/Bytes.h"

namespace kestiv {

NodeId NodeId::fromWire(const u8* b) {
    NodeId id;
    id.ip = getBe32(b);
    // The data port sits at bytes 4-5 and the control port at 6-7, and toWire keeps the same
    // order.
    id.dPort = getBe16(b + 4);
    id.cPort = getBe16(b + 6);
    id.valid = 1;
    return id;
}

void NodeId::toWire(u8* b) const {
    putBe32(b, ip);
    putBe16(b + 4, dPort);
    putBe16(b + 6, cPort);
}

sockaddr_in NodeId::toSockAddr() const { return makeSockAddr(ip, cPort); }

std::string NodeId::toString() const {
    return ipToString(ip) + ":" + std::to_string(cPort) + "," + std::to_string(dPort);
}

sockaddr_in makeSockAddr(u32 ip, u16 port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // NodeId holds its fields in host order; they are swapped to network order only here.
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}

u64 ntoh64(const u8* p) { return getBe64(p); }

std::string ipToString(u32 ip) {
    // For example, 0xC0A80001 gives 192.168.0.1.
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

}  // namespace kestiv
