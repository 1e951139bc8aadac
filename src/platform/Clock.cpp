#include "platform/Clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace kestiv {

namespace {

bool clockMicros(clockid_t clock, std::uint64_t& micros) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return false;
    micros = std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
    return true;
}

}  // namespace

bool realTimeMicros(std::uint64_t& micros) { return clockMicros(CLOCK_REALTIME, micros); }

bool monotonicMicros(std::uint64_t& micros) { return clockMicros(CLOCK_MONOTONIC, micros); }

void sleepMicros(std::uint64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

}  // namespace kestiv
