// SocketPool: TCP sockets that all bind one local address and port, and a listener on it.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <memory>

#include "core/Listener.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// The first socket binds port 0 and fixes the port the system chose; every later socket, and the
// listener, binds that address and port (shared through SO_REUSEADDR and SO_REUSEPORT), so that a
// NAT keeps one mapping for all connections of a traversal side. Held through Ptr<SocketPool>;
// worker thread only.
class SocketPool : public PtrInterface<SocketPool> {
public:
    // Makes one socket at once. Sizes of 0 or less leave the system's buffer sizes.
    SocketPool(Reactor* reactor, int receiveBufferSize, int sendBufferSize, const sockaddr_in& localAddress);
    // Closes the socket made at construction when nobody took it; taken sockets are their owners'.
    ~SocketPool() override = default;
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // A bound, unconnected socket that now belongs to the caller; -1 when none can be made.
    int take();
    // A listener (backlog 10) on the pool's address and port; empty before the port is known or
    // when any step fails.
    std::shared_ptr<Listener> listen(Listener::AcceptCallback accept);

    bool portKnown() const { return portKnown_; }
    // The local address; once the port is known, the bound address and port.
    const sockaddr_in& address() const { return address_; }

private:
    int newSocket();
    void applyBufferSizes(int fd);

    std::deque<SocketHandle> sockets_;
    Reactor* reactor_;
    bool portKnown_ = false;
    sockaddr_in address_;
    int receiveBufferSize_;
    int sendBufferSize_;
};

}  // namespace kestiv
