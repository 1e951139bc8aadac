/*
 * Wraps the POSIX socket calls and retries EINTR where a call can simply be repeated. errno is
 * translated into Winsock-style codes only when socketError() asks for it; every other call leaves
 * errno as the system set it. A process-wide atomic counts socket-layer starts so that their ends
 * can be checked against them.
 */
#include "platform/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace kestiv {

int mapSocketErrno(int e) {
    switch (e) {
        case EINTR: return WSAEINTR;
        case EBADF:
        case ENOTSOCK: return WSAEBADF;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        // EINPROGRESS from a non-blocking connect gets the same code as EAGAIN, so callers wait
        // for readiness in both cases. The EWOULDBLOCK label is compiled only where it differs
        // from EAGAIN, because a duplicate case label would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EADDRINUSE:
        case EADDRNOTAVAIL: return WSAEADDRINUSE;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED:
        case EPROTO: return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return e;
    }
}

int socketError() { return mapSocketErrno(errno); }

int socketErrno() { return errno; }

void setSocketError(int errnoValue) { errno = errnoValue; }

SocketErrorSaver::SocketErrorSaver() : saved_(errno) {}

SocketErrorSaver::~SocketErrorSaver() { errno = saved_; }

namespace {
std::atomic<int> layerUsers{0};
}

bool initSocketLayer() {
    // Nothing needs starting on POSIX, so this only counts and cannot fail.
    ++layerUsers;
    return true;
}

void cleanupSocketLayer() {
    int users = layerUsers.load();
    // The loop stops at zero, so an unpaired cleanup cannot push the count below zero; a failed
    // exchange reloads users and tries again.
    while (users > 0 && !layerUsers.compare_exchange_weak(users, users - 1)) {
    }
}

int socketLayerUsers() { return layerUsers.load(); }

int createTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptSocket(int listenFd, sockaddr_in* peer) {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // accept4 sets non-blocking and close-on-exec together with the accept, so no descriptor
        // can be inherited by a child spawned between two separate steps.
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        // peer is written only when a connection was accepted.
        if (fd >= 0 && peer) *peer = address;
        return fd;
    }
}

int connectSocket(int fd, const sockaddr_in& target) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

bool pendingSocketError(int fd, int& errnoValue) { return getSocketOption(fd, SO_ERROR, errnoValue); }

long sendSocket(int fd, const void* data, size_t length) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error for this call only,
        // without changing the process's signal disposition.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

long recvSocket(int fd, void* data, size_t length) {
    for (;;) {
        ssize_t n = ::recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

// close() is not retried on EINTR: Linux has released the descriptor already, and a retry could
// close one that another thread has just been given.
int closeSocket(int fd) { return ::close(fd); }

bool setSocketNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setSocketOption(int fd, int option, int value) {
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool getSocketOption(int fd, int option, int& value) {
    int read = 0;
    socklen_t length = sizeof read;
    // The option is read into a local first, so value is untouched on failure.
    if (::getsockopt(fd, SOL_SOCKET, option, &read, &length) != 0) return false;
    value = read;
    return true;
}

int bindSocket(int fd, const sockaddr_in& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int listenSocket(int fd, int backlog) { return ::listen(fd, backlog); }

namespace {

using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

// Serves both getsockname and getpeername, which take the same arguments; out is assigned only
// after the query succeeds.
bool queryAddress(AddressQuery query, int fd, sockaddr_in& out) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    out = address;
    return true;
}

}  // namespace

bool socketLocalAddress(int fd, sockaddr_in& out) { return queryAddress(::getsockname, fd, out); }

bool socketPeerAddress(int fd, sockaddr_in& out) { return queryAddress(::getpeername, fd, out); }

// This changes the disposition for the whole process, every thread included.
void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestiv
