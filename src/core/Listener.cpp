#include "core/Listener.h"

#include <sys/socket.h>

#include "core/CrossPlatform.h"
#include "core/Exception.h"

namespace kestiv {

Listener::Listener(Reactor* reactor, int fd, AcceptCallback accept, int backlog)
    : reactor_(reactor), fd_(fd), accept_(accept) {
    try {
        setNonBlocking(fd_);
        getLocalAddress(fd_, local_);
        if (::listen(fd_, backlog) != 0) throw Exception("call to listen() failed", __FILE__, __LINE__);
        reactor_->register_handler(fd_, this, Reactor::ReadMask);
        registered_ = true;
    } catch (...) {
        // The socket was handed over: nobody else would close it.
        closeSocket(fd_);
        throw;
    }
}

Listener::~Listener() {
    if (registered_) reactor_->remove_handler(fd_, Reactor::AllMasks);
    if (backoffTimerId_ != 0) reactor_->cancel_timer(backoffTimerId_);
    closeSocket(fd_);
}

void Listener::handle_input(int fd) {
    if (fd != fd_) throw Exception("bad state", __FILE__, __LINE__);
    sockaddr_in peer{};
    // The accepted socket comes back non-blocking, with the peer's address read by the accept.
    const int conn = acceptSocket(fd_, &peer);
    if (conn >= 0) {
        if (!accept_) {
            closeSocket(conn);
            return;
        }
        accept_(conn, peer);  // the owner may release this listener inside the call
        return;
    }
    const int error = socketError();
    // Nothing to take after all (another accept won, or the peer gave up): keep listening.
    if (error == WSAEWOULDBLOCK || error == WSAECONNABORTED || error == WSAEINTR) return;
    // Out of descriptors or memory, or worse: stop polling for a while instead of spinning.
    reactor_->remove_handler(fd_, Reactor::ReadMask);
    registered_ = false;
    backoffTimerId_ = reactor_->schedule_timer(this, 0, BackOff);
}

void Listener::handle_output(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void Listener::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void Listener::handle_timeout(const TimeValue&, int) {
    backoffTimerId_ = 0;
    if (registered_) return;
    reactor_->register_handler(fd_, this, Reactor::ReadMask);
    registered_ = true;
}

}  // namespace kestiv
