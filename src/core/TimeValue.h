// TimeValue: microseconds, as an instant (of the wall clock or of the steady clock) or as a duration.
#pragma once

#include <compare>

#include "core/Types.h"

namespace kestiv {

// An unsigned count of microseconds. Sums saturate to Never (all ones, "no expiry");
// differences clamp at zero.
class TimeValue {
public:
    constexpr TimeValue() = default;
    constexpr TimeValue(u64 micros) : us_(micros) {}

    static const TimeValue Never;

    static constexpr TimeValue fromMilliseconds(u64 ms) { return TimeValue(0).plusMilliseconds(ms); }
    static constexpr TimeValue fromSeconds(u64 s) {
        return s > ~u64(0) / 1000 ? TimeValue(~u64(0)) : fromMilliseconds(s * 1000);
    }

    // The wall clock (since 1970-01-01 UTC) with millisecond resolution: only for a time of day
    // that is sent or recorded, never to measure or wait (anyone may set it, either way).
    static TimeValue now();
    // The steady clock with millisecond resolution (events of one millisecond share a key): it
    // counts a suspend and setting the wall clock does not move it; its start means nothing.
    // Every timer, time-out and elapsed time reads it.
    static TimeValue steadyNow();

    constexpr u64 micros() const { return us_; }
    constexpr u64 milliseconds() const { return us_ / 1000; }
    constexpr bool isNever() const { return us_ == ~u64(0); }

    // Adds ms * 1000; an overflow in the product or in the sum yields Never.
    constexpr TimeValue plusMilliseconds(u64 ms) const {
        if (ms > ~u64(0) / 1000) return TimeValue(~u64(0));
        return *this + TimeValue(ms * 1000);
    }

    friend constexpr TimeValue operator+(TimeValue a, TimeValue b) {
        u64 sum = a.us_ + b.us_;
        return TimeValue(sum < a.us_ ? ~u64(0) : sum);
    }
    friend constexpr TimeValue operator-(TimeValue a, TimeValue b) {
        return TimeValue(b.us_ >= a.us_ ? 0 : a.us_ - b.us_);
    }
    TimeValue& operator+=(TimeValue b) { return *this = *this + b; }

    friend constexpr auto operator<=>(TimeValue, TimeValue) = default;

private:
    u64 us_ = 0;
};

inline constexpr TimeValue TimeValue::Never{~u64(0)};

// Blocks the calling thread for the duration, in whole milliseconds.
void sleepFor(TimeValue duration);

struct TimeOfDay {
    u32 seconds;
    u32 microseconds;
};

// Seconds and microseconds since 1970-01-01 UTC (used to stamp statistics records).
void gettimeofday(TimeOfDay& out);

}  // namespace kestiv
