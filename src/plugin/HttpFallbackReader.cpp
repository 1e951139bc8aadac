#include "plugin/HttpFallbackReader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/NodeId.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/SocketWait.h"

namespace kestiv {

namespace {

using Clock = SteadyClock;

// The longest single wait of finish(), so that a stop request is seen soon.
constexpr int FinishStepMillis = 100;

// Milliseconds left until `deadline`, 0 once it has passed.
int millisUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Sends all of `data` on the non-blocking `fd`, waiting while the socket is full until `deadline`.
bool sendWhole(int fd, const char* data, size_t length, Clock::time_point deadline) {
    while (length > 0) {
        const long n = sendSocket(fd, data, length);
        if (n > 0) {
            data += n;
            length -= size_t(n);
        } else if (n < 0 && socketError() != WSAEWOULDBLOCK) {
            return false;
        } else if (!waitForSocket(fd, SocketReadiness::Writable, millisUntil(deadline))) {
            return false;
        }
    }
    return true;
}

// Closes a player connection so that the player keeps every byte sent: a socket closed with
// unread input (the player's request, which is never read) would reset the connection, and a
// reset throws away what the player has not read yet.
void closePlayer(int fd) {
    shutdownSocketSends(fd);
    char discard[4096];
    for (int i = 0; i < 16 && recvSocket(fd, discard, sizeof discard) > 0; ++i) {
    }
    closeSocket(fd);
}

}  // namespace

HttpFallbackReader::~HttpFallbackReader() {
    closeListener();
    if (playerSocket != -1) closePlayer(playerSocket);
}

void HttpFallbackReader::closeListener() {
    if (listenSocket != -1) closeSocket(listenSocket);
    listenSocket = -1;
}

std::string HttpFallbackReader::listen() {
    if (listenSocket == -1) {
        listenSocket = createTcpSocket();
        // Non-blocking, so that an accept after a ready wait cannot hang when the caller has gone.
        if (listenSocket == -1 || bindSocket(listenSocket, makeSockAddr(0x7F000001, 0)) != 0 ||
            kestiv::listenSocket(listenSocket, 1) != 0 || !setSocketNonBlocking(listenSocket)) {
            closeListener();
            return "";
        }
    }
    sockaddr_in bound{};
    if (!socketLocalAddress(listenSocket, bound)) {
        closeListener();
        return "";
    }
    return "http://" + ipToString(ntohl(bound.sin_addr.s_addr)) + ":" + std::to_string(ntohs(bound.sin_port)) + "/";
}

bool HttpFallbackReader::waitForPlayer(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (listenSocket != -1 && waitForSocket(listenSocket, SocketReadiness::Readable, millisUntil(deadline))) {
        if (acceptPlayer()) return true;
        // The connection went away between the poll and the accept: wait for another one.
        if (listenSocket == -1) return false;
        const int error = socketError();
        if (error != WSAEWOULDBLOCK && error != WSAECONNABORTED) return false;
    }
    return false;
}

bool HttpFallbackReader::acceptPlayer() {
    if (listenSocket == -1) return false;
    const int fd = acceptSocket(listenSocket, nullptr);  // non-blocking and close-on-exec
    if (fd == -1) return false;
    if (playerSocket != -1) closePlayer(playerSocket);
    playerSocket = -1;
    closeListener();
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    if (!sendWhole(fd, ReplyHeader, std::strlen(ReplyHeader), deadline)) {
        closeSocket(fd);
        return false;
    }
    playerSocket = fd;
    return true;
}

int HttpFallbackReader::write(const char* data, int len) {
    if (len < 0) return 0;
    // What was taken before a refused record still goes to the player.
    const bool taken = take(data, len);
    const bool sent = flush();
    return taken && sent ? len : 0;
}

bool HttpFallbackReader::take(const char* data, int len) {
    try {
        for (;;) {
            if (records.empty() || records.back()->complete()) records.push_back(new BufferReader);
            BufferReader& last = *records.back();
            const int n = last.append(data, len);
            if (n < 0) return false;
            held += size_t(n);
            data += n;
            len -= n;
            if (!last.complete()) return true;  // it took all that was left
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool HttpFallbackReader::flush() {
    while (!records.empty()) {
        if (playerSocket == -1) return false;
        BufferReader& first = *records.front();
        if (first.unsent() > 0) {
            const long n = sendSocket(playerSocket, first.unsentData(), size_t(first.unsent()));
            if (n > 0) {
                first.markSent(int(n));
                held -= size_t(n);
            } else if (n < 0 && socketError() != WSAEWOULDBLOCK) {
                return false;
            }
        }
        if (!first.done()) break;
        held -= size_t(first.held());
        records.pop_front();
    }
    return held <= MaxHeldBytes;
}

bool HttpFallbackReader::holdsPayload() const {
    return std::any_of(records.begin(), records.end(), [](const Ptr<BufferReader>& r) { return r->unsent() > 0; });
}

bool HttpFallbackReader::finish(int seconds, const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop && stop->load(); };
    for (;;) {
        if (!flush()) return false;
        if (!holdsPayload()) return true;
        const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (stopped()) return false;
            const int left = millisUntil(giveUp);
            if (waitForSocket(playerSocket, SocketReadiness::Writable, std::min(left, FinishStepMillis))) break;
            if (left <= FinishStepMillis) return false;
        }
    }
}

}  // namespace kestiv
