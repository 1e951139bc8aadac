#include "plugin/FallbackDrain.h"

#include <system_error>
#include <utility>

FallbackDrain::~FallbackDrain() { stop(); }

void FallbackDrain::start(kestiv::Ptr<kestiv::HttpFallbackReader> relay, int stallSeconds) {
    stop();
    stopping = false;
    try {
        // The relay's counts are not atomic: from here on only the new thread touches it.
        thread = std::thread([this, relay = std::move(relay), stallSeconds]() mutable {
            relay->finish(stallSeconds, &stopping);
            relay.reset();
        });
    } catch (const std::system_error&) {
        // No thread: the relay went with the callable, and its player sees the end now.
    }
}

void FallbackDrain::stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
}
