/*
 * Parses the text form of a node id. The address half goes through parseIpv4Address and the port
 * half through parsePortPair. parseNodeId starts from the id's current halves, so a text may
 * replace just one of them.
 */
#include "net/NodeIdText.h"

#include "platform/Ipv4Address.h"

namespace kestiv {

namespace {

bool parsePort(const std::string& text, u16& out) {
    if (text.empty()) return false;
    u32 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Masking at each step keeps the value modulo 65536 without overflow: "65537" gives 1.
        value = (value * 10 + u32(c - '0')) & 0xFFFF;
    }
    out = u16(value);
    return true;
}

// What the dotted-quad conversion gives: the address, or 255.255.255.255 for a text it refuses.
u32 parseAddress(const std::string& text) {
    u32 ip = 0xFFFFFFFF;
    return parseIpv4Address(text, ip) ? ip : 0xFFFFFFFF;
}

}  // namespace

bool parsePortPair(const std::string& text, u16& first, u16& second) {
    const size_t comma = text.find(',');
    // Exactly one comma is allowed: "1,2,3" and "12" both fail.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
    u16 a = 0, b = 0;
    if (!parsePort(text.substr(0, comma), a) || !parsePort(text.substr(comma + 1), b)) return false;
    first = a;
    second = b;
    return true;
}

bool parseNodeId(NodeId& id, const std::string& text) {
    u32 ip = id.valid ? id.ip : 0;
    u16 cPort = id.valid ? id.cPort : 0, dPort = id.valid ? id.dPort : 0;
    const size_t colon = text.find(':');
    // Without a colon the text is tried as a port pair first, so "80,81" sets the ports and keeps
    // the address; any other text is taken as an address.
    if (colon == std::string::npos) {
        if (text.empty()) {
            if (!id.valid) return false;
        } else if (!parsePortPair(text, cPort, dPort)) {
            ip = parseAddress(text);
        }
    } else {
        if (text.find(':', colon + 1) != std::string::npos) return false;
        const std::string address = text.substr(0, colon), ports = text.substr(colon + 1);
        // A missing half can only be kept when the id already has one: with an invalid id, "addr:"
        // and ":c,d" fail.
        if ((address.empty() || ports.empty()) && !id.valid) return false;
        if (!ports.empty() && !parsePortPair(ports, cPort, dPort)) return false;
        if (!address.empty()) ip = parseAddress(address);
    }
    id = NodeId(ip, cPort, dPort);
    return true;
}

}  // namespace kestiv
