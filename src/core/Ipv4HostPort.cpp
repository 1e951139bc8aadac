/*
 * Turns "address[:port]" text into an AF_INET socket address, writing out and host only after
 * every part has parsed.
 */
#include "core/Ipv4HostPort.h"

#include "core/Strings.h"
#include "core/Types.h"
#include "platform/Ipv4Address.h"

namespace kestiv {

bool parseIpv4HostPort(const std::string& text, const std::string& defaultPort, sockaddr_in& out,
                       std::string* host) {
    std::string address;
    std::string portText = defaultPort;
    u32 ip = 0;
    if (splitHostPort(address, portText, text) != 0 || !isAllDigits(portText) ||
        !parseIpv4Address(address, ip))
        return false;
    u32 port = 0;
    // The remainder is taken at every digit, so any length stays in range: "65617" gives 81.
    for (char c : portText) port = (port * 10 + u32(c - '0')) % 65536;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(ip);
    out.sin_port = htons(u16(port));
    if (host) *host = address;
    return true;
}

}  // namespace kestiv
