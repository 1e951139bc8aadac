// FallbackDrain: sends the payload a relay still holds when the browser's fetch has ended to its
// player, on a thread of its own, so that the browser thread never waits for a player.
#pragma once

#include <atomic>
#include <thread>

#include "core/Ptr.h"
#include "plugin/HttpFallbackReader.h"

// Owned by a plug-in core; its methods run on the browser thread. The relay it drains belongs to
// the drain's thread alone, which releases it (closing the player connection) when done.
class FallbackDrain {
public:
    FallbackDrain() = default;
    // Ends a running drain (stop).
    ~FallbackDrain();
    FallbackDrain(const FallbackDrain&) = delete;
    FallbackDrain& operator=(const FallbackDrain&) = delete;

    // Ends the previous drain, then sends what `relay` holds to its player, giving up once the
    // player has taken nothing for `stallSeconds`. `relay` must be the only reference to it: the
    // caller keeps none. When no thread can be started, the relay is released at once.
    void start(kestiv::Ptr<kestiv::HttpFallbackReader> relay, int stallSeconds);

    // Ends a running drain (what the player has not taken is dropped and its connection closed)
    // and waits for its thread, which notices within one wait step.
    void stop();

private:
    std::thread thread;
    std::atomic<bool> stopping{false};
};
