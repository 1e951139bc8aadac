/*
 * Wraps recvmsg and sendmsg so one call moves data through several buffers; both build the same
 * message header and repeat a call that a signal interrupted.
 */
#include "platform/SocketVector.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstddef>

namespace kestiv {

namespace {

// No address or control data is set: only the buffer list is filled in.
msghdr messageOf(const iovec* iov, int count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);  // sendmsg only reads the vector
    m.msg_iovlen = size_t(count);
    return m;
}

}  // namespace

long recvVector(int fd, iovec* iov, int count) {
    msghdr m = messageOf(iov, count);
    for (;;) {
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

long sendVector(int fd, const iovec* iov, int count) {
    const msghdr m = messageOf(iov, count);
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

}  // namespace kestiv
