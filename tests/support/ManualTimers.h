// Test helper: a reactor whose Timer expiries wait on a virtual clock that the test moves.
#pragma once

#include <cstddef>
#include <map>
#include <utility>

#include "core/SelectReactor.h"
#include "core/TimeValue.h"

namespace kestiv::test {

// Sockets, and timers of handlers that are not Timer objects (connect time-outs, redelivery),
// run on the real clock as in SelectReactor. Every Timer expiry is held instead, on a virtual
// clock that starts at 0 and moves only when the test fires an expiry, so periods and retry
// delays are checked exactly and never waited out.
class ManualTimerReactor : public SelectReactor {
public:
    int schedule_timer(Event_Handler* handler, int arg, TimeValue delay) override;
    int cancel_timer(int id, int* argOut = nullptr) override;

    // Virtual time passed so far.
    TimeValue elapsed() const { return elapsed_; }
    // Timer expiries held and not yet fired or cancelled.
    std::size_t heldTimers() const { return held_.size(); }
    // The virtual time at which the earliest held expiry is due; Never when none is held.
    TimeValue nextExpiry() const;
    // Moves the virtual clock to the earliest held expiry and fires it (only that one; a timer
    // armed inside its callback waits). False when none is held.
    bool fireNext();

private:
    struct Held {
        Event_Handler* handler;
        int arg;
    };
    // By expiry, then by scheduling order; ids are negative so they never meet the real ones.
    std::map<std::pair<TimeValue, int>, Held> held_;
    TimeValue elapsed_;
    int lastId_ = 0;
};

}  // namespace kestiv::test
