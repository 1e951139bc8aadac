// The relay helper's own socket calls: blocking TCP sockets whose every wait is bounded by poll().
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestiv::relay {

// Owns one descriptor and closes it once (on close() or destruction).
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The outcome of a bounded wait for progress on a connection.
enum class Io { Done, Closed, Failed, TimedOut };

// A TCP socket that is not inherited by programs this process might start; invalid on failure.
Socket tcpSocket();

// Waits up to `ms` for `fd` to be readable (or, for a listener, to have a connection waiting).
Io waitReadable(int fd, int ms);

// Connects `socket` to `address`:`port`, waiting at most `ms`. Done, Failed or TimedOut.
Io connectTo(const Socket& socket, const in_addr& address, uint16_t port, int ms);

// Receives up to `capacity` bytes into `buffer`, waiting at most `idleMs` for the first of them.
// Done with `received` set, Closed when the peer has finished sending, Failed or TimedOut.
Io receiveSome(int fd, char* buffer, size_t capacity, int idleMs, size_t& received);

// Sends all `length` bytes, at most 40000 per send() call, waiting at most `idleMs` each time the
// connection takes nothing. Done for length 0. A peer that has gone never raises a signal.
Io sendAll(size_t length, int socket, const char* data, int idleMs);

// Connects a new socket to 127.0.0.1:`controlPort` (waiting at most `connectMs`), sends `text`
// without terminator and closes the connection. False when the port cannot be reached or a send
// fails or makes no progress for `idleMs`.
bool announceUrl(const std::string& text, uint16_t controlPort, int connectMs, int idleMs);

}  // namespace kestiv::relay
