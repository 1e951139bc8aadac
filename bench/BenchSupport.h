// Helpers shared by the benchmarks: loopback socket pairs, timing, and min/median/max figures.
// The baselines in the benchmarks call the operating system directly on purpose: they are the
// plain loops the code under test is measured against.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

inline void setNonBlocking(int fd) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
}

// A connected loopback TCP pair, both ends non-blocking and close-on-exec.
inline void tcpPair(int& a, int& b) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        die("listen");
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    b = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (b < 0) die("accept");
    ::close(l);
    setNonBlocking(a);
}

// Small writes leave at once instead of waiting for the previous one's acknowledgement.
inline void noDelay(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) die("TCP_NODELAY");
}

// epoll_ctl() on `ep` for `fd` with `events`, the fd as the event's data.
inline void epollControl(int ep, int op, int fd, unsigned events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (::epoll_ctl(ep, op, fd, &e) != 0) die("epoll_ctl");
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds this process has used, in user and kernel mode.
inline double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall-clock and processor seconds of one timed stretch. On a busy machine the wall clock also
// counts the time the process waited for a processor; the processor time does not.
struct Timing {
    double wall = 0, cpu = 0;
};

class Stopwatch {
public:
    Timing elapsed() const { return {secondsSince(wallStart_), cpuSeconds() - cpuStart_}; }

private:
    Clock::time_point wallStart_ = Clock::now();
    double cpuStart_ = cpuSeconds();
};

// Min, median and max of a set of runs. One slow or one lucky run does not move the median.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spreadOf(std::vector<double> runs) {
    if (runs.empty()) return {};
    std::sort(runs.begin(), runs.end());
    const size_t n = runs.size();
    const double median = n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
    return {runs.front(), median, runs.back()};
}

// Prints `<name>_min`, `_median` and `_max` as `name: value unit` lines.
inline void printSpread(const char* name, const Spread& s, const char* unit, int decimals) {
    std::printf("%s_min: %.*f %s\n", name, decimals, s.min, unit);
    std::printf("%s_median: %.*f %s\n", name, decimals, s.median, unit);
    std::printf("%s_max: %.*f %s\n", name, decimals, s.max, unit);
}

}  // namespace bench
