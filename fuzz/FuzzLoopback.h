// Shared by the NAT fuzz targets: a non-blocking loopback listener and bounded reactor passes.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/SelectReactor.h"
#include "core/Types.h"

namespace kestiv::fuzz {

inline SelectReactor& reactor() { return *SelectReactor::instance(); }

// Runs at most `passes` reactor passes of at most 1 ms wait each.
inline void drive(int passes) {
    for (int i = 0; i < passes; ++i)
        if (reactor().work_pending(TimeValue(1000))) reactor().perform_work();
}

// A non-blocking listening socket on 127.0.0.1; `port` gets its port.
inline int listener(u16& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace kestiv::fuzz
