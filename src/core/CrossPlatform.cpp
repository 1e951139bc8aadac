/*
 * Wraps the platform socket calls in the engine's error policy. Some failures log and throw
 * Exception; others return false or -1 and leave the socket error for the caller to read.
 * SocketErrorSaver stops logging from disturbing that error, and SocketHandle closes sockets on
 * the paths that return -1.
 */
#include "core/CrossPlatform.h"

#include <errno.h>
#include <stdio.h>

#include "core/Exception.h"
#include "platform/SocketHandle.h"

namespace kestiv {

void logSocketError(const char* msg) {
    // Saved so the caller can still read the error that was just logged once fprintf has run.
    SocketErrorSaver keep;
    fprintf(stderr, "%s, WSA:%d \n", msg, socketErrno());
}

std::string wsaErrorText() {
    SocketErrorSaver keep;
    return "WSA:" + std::to_string(socketErrno());
}

void setNonBlocking(int fd) {
    if (fd == -1) return;
    if (!setSocketNonBlocking(fd))
        throw Exception("ioctlsocket() failed", __FILE__, __LINE__);
}

void setReuseAddr(int fd) {
    if (!setSocketOption(fd, SO_REUSEADDR, 1)) {
        logSocketError(" setsockopt : SO_REUSEADDR ");
        throw Exception(" error setting SO_REUSEADDR", __FILE__, __LINE__);
    }
}

namespace {

void throwIfQueryFailed(bool ok) {
    if (ok) return;
    logSocketError("call to getsocketname() failed");
    throw Exception("call to getsocketname() failed", __FILE__, __LINE__);
}

bool isBufferOption(int option) { return option == SO_SNDBUF || option == SO_RCVBUF; }

}  // namespace

void getLocalAddress(int fd, sockaddr_in& out) { throwIfQueryFailed(socketLocalAddress(fd, out)); }

void getPeerAddress(int fd, sockaddr_in& out) { throwIfQueryFailed(socketPeerAddress(fd, out)); }

int sendBytes(const char* data, int length, int fd) {
    if (length < 0) {
        // A negative length would become a huge size_t, so it fails here as EINVAL instead.
        setSocketError(EINVAL);
        return -1;
    }
    return int(sendSocket(fd, data, size_t(length)));
}

const char* socketOptionName(int option) {
    if (option == SO_SNDBUF) return "SO_SNDBUF";
    if (option == SO_RCVBUF) return "SO_RCVBUF";
    return "UNKNOWN_OPTION";
}

bool setSocketBuffer(int option, int fd, int size) {
    if (!isBufferOption(option)) return false;
    int readBack = 0;
    return setSocketOption(fd, option, size) && getSocketOption(fd, option, readBack);
}

bool growSocketBuffer(int fd, int wanted, int option) {
    if (!isBufferOption(option)) return false;
    int current = 0;
    if (!getSocketOption(fd, option, current)) return false;
    // Example: with wanted 65536 and current 8192, the loop tries 65536, then 16384, then stops at
    // 4096 because that no longer exceeds 8192; true is returned even when no size was accepted.
    for (; wanted > current; wanted /= 4)
        if (setSocketBuffer(option, fd, wanted)) break;
    return true;
}

bool setSendBufferSize(int fd, int size) { return setSocketBuffer(SO_SNDBUF, fd, size); }

int bindFirstFreePort(bool reuse, sockaddr_in address, const std::vector<u16>& ports) {
    SocketHandle socket(createTcpSocket());
    if (!socket) return -1;
    if (reuse) setReuseAddr(socket.get());
    for (u16 port : ports) {
        address.sin_port = htons(port);
        // release hands the descriptor to the caller, so the handle no longer closes it.
        if (bindSocket(socket.get(), address) == 0) return socket.release();
    }
    // An empty ports list also ends here.
    return -1;  // the handle closes the socket; the last bind's error stays readable
}

int bindTcpSocket(sockaddr_in address) {
    // The address's port is in network order and is turned back to host order, because
    // bindFirstFreePort applies htons to each port.
    return bindFirstFreePort(true, address, {ntohs(address.sin_port)});
}

int bindTcpSocketAnyPort(sockaddr_in address) {
    SocketHandle socket(createTcpSocket());
    setReuseAddr(socket.get());  // without a socket (-1) this fails and throws
    // Port 0 lets the system choose a free port.
    address.sin_port = 0;
    if (bindSocket(socket.get(), address) == 0) return socket.release();
    return -1;
}

}  // namespace kestiv
