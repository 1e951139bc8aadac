// Clock: the wall clock, the monotonic clock and thread sleeps, the only places that ask the
// system for time.
#pragma once

#include <cstdint>

namespace kestiv {

// Microseconds since 1970-01-01 UTC from the real-time clock, at the clock's full precision;
// false when the clock cannot be read (`micros` unchanged).
bool realTimeMicros(std::uint64_t& micros);

// Microseconds from the monotonic clock, which setting the time of day does not move; its start
// means nothing, only differences do. False when the clock cannot be read (`micros` unchanged).
bool monotonicMicros(std::uint64_t& micros);

// Blocks the calling thread for at least `micros` microseconds.
void sleepMicros(std::uint64_t micros);

}  // namespace kestiv
