// Ipv4HostPort: reads "address[:port]" texts into socket addresses, for every caller alike.
#pragma once

#include <netinet/in.h>

#include <string>

namespace kestiv {

// Reads "address:port" or "address": the pieces as splitHostPort separates them, the address as
// parseIpv4Address reads it (no name, not 255.255.255.255), the port as decimal digits taken
// modulo 65536, digit by digit, however many there are. `defaultPort` is the port text used when
// the text gives none ("" requires one). On success `out` is an AF_INET address in network
// order and `host` (when not null) the address text as written; on failure both are unchanged.
bool parseIpv4HostPort(const std::string& text, const std::string& defaultPort, sockaddr_in& out,
                       std::string* host = nullptr);

}  // namespace kestiv
