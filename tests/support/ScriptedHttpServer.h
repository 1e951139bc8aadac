// Test helper: a loopback HTTP counterpart that sends exact bytes in exact segments.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv::test {

// Driven from the test's own thread: every wait runs the client's reactor in bounded steps, so
// the client reads each segment before the next is sent. One connection is current at a time.
class ScriptedHttpServer {
public:
    // Listens on 127.0.0.1 at a port the system chooses.
    explicit ScriptedHttpServer(Reactor& reactor);

    u16 port() const { return listener.port; }
    sockaddr_in address() const { return listener.address(); }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;

    // Runs the reactor until a client connects; the connection becomes the current one.
    bool accept(TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));
    // Runs the reactor until the current connection has sent a request header (through its
    // blank line) beyond the ones returned before; returns it, or "" after the limit.
    std::string request(TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));
    // Everything the current connection has sent so far.
    const std::string& received() const { return input; }
    // Sends `bytes` on the current connection, then lets the client take them.
    void send(const std::string& bytes);
    // Sends `bytes` one segment of `segment` bytes at a time, letting the client read each.
    void trickle(const std::string& bytes, size_t segment = 1);
    // Closes the current connection (an orderly close).
    void close();
    // Runs the reactor until the client has closed the current connection (what it sent before
    // is kept in received()).
    bool clientClosed(TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));
    // Connections accepted so far.
    int connections() const { return accepted; }
    int connectionFd() const { return current.get(); }

    // Runs the reactor while it has work at once (at most a bounded number of passes).
    void settle();

private:
    // Reads what the client has sent; true when it has closed (or the connection failed).
    bool collect();

    Reactor& reactor;
    LoopbackListener listener;
    Fd current;
    std::string input;
    size_t consumed = 0;  // bytes of `input` handed out by request()
    int accepted = 0;
};

}  // namespace kestiv::test
