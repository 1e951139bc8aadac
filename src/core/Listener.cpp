#include "core/Listener.h"

#include "core/CrossPlatform.h"
#include "core/Exception.h"

namespace kestiv {

Listener::Listener(Reactor* reactor, int fd, AcceptCallback accept, int backlog)
    : reactor_(reactor), fd_(fd), accept_(accept) {
    // On a throw the handle closes the socket: it was handed over, nobody else would.
    setNonBlocking(fd);
    getLocalAddress(fd, local_);
    if (listenSocket(fd, backlog) != 0) throw Exception("call to listen() failed", __FILE__, __LINE__);
    reactor_->register_handler(fd, this, Reactor::ReadMask);
    registered_ = true;
}

Listener::~Listener() {
    if (registered_) reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
    if (backoffTimerId_ != 0) reactor_->cancel_timer(backoffTimerId_);
}

void Listener::handle_input(int fd) {
    if (fd != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    sockaddr_in peer{};
    // The accepted socket comes back non-blocking, with the peer's address read by the accept.
    SocketHandle conn(acceptSocket(fd, &peer));
    if (conn) {
        // The owner may release this listener inside the call. Without an owner the handle
        // closes the connection.
        if (accept_) accept_(conn.release(), peer);
        return;
    }
    const int error = socketError();
    // Nothing to take after all (another accept won, or the peer gave up): keep listening.
    if (error == WSAEWOULDBLOCK || error == WSAECONNABORTED || error == WSAEINTR) return;
    // Out of descriptors or memory, or worse: stop polling for a while instead of spinning.
    reactor_->remove_handler(fd, Reactor::ReadMask);
    registered_ = false;
    backoffTimerId_ = reactor_->schedule_timer(this, 0, BackOff);
}

void Listener::handle_output(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void Listener::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void Listener::handle_timeout(const TimeValue&, int) {
    backoffTimerId_ = 0;
    if (registered_) return;
    reactor_->register_handler(fd_.get(), this, Reactor::ReadMask);
    registered_ = true;
}

}  // namespace kestiv
