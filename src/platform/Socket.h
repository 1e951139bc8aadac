// Socket layer: POSIX sockets behind Winsock-style error codes, with errno mapped in one place.
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace kestiv {

// Winsock-style error codes returned by socketError(). They sit above every errno value,
// so an errno that has no code of its own passes through unchanged without clashing.
enum : int {
    WSAEINTR = 10004,         // EINTR: the call was interrupted; retry it
    WSAEBADF = 10009,         // EBADF, ENOTSOCK
    WSAEACCES = 10013,        // EACCES, EPERM
    WSAEFAULT = 10014,        // EFAULT
    WSAEINVAL = 10022,        // EINVAL
    WSAEMFILE = 10024,        // EMFILE, ENFILE: out of descriptors
    WSAEWOULDBLOCK = 10035,   // EAGAIN, EWOULDBLOCK, EINPROGRESS: wait for readiness
    WSAEALREADY = 10037,      // EALREADY: a connect is already under way
    WSAEMSGSIZE = 10040,      // EMSGSIZE
    WSAEADDRINUSE = 10048,    // EADDRINUSE, EADDRNOTAVAIL
    WSAENETDOWN = 10050,      // ENETDOWN
    WSAENETUNREACH = 10051,   // ENETUNREACH
    WSAECONNABORTED = 10053,  // ECONNABORTED, EPROTO: the peer gave up before accept
    WSAECONNRESET = 10054,    // ECONNRESET, EPIPE
    WSAENOBUFS = 10055,       // ENOBUFS, ENOMEM
    WSAEISCONN = 10056,       // EISCONN
    WSAENOTCONN = 10057,      // ENOTCONN
    WSAETIMEDOUT = 10060,     // ETIMEDOUT
    WSAECONNREFUSED = 10061,  // ECONNREFUSED
    WSAEHOSTUNREACH = 10065,  // EHOSTUNREACH
};

// Maps an errno value to its Winsock-style code; values without one are returned unchanged.
// This is the only place where errno values become error codes.
int mapSocketErrno(int errnoValue);

// The current socket error as a Winsock-style code: mapSocketErrno(errno).
int socketError();

// The raw number of the current socket error (errno); diagnostics print this number.
int socketErrno();

// Makes `errnoValue` the current socket error (and C runtime error: on Linux they are one).
void setSocketError(int errnoValue);

// Keeps the current socket error across calls that may change it: restored on destruction.
class SocketErrorSaver {
public:
    SocketErrorSaver();
    ~SocketErrorSaver();
    SocketErrorSaver(const SocketErrorSaver&) = delete;
    SocketErrorSaver& operator=(const SocketErrorSaver&) = delete;

private:
    int saved_;
};

// Starts the socket layer for one engine; always succeeds here (nothing to start), but calls are
// counted so that tests can check start and clean-up are paired.
bool initSocketLayer();
// Ends one initSocketLayer(); a call without a matching start is ignored.
void cleanupSocketLayer();
// The number of initSocketLayer() calls not yet ended by cleanupSocketLayer().
int socketLayerUsers();

// A new blocking IPv4 TCP socket, close-on-exec; -1 on failure (socket error set).
int createTcpSocket();

// Accepts one connection: the new socket is non-blocking and close-on-exec; `peer` (may be null)
// receives its address. Returns -1 on failure (socket error set; EINTR is retried).
int acceptSocket(int listenFd, sockaddr_in* peer);

// Starts a connect to `target`; 0 when connected at once, else -1 with the socket error set
// (WSAEWOULDBLOCK when a non-blocking connect is under way).
int connectSocket(int fd, const sockaddr_in& target);

// The pending error of `fd` (SO_ERROR, an errno value, 0 for none) in `errnoValue`.
// Returns false when it cannot be read (socket error set).
bool pendingSocketError(int fd, int& errnoValue);

// Sends up to `length` bytes without ever raising SIGPIPE; the number sent or -1 (socket error set).
// EINTR is retried.
long sendSocket(int fd, const void* data, size_t length);

// Receives up to `length` bytes: the number read, 0 when the peer closed, -1 on error
// (socket error set; WSAEWOULDBLOCK when nothing is waiting). EINTR is retried.
long recvSocket(int fd, void* data, size_t length);

// Closes the socket; 0 on success, -1 on failure. The descriptor is released either way.
// Prefer a SocketHandle, which calls this once.
int closeSocket(int fd);

// Makes `fd` non-blocking; false on failure (socket error set).
bool setSocketNonBlocking(int fd);

// Sets the socket-level (SOL_SOCKET) integer option `option` (SO_REUSEADDR, SO_SNDBUF, ...) to
// `value`; false on failure (socket error set).
bool setSocketOption(int fd, int option, int value);

// Reads the socket-level integer option `option` into `value`; false on failure (socket error set,
// `value` unchanged).
bool getSocketOption(int fd, int option, int& value);

// Binds `fd` to `address`; 0 on success, -1 on failure (socket error set).
int bindSocket(int fd, const sockaddr_in& address);

// Starts listening with `backlog`; 0 on success, -1 on failure (socket error set).
int listenSocket(int fd, int backlog);

// The socket's own (local) or remote (peer) IPv4 address in `out`; false on failure (socket error
// set, `out` unchanged).
bool socketLocalAddress(int fd, sockaddr_in& out);
bool socketPeerAddress(int fd, sockaddr_in& out);

// Makes writes to a closed connection fail with an error instead of ending the process with
// SIGPIPE. For programs of our own; a library in a host process relies on MSG_NOSIGNAL instead.
void ignoreBrokenPipeSignal();

}  // namespace kestiv
