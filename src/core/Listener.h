// Listener: a listening TCP socket that hands accepted connections to its owner via the reactor.
#pragma once

#include <netinet/in.h>

#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Reactor.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Held through std::shared_ptr<Listener>. Accepted sockets are non-blocking and belong to the
// accept callback. When the system runs out of descriptors or memory, the listener pauses for
// 0.5 s and then listens again; it never stops on its own.
class Listener : public Event_Handler {
public:
    using AcceptCallback = Callback<void(int, sockaddr_in)>;

    // Takes ownership of the bound socket `fd`: makes it non-blocking, reads its address, listens
    // with `backlog` and registers for reading. On failure it closes `fd` and throws Exception
    // ("call to listen() failed", or the helpers' texts).
    Listener(Reactor* reactor, int fd, AcceptCallback accept, int backlog);
    // Unregisters, cancels the back-off timer and closes the listening socket.
    ~Listener() override;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The address the socket listens on (its port is the one to report).
    const sockaddr_in& localAddress() const { return local_; }
    int fd() const { return fd_.get(); }
    // False while backing off.
    bool registered() const { return registered_; }

    // Accepts one connection (a different fd throws "bad state").
    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    // The back-off is over: listens again.
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

    // How long an accept failure for lack of resources pauses the listener.
    static constexpr TimeValue BackOff{500000};

private:
    Reactor* reactor_;
    SocketHandle fd_;
    int backoffTimerId_ = 0;
    AcceptCallback accept_;
    sockaddr_in local_{};
    bool registered_ = false;
};

}  // namespace kestiv
