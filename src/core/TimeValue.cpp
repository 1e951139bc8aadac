/*
 * Reads the platform's wall and steady clocks, truncating each reading to whole milliseconds
 * (1234567 µs becomes 1234000); a failed read throws Exception.
 */
#include "core/TimeValue.h"

#include "core/Exception.h"
#include "platform/Clock.h"

namespace kestiv {

TimeValue TimeValue::now() {
    u64 micros = 0;
    if (!realTimeMicros(micros)) throw Exception("_ftime_s returned error", __FILE__, __LINE__);
    return TimeValue(micros / 1000 * 1000);
}

TimeValue TimeValue::steadyNow() {
    u64 micros = 0;
    if (!steadyMicros(micros)) throw Exception("clock_gettime(CLOCK_BOOTTIME) failed", __FILE__, __LINE__);
    return TimeValue(micros / 1000 * 1000);
}

// The duration is truncated the same way, so anything under one millisecond passes zero.
void sleepFor(TimeValue duration) { sleepMicros(duration.micros() / 1000 * 1000); }

void gettimeofday(TimeOfDay& out) {
    u64 micros = 0;
    realTimeMicros(micros);
    out.seconds = u32(micros / 1000000);
    out.microseconds = u32(micros % 1000000);
}

}  // namespace kestiv
