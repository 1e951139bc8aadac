#include "core/TimeValue.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "core/Exception.h"

namespace kestiv {

TimeValue TimeValue::now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        throw Exception("_ftime_s returned error", __FILE__, __LINE__);
    u64 ms = u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
    return TimeValue(ms * 1000);
}

void sleepFor(TimeValue duration) {
    std::this_thread::sleep_for(std::chrono::milliseconds(duration.micros() / 1000));
}

void gettimeofday(TimeOfDay& out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    out.seconds = u32(ts.tv_sec);
    out.microseconds = u32(ts.tv_nsec / 1000);
}

}  // namespace kestiv
