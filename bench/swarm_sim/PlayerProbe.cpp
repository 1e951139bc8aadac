#include "PlayerProbe.h"

#include <algorithm>

#include "overlay/DonetBuffer.h"

namespace kestiv::swarm {

PlayerProbe::PlayerProbe(const DonetConfig* config, const u64* clock, u64 origin, u32 prebuffer)
    : BufferPool(config),
      clock_(clock),
      origin_(origin),
      prebuffer_(std::clamp<u32>(prebuffer, 1, config->window)),
      window_(config->window),
      joinMs_(*clock) {}

void PlayerProbe::setWindowPosition(u32 windowEnd) {
    if (windowPosition_ == NoId || windowEnd > windowPosition_) windowPosition_ = windowEnd;
    settle();
}

void PlayerProbe::onBufferInserted(const Chunk& chunk) {
    const u32 id = chunk->id();
    if (get(id) != chunk) return;  // not stored: the ring holds this id (or a newer one) already
    Arrival& a = arrivals_[id % arrivals_.size()];
    if (a.id != id) a = {id, *clock_, chunk->hops()};
    if (started()) return;
    if (lowestId_ == NoId || id < lowestId_) lowestId_ = id;
    startId_ = findStart();
    if (!started()) return;
    startMs_ = *clock_;
    nextDue_ = startId_;
}

// The first id of the first run of at least `prebuffer` present ids from the lowest id received
// up to the window's end, once that lowest id lies at or behind the window's tail.
u32 PlayerProbe::findStart() const {
    const u32 p = windowPosition_, l = lowestId_;
    if (p == NoId || l == NoId || p < window_ || l > p - window_ || l >= p) return NoId;
    u32 candidate = l, i = l;
    for (;;) {
        while (get(i) && i < p) ++i;
        const u32 runEnd = i == p && get(p) ? p : i - 1;
        if (runEnd - candidate + 1 >= prebuffer_) return candidate;
        i = runEnd + 1;
        while (i < p && !get(i)) ++i;
        if (get(i)) candidate = i;
        if (i >= p) return NoId;
    }
}

u64 PlayerProbe::dueTime(u32 id) const {
    if (id - startId_ < prebuffer_) return startMs_;
    return startMs_ + u64(id - startId_) * ChunkSpacingMs;
}

void PlayerProbe::settle() {
    if (!started()) return;
    const u64 now = *clock_;
    for (; dueTime(nextDue_) <= now; ++nextDue_) {
        const u64 due = dueTime(nextDue_);
        const size_t minute = due < origin_ ? 0 : size_t((due - origin_) / 60000);
        if (minutes_.size() <= minute) minutes_.resize(minute + 1);
        Tally& t = minutes_[minute];
        t.due += 1;
        const Arrival& a = arrivals_[nextDue_ % arrivals_.size()];
        if (a.id != nextDue_ || a.at > due) continue;
        t.held += 1;
        t.hopSum += a.hops;
        t.hopMax = std::max<u32>(t.hopMax, a.hops);
    }
}

}  // namespace kestiv::swarm
