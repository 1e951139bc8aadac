// TimerQueue: the reactor's timers ordered by expiry, then by scheduling order (internal to core).
#pragma once

#include <cstddef>
#include <list>
#include <map>

#include "core/EventHandler.h"
#include "core/TimeValue.h"

namespace kestiv {

class TimerQueue {
public:
    struct Entry {
        TimeValue expiry;
        Event_Handler* handler;  // may be null
        int arg;
        int id;
    };

    // Adds a timer at `expiry` behind those already there; returns its id (from 1, never reused).
    int schedule(Event_Handler* handler, int arg, TimeValue expiry);
    // Removes timer `id`; returns its arg (also via `argOut`), 0 for an unknown id.
    int cancel(int id, int* argOut);
    // The earliest expiry, Never when empty.
    TimeValue earliest() const;
    // True when the earliest timer's expiry is strictly before `now`.
    bool isDue(TimeValue now) const;
    // Takes the earliest timer out into `out` when it is due; false otherwise.
    bool popDue(TimeValue now, Entry& out);
    bool contains(int id) const { return byId_.count(id) != 0; }
    std::size_t size() const { return byId_.size(); }

private:
    using Bucket = std::list<Entry>;
    struct Where {
        std::map<TimeValue, Bucket>::iterator bucket;
        Bucket::iterator entry;
    };

    int nextId_ = 1;
    std::map<TimeValue, Bucket> byExpiry_;
    std::map<int, Where> byId_;
};

}  // namespace kestiv
