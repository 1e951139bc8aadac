// Clock: the wall clock, the steady clock and thread sleeps, the only places that ask the
// system for time.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestiv {

// Microseconds since 1970-01-01 UTC from the real-time clock, at the clock's full precision;
// false when the clock cannot be read (`micros` unchanged). Only for a time of day that is sent
// or recorded: a person or a time service may set it at any moment, in either direction.
bool realTimeMicros(std::uint64_t& micros);

// Microseconds from the steady clock: setting the time of day does not move it, and it counts
// the time the machine was suspended (the boot clock), so a timer that fell due while the machine
// slept is due on resume. Its start means nothing, only differences do. Every elapsed time, time-out
// and timer reads this clock. False when the clock cannot be read (`micros` unchanged).
bool steadyMicros(std::uint64_t& micros);

// Moves what this process reads from the two clocks above by the given amounts, on top of any
// earlier move: tests set the wall clock back or forth with it, or stand in for a suspend (both
// clocks jump ahead together). Safe to call from any thread.
void offsetClocks(std::int64_t wallMicros, std::int64_t steadyMicros);
// Undoes every offsetClocks().
void resetClockOffsets();

// Blocks the calling thread for at least `micros` microseconds.
void sleepMicros(std::uint64_t micros);

// steadyMicros() as a std::chrono clock, for code that measures waits with <chrono>.
struct SteadyClock {
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SteadyClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

}  // namespace kestiv
