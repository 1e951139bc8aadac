// Fuzzes PacketizedNetworkStream with arbitrary peer bytes over a socket pair: lengths, payloads,
// empty and oversized packets, cut-off frames. Every packet delivered must have a length within
// the bound, and the stream must end exactly once.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "broadcast/PacketizedNetworkStream.h"
#include "core/SelectReactor.h"
#include "platform/Socket.h"

using namespace kestiv;

namespace {

struct Sink {
    int ends = 0;
    void onPacket(Ptr<PacketizedNetworkStream> stream, Ptr<Buffer> payload) {
        if (payload->size() == 0 || payload->size() > PacketizedNetworkStream::MaxIncomingLength) __builtin_trap();
        stream->send(payload);  // echo, so the send path runs too
    }
    void onError(Ptr<PacketizedNetworkStream>) { ++ends; }
    void onClose(Ptr<PacketizedNetworkStream>) { ++ends; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return 0;
    SelectReactor reactor;
    Sink sink;
    Ptr<PacketizedNetworkStream> stream =
        new PacketizedNetworkStream(&reactor, fds[0], makeCallback<&Sink::onPacket>(&sink),
                                    makeCallback<&Sink::onError>(&sink), makeCallback<&Sink::onClose>(&sink));
    size_t written = 0;
    for (int pass = 0; pass < 100000 && sink.ends == 0; ++pass) {
        if (written < size) {
            const long n = sendSocket(fds[1], data + written, size - written);
            if (n > 0) written += size_t(n);
            if (written == size) shutdown(fds[1], SHUT_WR);
        } else if (size == 0 && pass == 0) {
            shutdown(fds[1], SHUT_WR);
        }
        char drain[65536];
        while (recvSocket(fds[1], drain, sizeof drain) > 0) {
        }
        if (reactor.work_pending(TimeValue(1000))) reactor.perform_work();
    }
    if (sink.ends != 1 || stream->isOpen()) __builtin_trap();
    stream.reset();
    close(fds[1]);
    return 0;
}
