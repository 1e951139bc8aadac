// CommandArguments: parsers for quorvant's command line and the arguments of its controller's requests.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv {

// A broadcast's target: "channelId:address:port:token".
struct SessionSpec {
    std::string channelId;
    sockaddr_in server{};
    std::string token;
};

// The program's command line: exactly one blank-separated piece, a port 1..65535.
bool parseControlPort(const std::string& commandLine, u16& port);

// "a.b.c.d:port": a dotted IPv4 address (not 255.255.255.255) and a decimal port, taken modulo
// 65536 however many digits it has (parseIpv4HostPort with a required port). `out` is an AF_INET
// address in network order; unchanged on failure.
bool parseHostPort(const std::string& text, sockaddr_in& out);

// "channelId:address:port:token": four pieces, the middle two a host and port as above. The
// lengths of the channel id and token are not checked here.
bool parseSessionSpec(const std::string& text, SessionSpec& out);

// Bits per second: decimal digits, at most 2^31-1.
bool parseBitrate(const std::string& text, int& bitrate);

// Decimal seconds, taken modulo 65536, as a duration.
bool parseTimeoutSeconds(const std::string& text, TimeValue& timeout);

}  // namespace kestiv
