// Fuzzes the ASF reader (LocalVlcConnector) with arbitrary response bodies served over loopback
// TCP: the stream header must be the Header Object plus 50 bytes and fit the buffer, blocks are
// 4096 bytes, and the reader ends by giving up or by the source's close. An odd first byte puts
// a Header Object GUID before the rest, so the fuzzer reaches past the first check.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "broadcast/LocalVlcConnector.h"
#include "core/SelectReactor.h"
#include "platform/Socket.h"

using namespace kestiv;

namespace {

struct Session {
    bool ended = false;
    void onHeader(const char* data, u32 n) {
        u32 size = 0;
        std::memcpy(&size, data + 16, 4);
        if (n > LocalVlcConnector::BlockSize || n < 80 || size + 50 != n) __builtin_trap();
    }
    void onBlock(const char*, u32 n) {
        if (n != LocalVlcConnector::BlockSize) __builtin_trap();
    }
    void onEnd() { ended = true; }
};

int listener(sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        __builtin_trap();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sockaddr_in address;
    static int listenFd = listener(address);
    SelectReactor reactor;
    Session session;
    const auto end = makeCallback<&Session::onEnd>(&session);
    Ptr<LocalVlcConnector> reader = new LocalVlcConnector(&reactor, address, makeCallback<&Session::onHeader>(&session),
                                                          makeCallback<&Session::onBlock>(&session), end, end);
    reader->connect();
    const int source = acceptSocket(listenFd, nullptr);  // the connect to loopback is already queued
    if (source < 0) __builtin_trap();
    static const char guid[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
    std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
    if (size > 0 && (data[0] & 1)) reply.append(guid, 16);
    if (size > 0) reply.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t written = 0;
    for (int pass = 0; pass < 100000 && !session.ended; ++pass) {
        if (written < reply.size()) {
            const long n = sendSocket(source, reply.data() + written, reply.size() - written);
            if (n > 0) written += size_t(n);
            if (written == reply.size()) shutdown(source, SHUT_WR);
        }
        char drain[4096];
        while (recvSocket(source, drain, sizeof drain) > 0) {
        }
        if (reactor.work_pending(TimeValue(1000))) reactor.perform_work();
    }
    if (!session.ended) __builtin_trap();
    reader.reset();
    close(source);
    return 0;
}
