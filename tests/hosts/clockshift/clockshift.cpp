// clockshift: a preload library that moves the clocks a process reads, driven from outside it.
//
//   LD_PRELOAD=libclockshift.so CLOCKSHIFT_STATE=FILE program ...
//
// FILE holds two signed 64-bit nanosecond offsets in the machine's byte order, which the library maps shared
// and reads on every call, so a test changes them by writing the file:
//   bytes 0-7   added to the wall clock: CLOCK_REALTIME, its coarse and alarm forms, CLOCK_TAI,
//               gettimeofday() and time()
//   bytes 8-15  added to the monotonic clocks: CLOCK_MONOTONIC, _RAW and _COARSE
// CLOCK_BOOTTIME is never moved. So a wall step is a change of the first offset; a suspend of S
// seconds is the process stopped (SIGSTOP) for S seconds, during which the wall and boot clocks
// run on by themselves, and the second offset lowered by S before SIGCONT, since the monotonic
// clock does not count a suspend. A writer changes the offsets only while the process is
// stopped, so no thread ever sees half of a change.
//
// Without CLOCKSHIFT_STATE the clocks are left as they are; a state file that cannot be mapped
// ends the process at load with a message, rather than run a test on unmoved clocks.
//
// Every function here is async-signal-safe: the real clocks are read by the system call itself
// (not through the next library, whose resolution is not), and the offsets are plain atomic loads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Offsets {
    std::int64_t wallNanos;
    std::int64_t monotonicNanos;
};

const Offsets unmoved{0, 0};
const Offsets* offsets = &unmoved;

constexpr std::int64_t NanosPerSecond = 1000000000;

void fail(const char* what) {
    const char* text = "clockshift: cannot map CLOCKSHIFT_STATE: ";
    ssize_t ignored = ::write(2, text, std::strlen(text));
    ignored = ::write(2, what, std::strlen(what));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
    std::abort();
}

__attribute__((constructor)) void mapState() {
    const char* path = std::getenv("CLOCKSHIFT_STATE");
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open failed");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(Offsets))) fail("the file is shorter than 16 bytes");
    void* at = ::mmap(nullptr, sizeof(Offsets), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping stays
    if (at == MAP_FAILED) fail("mmap failed");
    offsets = static_cast<const Offsets*>(at);
}

// The offset for `clock`, 0 for the clocks that are never moved.
std::int64_t offsetOf(clockid_t clock) {
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_TAI:
        return __atomic_load_n(&offsets->wallNanos, __ATOMIC_RELAXED);
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
        return __atomic_load_n(&offsets->monotonicNanos, __ATOMIC_RELAXED);
    default:
        return 0;
    }
}

void shift(timespec& ts, std::int64_t nanos) {
    std::int64_t sum = std::int64_t(ts.tv_nsec) + nanos % NanosPerSecond;
    std::int64_t seconds = std::int64_t(ts.tv_sec) + nanos / NanosPerSecond;
    if (sum < 0) {
        sum += NanosPerSecond;
        --seconds;
    } else if (sum >= NanosPerSecond) {
        sum -= NanosPerSecond;
        ++seconds;
    }
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long(sum);
}

// The clock as the process is to see it.
int movedClock(clockid_t clock, timespec* ts) {
    const int result = int(::syscall(SYS_clock_gettime, clock, ts));
    if (result == 0) shift(*ts, offsetOf(clock));
    return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* ts) noexcept {
    return movedClock(clock, ts);
}

// `tv` is declared never null.
__attribute__((visibility("default"))) int gettimeofday(timeval* tv, void* tz) noexcept {
    if (tz != nullptr && ::syscall(SYS_gettimeofday, nullptr, tz) != 0) return -1;
    timespec ts{};
    if (movedClock(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
    return 0;
}

__attribute__((visibility("default"))) time_t time(time_t* out) noexcept {
    timespec ts{};
    if (movedClock(CLOCK_REALTIME, &ts) != 0) return time_t(-1);
    if (out != nullptr) *out = ts.tv_sec;
    return ts.tv_sec;
}

}  // extern "C"
