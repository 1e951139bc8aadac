/*
 * Parses the program's command line and the arguments of the controller's requests into typed
 * values. Each local parser writes its output only after the whole text has been accepted. Numbers
 * go through parseDecimal with an upper bound. A session spec is split at colons, and its middle
 * pieces are rejoined for the host-and-port parser.
 */
#include "broadcast/CommandArguments.h"

#include <limits>
#include <vector>

#include "core/Ipv4HostPort.h"
#include "core/Strings.h"

namespace kestiv {

namespace {

// Upper bound for timeout seconds: any value that fits 32 bits is accepted before the modulo is
// applied.
constexpr u64 MaxU32 = std::numeric_limits<u32>::max();

}  // namespace

bool parseControlPort(const std::string& commandLine, u16& port) {
    const std::vector<std::string> pieces = split(commandLine, " ");
    u64 value = 0;
    // Port 0 passes the 65535 bound but is refused here.
    if (pieces.size() != 1 || !parseDecimal(pieces[0], 65535, value) || value == 0) return false;
    port = u16(value);
    return true;
}

bool parseHostPort(const std::string& text, sockaddr_in& out) { return parseIpv4HostPort(text, "", out); }

bool parseSessionSpec(const std::string& text, SessionSpec& out) {
    const std::vector<std::string> pieces = split(text, ":");
    sockaddr_in server{};
    // Exactly four colon-separated pieces are required, so a token that itself contains a colon
    // fails.
    if (pieces.size() != 4 || !parseHostPort(pieces[1] + ":" + pieces[2], server)) return false;
    out.channelId = pieces[0];
    out.server = server;
    out.token = pieces[3];
    return true;
}

bool parseBitrate(const std::string& text, int& bitrate) {
    u64 value = 0;
    if (!parseDecimal(text, u64(std::numeric_limits<int>::max()), value)) return false;
    bitrate = int(value);
    return true;
}

bool parseTimeoutSeconds(const std::string& text, TimeValue& timeout) {
    u64 value = 0;
    if (!parseDecimal(text, MaxU32, value)) return false;
    // Only the seconds modulo 65536 count. For example, 65537 gives 1 s, which is 1000000
    // microseconds.
    timeout = TimeValue((value % 65536) * 1000000);
    return true;
}

}  // namespace kestiv
