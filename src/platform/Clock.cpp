#include "platform/Clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace kestiv {

bool realTimeMicros(std::uint64_t& micros) {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    micros = std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
    return true;
}

void sleepMicros(std::uint64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

}  // namespace kestiv
