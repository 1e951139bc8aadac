// NodeId: a node's identity {IPv4, control port, data port, valid} and its binary forms.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/Types.h"

namespace kestiv {

struct NodeId {
    u32 ip = 0;      // host byte order
    u16 cPort = 0;   // control link port
    u16 dPort = 0;   // data link port
    u8 valid = 0;    // 0: names no node; the other fields are then meaningless

    NodeId() = default;
    NodeId(u32 ip_, u16 cPort_, u16 dPort_) : ip(ip_), cPort(cPort_), dPort(dPort_), valid(1) {}

    static constexpr int WireSize = 8;
    // Reads the 8-byte wire form: ip, data port, control port, all big-endian. Sets valid.
    static NodeId fromWire(const u8* eightBytes);
    // Writes the 8-byte wire form (whatever valid says).
    void toWire(u8* eightBytes) const;
    // AF_INET address of the control port.
    sockaddr_in toSockAddr() const;
    // "a.b.c.d:cPort,dPort".
    std::string toString() const;

    // Inline: every table of peers compares ids on each lookup.
    friend bool operator==(const NodeId& a, const NodeId& b) {
        if (!a.valid || !b.valid) return !a.valid && !b.valid;
        return a.ip == b.ip && a.cPort == b.cPort && a.dPort == b.dPort;
    }
    friend bool operator!=(const NodeId& a, const NodeId& b) { return !(a == b); }
    // Invalid ids sort first and are all equivalent; valid ids by ip, cPort, dPort.
    friend bool operator<(const NodeId& a, const NodeId& b) {
        if (!a.valid || !b.valid) return !a.valid && b.valid;
        if (a.ip != b.ip) return a.ip < b.ip;
        if (a.cPort != b.cPort) return a.cPort < b.cPort;
        return a.dPort < b.dPort;
    }
};

// AF_INET socket address for a host-order address and port; the rest zero.
sockaddr_in makeSockAddr(u32 ip, u16 port);

// A 64-bit big-endian field as two big-endian halves, high half first.
u64 ntoh64(const u8* p);

// Dotted text of a host-order IPv4 address.
std::string ipToString(u32 ip);

}  // namespace kestiv
