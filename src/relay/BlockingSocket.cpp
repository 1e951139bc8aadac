/*
 * Wraps POSIX TCP calls so that every wait has a bound. waitFor polls one descriptor against a
 * deadline taken from the boot-time clock. The receive, send and connect helpers first try their
 * call without blocking, and they wait through waitFor only when the kernel reports that the call
 * would block. Socket owns one descriptor and closes it on move-assignment, on close() and on
 * destruction. announceUrl chains tcpSocket, connectTo and sendAll to deliver a single message to
 * the loopback control port.
 */
#include "relay/BlockingSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kestiv::relay {

namespace {

// This caps one send() call in sendAll, so a longer buffer goes out in pieces. For example, 100000
// bytes go as 40000, 40000 and 20000 when each call takes its whole piece.
constexpr size_t MaxSendPiece = 40000;

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);  // counts a suspend; setting the time of day does not move it
    // The nanoseconds are truncated to whole milliseconds, so 2 s plus 999999999 ns gives 2999.
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// poll() on one descriptor for `events`, restarted after a signal with the time that is left.
Io waitFor(int fd, short events, int ms) {
    // The deadline is fixed once, so every restart after EINTR shares the one budget of `ms`
    // instead of getting a fresh one.
    const int64_t deadline = nowMs() + ms;
    for (;;) {
        pollfd p{fd, events, 0};
        // The value is clamped at zero so that a deadline already passed polls once without
        // blocking. Without the clamp, poll would get a negative timeout and wait forever.
        const int left = int(std::max<int64_t>(0, deadline - nowMs()));
        const int n = ::poll(&p, 1, left);
        if (n > 0) return Io::Done;  // an error or hang-up shows in the call that follows
        if (n == 0) return Io::TimedOut;
        if (errno != EINTR) return Io::Failed;
    }
}

// Both values are tested because POSIX allows them to differ.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The self-move check keeps close() from shutting the very descriptor that is about to be kept.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Resetting to -1 makes a second close(), or the destructor after close(), do nothing.
void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A failed socket() gives -1, which makes the Socket test false.
Socket tcpSocket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

Io waitReadable(int fd, int ms) { return waitFor(fd, POLLIN, ms); }

Io connectTo(const Socket& socket, const in_addr& address, uint16_t port, int ms) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = address;
    peer.sin_port = htons(port);
    // The connect alone runs non-blocking, so that its wait has a bound.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // If the flags cannot be read or changed, the function fails before connect and leaves the
    // socket as it was.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Io::Failed;
    Io result = Io::Done;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        // Writability only means the attempt has ended. SO_ERROR tells whether the connection
        // succeeded.
        result = errno == EINPROGRESS ? waitFor(socket.get(), POLLOUT, ms) : Io::Failed;
        int error = 0;
        socklen_t size = sizeof error;
        if (result == Io::Done &&
            (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)) {
            result = Io::Failed;
        }
    }
    // The blocking mode is restored even after a failed attempt. A failure to restore it turns a
    // finished connect into Failed as well.
    if (::fcntl(socket.get(), F_SETFL, flags) != 0) return Io::Failed;
    return result;
}

// `received` is zeroed first, so callers see 0 after any outcome other than Done.
Io receiveSome(int fd, char* buffer, size_t capacity, int idleMs, size_t& received) {
    received = 0;
    for (;;) {
        // Data already queued is returned without a poll. Each wait after an empty queue gets the
        // full idleMs again, so the overall time is bounded only while no data arrives.
        const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) {
            received = size_t(n);
            return Io::Done;
        }
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) return Io::Failed;
        const Io ready = waitFor(fd, POLLIN, idleMs);
        if (ready != Io::Done) return ready;
    }
}

Io sendAll(size_t length, int socket, const char* data, int idleMs) {
    for (size_t sent = 0; sent < length;) {
        const size_t piece = std::min(length - sent, MaxSendPiece);
        const ssize_t n = ::send(socket, data + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A send that takes no bytes counts as failure, which stops the loop from spinning without
        // progress.
        if (n == 0 || !wouldBlock(errno)) return Io::Failed;
        const Io ready = waitFor(socket, POLLOUT, idleMs);
        if (ready != Io::Done) return ready;
    }
    return Io::Done;
}

bool announceUrl(const std::string& text, uint16_t controlPort, int connectMs, int idleMs) {
    Socket socket = tcpSocket();
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    if (!socket || connectTo(socket, loopback, controlPort, connectMs) != Io::Done) return false;
    // The socket closes when it goes out of scope, right after the send.
    return sendAll(text.size(), socket.get(), text.data(), idleMs) == Io::Done;
}

}  // namespace kestiv::relay
