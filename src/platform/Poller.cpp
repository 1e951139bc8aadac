#include "platform/Poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/Clock.h"
#include "platform/Socket.h"

namespace kestiv {

// The bits are epoll's own, so interest and readiness pass through unchanged.
static_assert(unsigned(Poller::Readable) == EPOLLIN && unsigned(Poller::Priority) == EPOLLPRI &&
              unsigned(Poller::Writable) == EPOLLOUT && unsigned(Poller::Error) == EPOLLERR &&
              unsigned(Poller::HangUp) == EPOLLHUP);

namespace {

bool pwait2Missing = false;

// How long from now until the steady clock reads `wakeAtMicros`; zero when it is past.
timespec timeUntil(std::uint64_t wakeAtMicros) {
    std::uint64_t nowMicros = 0;
    steadyMicros(nowMicros);
    const std::uint64_t wait = wakeAtMicros > nowMicros ? wakeAtMicros - nowMicros : 0;
    return timespec{time_t(wait / 1000000), long(wait % 1000000) * 1000};
}

}  // namespace

Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) createErrno_ = errno;
}

Poller::~Poller() {
    if (fd_ >= 0) ::close(fd_);
}

int Poller::control(int op, int fd, unsigned events) {
    if (fd_ < 0) {
        setSocketError(createErrno_);
        return -1;
    }
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return epoll_ctl(fd_, op, fd, &e) == 0 ? 0 : -1;
}

int Poller::add(int fd, unsigned events) { return control(EPOLL_CTL_ADD, fd, events); }

int Poller::modify(int fd, unsigned events) { return control(EPOLL_CTL_MOD, fd, events); }

int Poller::remove(int fd) { return control(EPOLL_CTL_DEL, fd, 0); }

int Poller::wait(std::uint64_t wakeAtMicros, int capacity) {
    if (fd_ < 0) {
        setSocketError(createErrno_);
        return -1;
    }
    if (capacity < 1) capacity = 1;
    if (capacity > readyCapacity_) {
        ready_.reset(new epoll_event[size_t(capacity)]);
        readyCapacity_ = capacity;
    }
    timespec limit{};
    if (wakeAtMicros != NoLimit) limit = timeUntil(wakeAtMicros);
    if (!pwait2Missing) {
        const int n = epoll_pwait2(fd_, ready_.get(), capacity, wakeAtMicros == NoLimit ? nullptr : &limit, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        pwait2Missing = true;
    }
    // Kernels before 5.11 (and some tools that trace system calls) lack the precise wait: wait in
    // whole milliseconds, rounded up so that the wait never ends early.
    int ms = -1;
    if (wakeAtMicros != NoLimit) {
        const std::uint64_t micros = std::uint64_t(limit.tv_sec) * 1000000 + std::uint64_t(limit.tv_nsec) / 1000;
        ms = int(std::min<std::uint64_t>((micros + 999) / 1000, INT_MAX));
    }
    return epoll_wait(fd_, ready_.get(), capacity, ms);
}

int Poller::readyFd(int i) const { return ready_[size_t(i)].data.fd; }

unsigned Poller::readyEvents(int i) const { return ready_[size_t(i)].events; }

}  // namespace kestiv
