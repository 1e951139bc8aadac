// Test helper: loopback TCP sockets (listeners, connected pairs, free ports) and simple blocking I/O.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "core/TimeValue.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"
#include "support/Loop.h"

namespace kestiv::test {

// 127.0.0.1 with `port` (host order).
sockaddr_in loopbackAddress(u16 port = 0);

// The port (host order) of the socket's local address; 0 when it cannot be read.
u16 localPort(int fd);

// Owns one descriptor and closes it on destruction. Move-only.
using Fd = SocketHandle;

// A blocking listening TCP socket on 127.0.0.1 on a port the system chose.
struct LoopbackListener {
    Fd fd;
    u16 port = 0;
    sockaddr_in address() const { return loopbackAddress(port); }
};
// Fails the current test (and returns an empty listener) when the socket cannot be set up.
LoopbackListener listenOnLoopback(int backlog = 16);

// Accepts one connection within `limit`: a non-blocking socket, or an empty Fd.
Fd acceptWithin(int listenFd, TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));

// Two connected ends of one loopback TCP connection, both non-blocking.
struct SocketPair {
    Fd client;  // the end that connected
    Fd server;  // the end that was accepted
};
SocketPair connectedPair();

// A loopback port on which nothing listens (bound once, then closed again).
u16 unusedPort();

// A loopback address (host order, 127.80.0.0 to 127.119.255.255) on which `port` is free, so that
// a counterpart can take a fixed port such as 80 without meeting another test; 0 when none was
// found.
u32 freeLoopbackAddress(u16 port);

// Sends all of `data`, waiting (poll) while the socket is full; false on error or after `limit`.
// Only for small amounts when the receiver is driven on this same thread.
bool sendAll(int fd, const std::string& data, TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));

// Reads until `n` bytes have come, the peer closed, an error, or `limit`; returns what was read.
std::string recvExactly(int fd, std::size_t n, TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));

// Reads until the peer closes (or an error, or `limit`); returns what was read.
std::string recvUntilClosed(int fd, TimeValue limit = TimeValue::fromSeconds(WaitLimitSeconds));

// Reads whatever is waiting right now without blocking (empty when nothing is).
std::string readAvailable(int fd);

// Sends filler on `fd` (after shrinking its send buffer) until the socket stays full, so that
// nothing more can be written while the peer reads nothing; returns the bytes sent.
size_t fillSendBuffer(int fd);

// Bytes received on `fd` and not yet read (FIONREAD); -1 when it cannot be asked.
int bytesWaiting(int fd);

// True when the peer has closed (orderly or by reset): reads and discards pending bytes first.
// Does not wait.
bool peerClosed(int fd);

}  // namespace kestiv::test
