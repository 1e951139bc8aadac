/*
 * Keeps timers in a map from expiry to a list bucket, so timers with equal expiries keep their
 * scheduling order, plus an id index holding iterators into both. schedule, cancel and popDue
 * update the two maps together, so every id in byId_ points at a live entry in a live bucket.
 */
#include "core/TimerQueue.h"

namespace kestiv {

int TimerQueue::schedule(Event_Handler* handler, int arg, TimeValue expiry) {
    int id = nextId_++;
    // try_emplace makes an empty bucket only for a new expiry; an existing bucket is reused and
    // the entry goes to its end.
    auto bucket = byExpiry_.try_emplace(expiry).first;
    auto entry = bucket->second.insert(bucket->second.end(), Entry{expiry, handler, arg, id});
    byId_.emplace(id, Where{bucket, entry});
    return id;
}

int TimerQueue::cancel(int id, int* argOut) {
    auto found = byId_.find(id);
    if (found == byId_.end()) return 0;
    Where where = found->second;
    int arg = where.entry->arg;
    where.bucket->second.erase(where.entry);
    // An emptied bucket is erased so that byExpiry_.begin() is always a non-empty bucket, which
    // earliest, isDue and popDue rely on.
    if (where.bucket->second.empty()) byExpiry_.erase(where.bucket);
    byId_.erase(found);
    if (argOut) *argOut = arg;
    return arg;
}

TimeValue TimerQueue::earliest() const {
    return byExpiry_.empty() ? TimeValue::Never : byExpiry_.begin()->first;
}

bool TimerQueue::isDue(TimeValue now) const {
    // Strictly greater: a timer expiring exactly at `now` is not yet due.
    return !byExpiry_.empty() && now > byExpiry_.begin()->first;
}

bool TimerQueue::popDue(TimeValue now, Entry& out) {
    if (!isDue(now)) return false;
    auto bucket = byExpiry_.begin();
    // The front of the earliest bucket is the oldest-scheduled timer at that expiry.
    out = bucket->second.front();
    bucket->second.pop_front();
    if (bucket->second.empty()) byExpiry_.erase(bucket);
    byId_.erase(out.id);
    return true;
}

}  // namespace kestiv
