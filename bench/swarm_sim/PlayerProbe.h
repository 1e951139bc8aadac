// PlayerProbe: a simulated node's chunk ring, watched the way its player would read it.
#pragma once

#include <array>
#include <vector>

#include "core/Types.h"
#include "overlay/BufferPool.h"
#include "overlay/DonetConfig.h"

namespace kestiv::swarm {

// What the player of one node met in one minute of the run (by due time).
struct Tally {
    u64 due = 0;     // chunks that fell due
    u64 held = 0;    // of those, chunks present when due
    u64 hopSum = 0;  // hop counts of the chunks held
    u32 hopMax = 0;
};

// Plays the player's part without a socket: it buffers from construction (the node has just
// joined), looks for the first run of `prebuffer` present chunks at or behind the window's tail
// after every insert, exactly as the player's start search does, and from the start on dates
// every chunk: the first `prebuffer` are due at the start, chunk startId + k at k x 500 ms after
// it. A chunk counts as held when it reached the ring no later than its due time (the player
// writes a present chunk at once, waits for a missing one until it is due, then skips it).
class PlayerProbe : public BufferPool {
public:
    static constexpr u64 ChunkSpacingMs = 500;

    // `clock` is the node's network clock; `origin` is time 0 of the run, for the minute tallies.
    PlayerProbe(const DonetConfig* config, const u64* clock, u64 origin, u32 prebuffer);

    void setWindowPosition(u32 windowEnd) override;
    void onBufferInserted(const Chunk& chunk) override;
    // Dates every chunk due up to the clock's time; the node leaves or the run ends after it.
    void settle();

    bool started() const { return startId_ != NoId; }
    u64 joinMs() const { return joinMs_; }
    u64 startMs() const { return startMs_; }
    const std::vector<Tally>& minutes() const { return minutes_; }

private:
    struct Arrival {
        u32 id = NoId;
        u64 at = 0;
        u16 hops = 0;
    };

    u32 findStart() const;
    u64 dueTime(u32 id) const;

    const u64* clock_;
    u64 origin_;
    u32 prebuffer_;
    u32 window_;
    u64 joinMs_;
    u32 windowPosition_ = NoId;
    u32 lowestId_ = NoId;
    u32 startId_ = NoId;
    u64 startMs_ = 0;
    u32 nextDue_ = NoId;
    std::array<Arrival, 256> arrivals_{};
    std::vector<Tally> minutes_;
};

}  // namespace kestiv::swarm
