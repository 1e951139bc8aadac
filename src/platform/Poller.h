// Poller: a level-triggered readiness set (epoll) and the wait on it, for the reactor.
#pragma once

#include <cstdint>
#include <memory>

struct epoll_event;

namespace kestiv {

// A set of watched descriptors, each with its own interest, and a wait that reports the ready
// ones; the cost of a wait follows what is ready, not what is watched. One thread uses a Poller.
// Failures return -1 with the socket error set (Socket.h); when the set itself could not be made,
// every call fails with the error its creation had.
//
// The kernel forgets a descriptor by itself once it is closed: remove it before closing it.
class Poller {
public:
    // Interest and readiness bits. Error and HangUp are reported whatever the interest.
    enum : unsigned { Readable = 0x001, Priority = 0x002, Writable = 0x004, Error = 0x008, HangUp = 0x010 };
    // A wait with no time limit.
    static constexpr std::uint64_t NoLimit = ~std::uint64_t(0);

    Poller();
    // Closes the set; the watched descriptors stay open.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Starts watching `fd` for `events`; fails for a descriptor that is closed or already watched.
    int add(int fd, unsigned events);
    // Replaces the interest of a watched `fd`. Fails with EBADF when `fd` is not open, and with
    // ENOENT when the set does not hold the file it names (the watched one was closed and the
    // number given to another).
    int modify(int fd, unsigned events);
    // Stops watching `fd`.
    int remove(int fd);

    // Waits until a watched descriptor is ready or the steady clock (Clock.h) has reached
    // `wakeAtMicros` (or NoLimit). Reports at most `capacity` descriptors. Returns
    // how many are ready (0 when the time came first), or -1 (WSAEINTR: a signal came first).
    int wait(std::uint64_t wakeAtMicros, int capacity);
    // The descriptor and readiness bits of report `i` (0 <= i < the last wait's result).
    int readyFd(int i) const;
    unsigned readyEvents(int i) const;

private:
    int control(int op, int fd, unsigned events);

    int fd_;
    int createErrno_ = 0;
    std::unique_ptr<epoll_event[]> ready_;
    int readyCapacity_ = 0;
};

}  // namespace kestiv
