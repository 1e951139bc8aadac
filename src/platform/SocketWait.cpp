#include "platform/SocketWait.h"

#include <errno.h>
#include <poll.h>

#include <chrono>

namespace kestiv {

int waitReadable(int fd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left > 0 ? int(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
}

}  // namespace kestiv
