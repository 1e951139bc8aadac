// kst_hfax: relays one HTTP fallback stream to one local media player.
//   kst_hfax CONTROL_PORT SOURCE_URL
// The helper listens on 127.0.0.1, sends its URL ("http://127.0.0.1:PORT/") to the starter on
// 127.0.0.1:CONTROL_PORT, waits for the player, fetches SOURCE_URL ("http://ADDRESS:PORT/video/...")
// and passes the reply header and the payloads of the stream's records to the player.
// Exit code 0 (also for a bad command line, which is ignored), or 255 when the listener cannot be
// set up. Tests may shorten the waits with KST_HFAX_TEST_TIMEOUTS (see RelayArguments.h).
#include <signal.h>

#include <optional>

#include "relay/Relay.h"
#include "relay/RelayArguments.h"

int main(int argc, char** argv) {
    using namespace kestiv::relay;
    // Sockets send with MSG_NOSIGNAL; this covers a standard error whose reader has gone.
    ::signal(SIGPIPE, SIG_IGN);
    const std::optional<RelayArguments> arguments = RelayArguments::parse(argc, argv);
    if (!arguments) return 0;
    Relay relay(*arguments, TimeLimits::fromEnvironment());
    return relay.run();
}
