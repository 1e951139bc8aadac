// SocketHandle: sole owner of one socket descriptor, closed exactly once. Move-only.
#pragma once

namespace kestiv {

// Holds a descriptor number or nothing (-1). Destruction, reset() and close() close the held
// descriptor; release() hands it on unclosed. Moving leaves the source empty. Not thread-safe:
// one owner, one thread.
class SocketHandle {
public:
    SocketHandle() noexcept = default;
    // Takes ownership of `fd` (-1 or any negative value: empty).
    explicit SocketHandle(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    // Closes the descriptor it still holds, leaving the socket error unchanged.
    ~SocketHandle() { reset(); }
    SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    // The descriptor number for system calls and the reactor (-1 when empty); ownership stays.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor away unclosed (the caller now closes it); the handle becomes empty.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor, if any, and holds `fd` instead. The socket error is unchanged,
    // so a failure being reported survives the clean-up.
    void reset(int fd = -1) noexcept;

    // Closes the held descriptor and reports the result: 0, or -1 with the socket error set
    // (the descriptor is released either way). -1 without touching the error when empty.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace kestiv
