/*
 * Keeps TCP sockets bound to one shared local address. The first successful bind uses port 0 and
 * records the port the system chose in address_. Every later socket, and the listener, binds that
 * recorded address. Spare sockets wait in a deque and are created on demand when the deque is
 * empty. Every socket, the listener's included, gets the configured buffer sizes.
 */
#include "net/natt/SocketPool.h"

#include <sys/socket.h>

#include "core/CrossPlatform.h"
#include "platform/SharedPort.h"
#include "platform/Socket.h"

namespace kestiv {

SocketPool::SocketPool(Reactor* reactor, int receiveBufferSize, int sendBufferSize,
                       const sockaddr_in& localAddress)
    : reactor_(reactor),
      address_(localAddress),
      receiveBufferSize_(receiveBufferSize),
      sendBufferSize_(sendBufferSize) {
    // If this first bind fails, the port stays unknown, and a later take binds port 0 again.
    SocketHandle first(newSocket());
    if (first) sockets_.push_back(std::move(first));
}

int SocketPool::take() {
    // Only the constructor's socket is ever queued, so later takes bind a new socket directly.
    if (sockets_.empty()) return newSocket();
    const int fd = sockets_.front().release();
    sockets_.pop_front();
    return fd;
}

int SocketPool::newSocket() {
    sockaddr_in bindTo = address_;
    // Until the port is known, port 0 is bound whatever port localAddress holds, for example 5000.
    if (!portKnown_) bindTo.sin_port = 0;
    const int fd = bindSharedPortSocket(bindTo);
    if (fd < 0) return -1;
    try {
        if (!portKnown_) {
            // The chosen port is read back into address_, and from then on every bind reuses it.
            getLocalAddress(fd, address_);
            portKnown_ = true;
        }
        applyBufferSizes(fd);
    } catch (...) {
        // If only applyBufferSizes threw, the port stays recorded even though this socket is
        // closed.
        closeSocket(fd);
        return -1;
    }
    return fd;
}

void SocketPool::applyBufferSizes(int fd) {
    if (receiveBufferSize_ > 0) growSocketBuffer(fd, receiveBufferSize_, SO_RCVBUF);
    if (sendBufferSize_ > 0) setSendBufferSize(fd, sendBufferSize_);
}

std::shared_ptr<Listener> SocketPool::listen(Listener::AcceptCallback accept) {
    // A listener cannot be made until a socket has fixed the port.
    if (!portKnown_) return nullptr;
    const int fd = bindSharedPortSocket(address_);
    if (fd < 0) return nullptr;
    try {
        applyBufferSizes(fd);
    } catch (...) {
        closeSocket(fd);
        return nullptr;
    }
    try {
        return std::make_shared<Listener>(reactor_, fd, accept, 10);  // closes fd when it throws
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kestiv
