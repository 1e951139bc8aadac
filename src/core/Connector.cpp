#include "core/Connector.h"

#include <errno.h>

#include "core/CrossPlatform.h"
#include "core/Exception.h"

namespace kestiv {

Connector::Connector(Reactor* reactor, int fd, Completion completion, const sockaddr_in& target)
    : reactor_(reactor), completion_(completion), target_(target) {
    SocketHandle created;
    if (fd == -1) {
        created.reset(createTcpSocket());
        if (!created) throw Exception("call to socket() failed", __FILE__, __LINE__);
        fd = created.get();
    }
    setNonBlocking(fd);  // when this throws, only a socket made here is closed
    created.release();
    fd_.reset(fd);
}

Connector::~Connector() {
    if (timerId_ != 0) reactor_->cancel_timer(timerId_);
    if (fd_) reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
}

int Connector::connect(TimeValue timeout) {
    if (connecting_ || !fd_) throw Exception("bad state", __FILE__, __LINE__);
    const int result = connectSocket(fd_.get(), target_);
    const int error = result == 0 ? 0 : socketError();
    if (result != 0 && error != WSAEWOULDBLOCK && error != WSAEISCONN) return result;
    // Registered before the timer is armed: a registration that throws leaves nothing behind.
    reactor_->register_handler(fd_.get(), this, Reactor::WriteMask | Reactor::ExceptMask);
    connecting_ = true;
    if (error == WSAEWOULDBLOCK) timerId_ = reactor_->schedule_timer(this, fd_.get(), timeout);
    return 0;
}

void Connector::handle_input(int) { throw Exception("should never happen", __FILE__, __LINE__); }

// Writable: the connect has ended one way or the other; SO_ERROR tells which.
void Connector::handle_output(int fd) {
    if (fd != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    checkResult(false);
}

// Error or hang-up pending: fail unless SO_ERROR says the connect is still fine.
void Connector::handle_exception(int fd) {
    if (fd != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    checkResult(true);
}

void Connector::checkResult(bool waitOnZero) {
    int error = 0;
    if (!pendingSocketError(fd_.get(), error)) return fail();
    if (error == 0 && !waitOnZero) return complete();
    if (error == 0 || mapSocketErrno(error) == WSAEWOULDBLOCK) return;
    setSocketError(error);
    fail();
}

void Connector::handle_timeout(const TimeValue&, int arg) {
    if (arg != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    timerId_ = 0;
    setSocketError(ETIMEDOUT);
    fail();
}

void Connector::stopWaiting() {
    reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
    if (timerId_ != 0) reactor_->cancel_timer(timerId_);
    timerId_ = 0;
    connecting_ = false;
}

void Connector::complete() {
    Ptr<Connector> self(this);
    stopWaiting();
    const int fd = fd_.release();
    if (completion_) completion_(self, target_, fd);
}

void Connector::fail() {
    Ptr<Connector> self(this);
    {
        SocketErrorSaver keep;  // the owner's callback reads the error that caused the failure
        stopWaiting();
    }
    if (completion_) completion_(self, target_, -1);
}

}  // namespace kestiv
