#include "core/CrossPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "core/Exception.h"

namespace kestiv {

void logSocketError(const char* msg) {
    SocketErrorSaver keep;
    fprintf(stderr, "%s, WSA:%d \n", msg, socketErrno());
}

std::string wsaErrorText() {
    SocketErrorSaver keep;
    return "WSA:" + std::to_string(socketErrno());
}

void setNonBlocking(int fd) {
    if (fd == -1) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw Exception("ioctlsocket() failed", __FILE__, __LINE__);
}

void setReuseAddr(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        logSocketError(" setsockopt : SO_REUSEADDR ");
        throw Exception(" error setting SO_REUSEADDR", __FILE__, __LINE__);
    }
}

namespace {

using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

void queryAddress(AddressQuery query, int fd, sockaddr_in& out) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        logSocketError("call to getsocketname() failed");
        throw Exception("call to getsocketname() failed", __FILE__, __LINE__);
    }
    out = address;
}

bool isBufferOption(int option) { return option == SO_SNDBUF || option == SO_RCVBUF; }

bool readOption(int fd, int option, int& value) {
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0;
}

}  // namespace

void getLocalAddress(int fd, sockaddr_in& out) { queryAddress(::getsockname, fd, out); }

void getPeerAddress(int fd, sockaddr_in& out) { queryAddress(::getpeername, fd, out); }

int sendBytes(const char* data, int length, int fd) {
    if (length < 0) {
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
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) return false;
    int readBack = 0;
    return readOption(fd, option, readBack);
}

bool growSocketBuffer(int fd, int wanted, int option) {
    if (!isBufferOption(option)) return false;
    int current = 0;
    if (!readOption(fd, option, current)) return false;
    for (; wanted > current; wanted /= 4)
        if (setSocketBuffer(option, fd, wanted)) break;
    return true;
}

bool setSendBufferSize(int fd, int size) { return setSocketBuffer(SO_SNDBUF, fd, size); }

int bindFirstFreePort(bool reuse, sockaddr_in address, const std::vector<u16>& ports) {
    int fd = createTcpSocket();
    if (fd < 0) return -1;
    try {
        if (reuse) setReuseAddr(fd);
    } catch (...) {
        closeSocket(fd);
        throw;
    }
    for (u16 port : ports) {
        address.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    }
    SocketErrorSaver keep;  // the caller may want to know why the last bind failed
    closeSocket(fd);
    return -1;
}

int bindTcpSocket(sockaddr_in address) {
    return bindFirstFreePort(true, address, {ntohs(address.sin_port)});
}

int bindTcpSocketAnyPort(sockaddr_in address) {
    int fd = createTcpSocket();
    try {
        setReuseAddr(fd);
    } catch (...) {
        if (fd >= 0) closeSocket(fd);
        throw;
    }
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    SocketErrorSaver keep;
    closeSocket(fd);
    return -1;
}

}  // namespace kestiv
