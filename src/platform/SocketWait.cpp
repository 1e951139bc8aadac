/*
 * Bounds a wait on one socket by running poll against a fixed deadline, and closes the sending
 * half of a connection.
 */
#include "platform/SocketWait.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/Clock.h"

namespace kestiv {

bool waitForSocket(int fd, SocketReadiness readiness, int timeoutMillis) {
    using Clock = SteadyClock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        pollfd p{fd, short(readiness == SocketReadiness::Readable ? POLLIN : POLLOUT), 0};
        // Rounding the time left up keeps a retry after EINTR from polling with 0 while under a
        // millisecond remains; past the deadline it polls once without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int n = ::poll(&p, 1, left > 0 ? int(left) : 0);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

int shutdownSocketSends(int fd) { return ::shutdown(fd, SHUT_WR); }

}  // namespace kestiv
