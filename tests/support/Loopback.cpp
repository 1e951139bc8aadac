/*
 * Loopback TCP helpers for tests built on poll and non-blocking calls. Every wait is bounded by a
 * deadline taken from a TimeValue limit, so a silent peer ends a test instead of hanging it.
 * waitFor and readInto are the shared core: reads and sends pass MSG_DONTWAIT and fall back to
 * poll when the socket would block. Listener, accept and connected-pair helpers report setup
 * failures through gtest and return empty objects. fillSendBuffer and peerClosed use Linux socket
 * ioctls to tell a full or closed socket from a busy one.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/CrossPlatform.h"

namespace kestiv::test {

namespace {

// Waits for `events` on `fd` until `deadline`; true when they came.
bool waitFor(int fd, short events, TimeValue deadline) {
    for (;;) {
        const TimeValue now = TimeValue::steadyNow();
        if (now > deadline) return false;
        pollfd p{fd, events, 0};
        // The poll lasts at most one second, so an EINTR or an early wake just loops and rechecks
        // the deadline. The extra millisecond keeps a sub-millisecond remainder from becoming a
        // zero-length poll; 2500 ms left gives a 1000 ms poll.
        int ms = int(std::min<u64>((deadline - now).milliseconds() + 1, 1000));
        int n = ::poll(&p, 1, ms);
        // Any revents counts, an error or hang-up included; the caller's next call then shows
        // which it was.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// EINTR is treated like a full or empty socket, so an interrupted call is retried after a wait
// instead of ending the transfer.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Reads until `n` bytes are in `out`, the peer closes, an error, or `deadline`. Works on blocking
// sockets too: every read is non-blocking.
void readInto(int fd, std::string& out, std::size_t n, TimeValue deadline) {
    char buffer[16384];
    while (out.size() < n) {
        // Asks only for what is still missing, so no more than n bytes are ever returned.
        long got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), MSG_DONTWAIT);
        // A 0 return (peer closed), a real error, or a passed deadline ends reading with what has
        // arrived so far.
        if (got > 0) {
            out.append(buffer, std::size_t(got));
        } else if (got == 0 || !wouldBlock() || !waitFor(fd, POLLIN, deadline)) {
            return;
        }
    }
}

}  // namespace

sockaddr_in loopbackAddress(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

u16 localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // 0 on failure, the same value an unbound socket reports.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

LoopbackListener listenOnLoopback(int backlog) {
    LoopbackListener l;
    l.fd.reset(createTcpSocket());
    sockaddr_in a = loopbackAddress(0);
    // Binding port 0 lets the system choose; localPort reads the choice back afterwards.
    if (!l.fd || bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(l.fd.get(), backlog) != 0) {
        ADD_FAILURE() << "cannot listen on loopback, errno " << errno;
        // The failed socket closes with `l`; the caller gets an empty descriptor and port 0.
        return LoopbackListener{};
    }
    l.port = localPort(l.fd.get());
    return l;
}

Fd acceptWithin(int listenFd, TimeValue limit) {
    const TimeValue deadline = TimeValue::steadyNow() + limit;
    while (waitFor(listenFd, POLLIN, deadline)) {
        int fd = acceptSocket(listenFd, nullptr);
        if (fd >= 0) return Fd(fd);
        // Accept can still fail after readiness, for example when the pending connection was
        // aborted; those cases retry until the deadline, and any other error gives up.
        if (socketError() != WSAEWOULDBLOCK && socketError() != WSAECONNABORTED) break;
    }
    return Fd();
}

SocketPair connectedPair() {
    // A backlog of 1 is enough for the single connection; the listener closes when this function
    // returns, after the accept.
    LoopbackListener l = listenOnLoopback(1);
    SocketPair pair;
    pair.client.reset(createTcpSocket());
    sockaddr_in target = l.address();
    if (!pair.client || connectSocket(pair.client.get(), target) != 0) {
        ADD_FAILURE() << "cannot connect on loopback, errno " << errno;
        return SocketPair{};
    }
    // Only after connect returns is the client made non-blocking.
    setNonBlocking(pair.client.get());
    pair.server = acceptWithin(l.fd.get());
    // On failure the pair still carries its client, with an empty server.
    if (!pair.server) ADD_FAILURE() << "no connection to accept on loopback";
    return pair;
}

u16 unusedPort() {
    // The listener closes on return, leaving the port unbound.
    LoopbackListener l = listenOnLoopback(1);
    return l.port;
}

u32 freeLoopbackAddress(u16 port) {
    std::random_device seed;
    std::mt19937 gen(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        const u32 address = 0x7F500000 + gen() % (40u << 16);
        if ((address & 0xFF) == 0 || (address & 0xFF) == 0xFF) continue;
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopbackAddress(port);
        a.sin_addr.s_addr = htonl(address);
        // The probe socket closes at the end of each attempt, so the port is only shown free, not
        // held. After 64 failed binds the result is 0.
        if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return address;
    }
    return 0;
}

bool sendAll(int fd, const std::string& data, TimeValue limit) {
    const TimeValue deadline = TimeValue::steadyNow() + limit;
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        long n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && wouldBlock()) {
            // Waits for room and gives up when the deadline passes first.
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            // A zero-byte send or a real error.
            return false;
        }
    }
    return true;
}

std::string recvExactly(int fd, std::size_t n, TimeValue limit) {
    std::string out;
    readInto(fd, out, n, TimeValue::steadyNow() + limit);
    return out;
}

std::string recvUntilClosed(int fd, TimeValue limit) {
    std::string out;
    // With the largest size as target, only close, error or deadline end the read.
    readInto(fd, out, std::numeric_limits<std::size_t>::max(), TimeValue::steadyNow() + limit);
    return out;
}

std::string readAvailable(int fd) {
    std::string out;
    char buffer[16384];
    for (;;) {
        long got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A closed peer and an error end the read just as an empty socket does.
        if (got <= 0) return out;
        out.append(buffer, std::size_t(got));
    }
}

size_t fillSendBuffer(int fd) {
    int small = 4096;
    // A small send buffer fills after a few sends; Linux applies its own minimum and doubles the
    // value.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string filler(4096, 'x');
    size_t total = 0;
    const TimeValue deadline = TimeValue::steadyNow() + TimeValue::fromSeconds(WaitLimitSeconds);
    for (;;) {
        long n;
        while ((n = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) total += size_t(n);
        // The inner loop stopped on a full socket; any other error ends filling with the total so
        // far.
        if (!wouldBlock()) return total;
        // Full for good once the peer has acknowledged everything sent (so no acknowledgement
        // still on its way can free room) and what is left cannot go: the peer's window is shut.
        int queued = 0, unsent = 0;
        while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 &&
               queued != unsent && TimeValue::steadyNow() < deadline) {
            // A poll with no events only sleeps for 1 ms between the two queue readings.
            pollfd p{fd, 0, 0};
            ::poll(&p, 1, 1);
        }
        // A one-byte probe: if it goes, room has opened and the outer loop fills again.
        n = ::send(fd, filler.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) total += size_t(n);
        // Refused while bytes wait unsent means the peer's window is shut, so the buffer is full
        // for good.
        if (n < 0 && unsent > 0) return total;
        if (TimeValue::steadyNow() >= deadline) return total;
    }
}

int bytesWaiting(int fd) {
    int n = 0;
    // -1 when the ioctl fails.
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool peerClosed(int fd) {
    char buffer[16384];
    for (;;) {
        long got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Pending data is thrown away until recv reports a close or an error.
        if (got > 0) continue;
        if (got == 0) return true;
        // An empty open socket gives false; a reset or other error gives true.
        return !wouldBlock();
    }
}

}  // namespace kestiv::test
