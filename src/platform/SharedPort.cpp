/*
 * Sets both reuse options before the bind, where they take effect, and closes the socket on any
 * failure.
 */
#include "platform/SharedPort.h"

#include <sys/socket.h>

#include "platform/Socket.h"

namespace kestiv {

int bindSharedPortSocket(const sockaddr_in& address) {
    const int fd = createTcpSocket();
    if (fd < 0) return -1;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // Keeps the failing call's error across closeSocket, which may change errno.
    SocketErrorSaver keep;
    closeSocket(fd);
    return -1;
}

}  // namespace kestiv
