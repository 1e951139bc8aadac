/*
 * Closes through closeSocket: reset keeps the socket error across its close, while close() reports
 * its own result.
 */
#include "platform/SocketHandle.h"

#include "platform/Socket.h"

namespace kestiv {

void SocketHandle::reset(int fd) noexcept {
    // The fd_ != fd test keeps reset(get()) from closing the descriptor it goes on holding.
    if (fd_ >= 0 && fd_ != fd) {
        SocketErrorSaver keep;
        closeSocket(fd_);
    }
    fd_ = fd < 0 ? -1 : fd;
}

int SocketHandle::close() noexcept {
    if (fd_ < 0) return -1;
    return closeSocket(release());
}

}  // namespace kestiv
