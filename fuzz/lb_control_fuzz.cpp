// Fuzzes quorvant's request handling: every line of the input goes through LbControl::execute and
// the argument parsers. Broadcasts are started only towards loopback addresses.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broadcast/CommandArguments.h"
#include "broadcast/LbControl.h"
#include "broadcast/Quorvant.h"
#include "core/SelectReactor.h"
#include "core/Strings.h"

using namespace kestiv;

namespace {

bool onLoopback(const sockaddr_in& address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

// A start request is executed only when both of its addresses lie on loopback.
bool safeToExecute(const std::string& line) {
    const std::vector<std::string> tokens = split(line, " ");
    if (tokens.empty() || tokens[0] != "startBroadcastSession") return true;
    sockaddr_in media{};
    SessionSpec spec;
    if (tokens.size() != 5 || !parseHostPort(tokens[1], media) || !parseSessionSpec(tokens[2], spec)) return true;
    return onLoopback(media) && onLoopback(spec.server);
}

void checkReply(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') __builtin_trap();
    if (reply.rfind("ok", 0) != 0 && reply.rfind("error|", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    SelectReactor reactor;
    Ptr<Quorvant> supervisor = new Quorvant(&reactor);
    Ptr<LbControl> control = new LbControl(&reactor, sockaddr_in{}, supervisor.get());
    u16 port = 0;
    if (parseControlPort(input, port) && port == 0) __builtin_trap();
    for (const std::string& line : split(input, "\n")) {
        if (line.size() > LbControl::MaxLineLength || !safeToExecute(line)) continue;
        checkReply(control->execute(line));
        int bitrate = 0;
        TimeValue timeout;
        if (parseBitrate(line, bitrate) && bitrate < 0) __builtin_trap();
        parseTimeoutSeconds(line, timeout);
    }
    control.reset();
    supervisor.reset();
    return 0;
}
