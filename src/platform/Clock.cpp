/*
 * Reads the real-time and boot clocks with clock_gettime, turns each reading into microseconds and
 * adds a per-clock offset that tests can move. SteadyClock::now wraps the boot reading as a chrono
 * time point. The offsets are relaxed atomics, so any thread may shift them while others read.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <thread>

namespace kestiv {

namespace {

std::atomic<std::int64_t> wallOffset{0};
std::atomic<std::int64_t> steadyOffset{0};

bool clockMicros(clockid_t clock, const std::atomic<std::int64_t>& offset, std::uint64_t& micros) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return false;
    // The nanoseconds are truncated, not rounded: 5 s and 999999 ns reads as 5000999 µs.
    const std::uint64_t read = std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
    micros = read + std::uint64_t(offset.load(std::memory_order_relaxed));  // wraps like the signed sum
    return true;
}

}  // namespace

bool realTimeMicros(std::uint64_t& micros) { return clockMicros(CLOCK_REALTIME, wallOffset, micros); }

bool steadyMicros(std::uint64_t& micros) { return clockMicros(CLOCK_BOOTTIME, steadyOffset, micros); }

void offsetClocks(std::int64_t wallMicros, std::int64_t steadyMicros) {
    wallOffset.fetch_add(wallMicros, std::memory_order_relaxed);
    steadyOffset.fetch_add(steadyMicros, std::memory_order_relaxed);
}

void resetClockOffsets() {
    wallOffset.store(0, std::memory_order_relaxed);
    steadyOffset.store(0, std::memory_order_relaxed);
}

void sleepMicros(std::uint64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

SteadyClock::time_point SteadyClock::now() {
    std::uint64_t micros = 0;
    // A failed read leaves micros at 0, so now() then returns the clock's zero point.
    steadyMicros(micros);
    return time_point(duration(rep(micros)));
}

}  // namespace kestiv
