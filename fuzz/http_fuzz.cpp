// Fuzz target: arbitrary HTTP reply bytes, in arbitrary splits, to HttpReader (over a socket
// pair), to HttpFetch's reply handling (over loopback TCP) and to the keep-alive response parser.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/HttpFetch.h"
#include "core/HttpReader.h"
#include "core/PersistentHttpConnection.h"
#include "core/SelectReactor.h"

using namespace kestiv;

namespace {

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

SelectReactor& reactor() {
    static SelectReactor r;
    return r;
}

// True when a registered descriptor is ready now. (The reactor's own wait would round a zero
// time-out up to the next millisecond, which would make every run slow.)
bool anythingReady() {
    std::vector<pollfd> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        int mask = reactor().registered_mask(fd);
        if (mask) fds.push_back(pollfd{fd, short(((mask & 1) ? POLLIN : 0) | ((mask & 2) ? POLLOUT : 0)), 0});
    }
    return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
}

// Runs every callback that is due now, with a bound for a handler that keeps itself busy.
void pump() {
    for (int pass = 0; pass < 256 && anythingReady() && reactor().work_pending(TimeValue(0)); ++pass) {
        reactor().perform_work();
    }
}

// Cuts the reply into pieces whose sizes come from a small generator seeded by the input.
std::vector<std::string> cut(const std::string& reply, u8 seed) {
    std::vector<std::string> pieces;
    u32 state = seed * 2654435761u + 1;
    for (size_t at = 0; at < reply.size();) {
        state = state * 1103515245u + 12345u;
        size_t n = (state >> 16) % 8 == 0 ? 4096 : 1 + (state >> 16) % 97;
        pieces.push_back(reply.substr(at, n));
        at += n;
    }
    return pieces;
}

bool writeAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        long n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        pump();  // let the client drain its socket
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) return false;
    }
    return true;
}

void fuzzParser(const std::vector<std::string>& pieces) {
    ContentLengthResponse response;
    for (const std::string& piece : pieces) {
        for (size_t at = 0; at < piece.size();) {
            u32 n = std::min<u32>(u32(piece.size() - at), response.receiveLimit());
            ContentLengthResponse::Result r = response.feed(piece.data() + at, n);
            at += n;
            CHECK(response.header().size() < ContentLengthResponse::MaxHeader + ContentLengthResponse::ReceiveSize);
            if (r == ContentLengthResponse::Complete) {
                CHECK(response.body() && response.body()->size() <= ContentLengthResponse::MaxBody);
                CHECK(response.status() >= 0);
            }
            if (r != ContentLengthResponse::Incomplete) response.reset();
        }
    }
}

struct ReaderOwner {
    std::shared_ptr<HttpReader> reader;
    u32 size = 0;
    int calls = 0;
    void onHeader(int, int length, HttpReader::Bytes buffer) {
        ++calls;
        CHECK(length >= 4 && size_t(length) <= buffer->size() && buffer->size() < size);
        CHECK(std::memcmp(buffer->data() + length - 4, "\r\n\r\n", 4) == 0);
        reader.reset();
    }
    void onError(int) {
        ++calls;
        reader.reset();
    }
};

void fuzzReader(const std::vector<std::string>& pieces, u32 size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    ReaderOwner owner;
    owner.size = size;
    owner.reader = std::make_shared<HttpReader>(&reactor(), sv[0], makeCallback<&ReaderOwner::onHeader>(&owner),
                                                makeCallback<&ReaderOwner::onError>(&owner), TimeValue::Never, size);
    for (const std::string& piece : pieces) {
        if (owner.calls || !writeAll(sv[1], piece)) break;
        pump();
    }
    ::close(sv[1]);
    pump();
    CHECK(owner.calls == 1);
    ::close(sv[0]);
}

struct FetchOwner {
    Ptr<HttpFetch> fetch;
    u32 maxSize = 0;
    int calls = 0;
    void onOk(const std::string&, HttpFetch::Bytes body) {
        ++calls;
        CHECK(body->size() < maxSize);
        fetch.reset();
    }
    void onFail(const std::string&) {
        ++calls;
        fetch.reset();
    }
};

int listener(u16& port) {
    static int fd = -1;
    static u16 boundPort = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            __builtin_trap();
        }
        boundPort = ntohs(a.sin_port);
    }
    port = boundPort;
    return fd;
}

void fuzzFetch(const std::vector<std::string>& pieces, u32 maxSize) {
    u16 port = 0;
    int listenFd = listener(port);
    FetchOwner owner;
    owner.maxSize = maxSize;
    owner.fetch = new HttpFetch(&reactor(), "http://127.0.0.1:" + std::to_string(port) + "/f", maxSize,
                                makeCallback<&FetchOwner::onOk>(&owner), makeCallback<&FetchOwner::onFail>(&owner),
                                TimeValue::Never);
    CHECK(owner.fetch->start() == 0);
    pollfd p{listenFd, POLLIN, 0};
    CHECK(::poll(&p, 1, 1000) == 1);
    int server = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    CHECK(server >= 0);
    // The request goes out once the connect has completed on the client's side.
    std::string request;
    for (int pass = 0; pass < 100 && request.find("\r\n\r\n") == std::string::npos; ++pass) {
        pump();
        char buffer[512];
        long n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) request.append(buffer, size_t(n));
    }
    CHECK(request.find("\r\n\r\n") != std::string::npos);
    for (const std::string& piece : pieces) {
        if (owner.calls || !writeAll(server, piece)) break;
        pump();
    }
    ::shutdown(server, SHUT_WR);
    for (int pass = 0; pass < 100 && owner.calls == 0; ++pass) pump();
    CHECK(owner.calls == 1);
    ::close(server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const u8 selector = data[0];
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<std::string> pieces = cut(reply, data[1]);
    const u32 cap = 16 + u32(selector) * 17;  // 16 to 4351: the caps are reached either way
    fuzzParser(pieces);
    fuzzReader(pieces, cap);
    // A TCP connection per run is slow and uses a port: only a share of the inputs takes it.
    if (selector % 4 == 0) fuzzFetch(pieces, cap);
    return 0;
}
