// Test helper: drive a reactor in bounded steps until a condition holds.
#pragma once

#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv::test {

// How long a test waits for something that must happen. It only bounds a failing test: a wait
// ends as soon as its condition holds, so it is generous enough for a machine busy with other work.
inline constexpr u64 WaitLimitSeconds = 30;

// Runs work_pending(20 ms) / perform_work() until done() is true or `limit` has passed.
// Returns done() at the end, so tests can ASSERT_TRUE(runUntil(...)).
template <typename Pred>
bool runUntil(Reactor& reactor, Pred done, TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds)) {
    const TimeValue deadline = TimeValue::steadyNow() + limit;
    while (!done()) {
        if (TimeValue::steadyNow() > deadline) return done();
        if (reactor.work_pending(TimeValue::fromMilliseconds(20))) reactor.perform_work();
    }
    return true;
}

// Runs the reactor for `duration` whatever happens (to show that something does NOT happen).
inline void runFor(Reactor& reactor, TimeValue duration) {
    runUntil(reactor, [] { return false; }, duration);
}

}  // namespace kestiv::test
