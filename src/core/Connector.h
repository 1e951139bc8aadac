// Connector: one non-blocking TCP connect with a time-out, reported through a callback.
#pragma once

#include <netinet/in.h>

#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Held through Ptr<Connector>; used for one connect. The completion callback is the owner's only
// notice: exactly one call per connect() that returned 0, with the connected fd (now the owner's)
// or -1 on failure or time-out (the socket error then tells why). The Ptr passed in keeps the
// connector alive during the call.
class Connector : public Event_Handler, public PtrInterface<Connector> {
public:
    using Completion = Callback<void(Ptr<Connector>, const sockaddr_in&, int)>;

    // Takes ownership of `fd` (made non-blocking), or creates a new TCP socket when it is -1
    // (failure throws Exception "call to socket() failed"). When making `fd` non-blocking throws,
    // a given `fd` stays the caller's.
    Connector(Reactor* reactor, int fd, Completion completion, const sockaddr_in& target);
    // Always creates its own socket.
    Connector(Reactor* reactor, Completion completion, const sockaddr_in& target)
        : Connector(reactor, -1, completion, target) {}
    // Unregisters, cancels the time-out and closes a socket it still holds; no callback.
    ~Connector() override;

    // Starts the connect; 0 when under way (the callback follows), else -1 and no callback.
    // Throws Exception "bad state" when already connecting or without a socket.
    int connect(TimeValue timeout);

    // The socket while the connector holds it, else -1.
    int fd() const { return fd_.get(); }
    bool connecting() const { return connecting_; }
    const sockaddr_in& target() const { return target_; }

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

private:
    void checkResult(bool waitOnZero);
    void complete();
    void fail();
    void stopWaiting();

    Reactor* reactor_;
    Completion completion_;
    SocketHandle fd_;
    sockaddr_in target_;
    bool connecting_ = false;
    int timerId_ = 0;
};

}  // namespace kestiv
