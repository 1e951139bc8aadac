// Throughput of two PacketStreams on one reactor over loopback, against a plain non-blocking
// send/recv loop moving the same bytes in the same blocks. Prints `name: value unit` lines.
//
// Usage: bench_packet_stream [megabytes per run, default 512] [all|stream|plain] [64k|2k]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Bytes.h"
#include "core/PacketStream.h"
#include "core/SelectReactor.h"

using namespace kestiv;

namespace {

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A connected loopback TCP pair, both ends non-blocking.
void connectedPair(int& a, int& b) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        die("listen");
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    b = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (b < 0) die("accept");
    ::close(l);
    if (::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes in flight between sender and receiver in both runs. A window far beyond the caches makes
// both runs measure memory traffic instead of the code under test.
constexpr u64 InFlight = 256 * 1024;

// One stream sends frames, the other receives them; each received frame lets one more go, so a
// fixed window of frames is in flight.
class StreamRun {
public:
    StreamRun(u32 payloadSize, u64 frames) : frames_(frames) {
        header_ = new Buffer(22);
        std::memset(header_->data(), 0, 22);
        u8* h = reinterpret_cast<u8*>(header_->data());
        putBe16(h, 0x5000);
        putBe32(h + 12, payloadSize);
        payload_ = new Buffer(payloadSize);
        std::memset(payload_->data(), 0x5A, payloadSize);
    }

    double run() {
        int a = -1, b = -1;
        connectedPair(a, b);
        sender_ = std::make_shared<PacketStream>(&reactor_, a, PacketStream::PacketCallback(),
                                                 makeCallback<&StreamRun::onClose>(this), 0);
        receiver_ = std::make_shared<PacketStream>(&reactor_, b, makeCallback<&StreamRun::onPacket>(this),
                                                   makeCallback<&StreamRun::onClose>(this), 0);
        const auto start = std::chrono::steady_clock::now();
        const u64 window = std::max<u64>(1, InFlight / (payload_->size() + 22));
        while (sent_ < frames_ && sent_ < window) sendOne();
        while (received_ < frames_) {
            if (reactor_.work_pending(TimeValue::fromSeconds(5))) reactor_.perform_work();
            else die("stalled");
        }
        const double seconds = secondsSince(start);
        sender_->close();
        receiver_->close();
        return seconds;
    }

private:
    void sendOne() {
        if (!sender_->send(header_, payload_)) die("send");
        ++sent_;
    }
    void onPacket(std::shared_ptr<PacketStream>, int, Ptr<Buffer>, Ptr<Buffer> payload) {
        if (!payload || payload->size() != payload_->size()) die("bad frame");
        ++received_;
        if (sent_ < frames_) sendOne();
    }
    void onClose(std::shared_ptr<PacketStream>, int) { die("stream closed"); }

    SelectReactor reactor_;
    std::shared_ptr<PacketStream> sender_, receiver_;
    Ptr<Buffer> header_, payload_;
    u64 frames_;
    u64 sent_ = 0, received_ = 0;
};

// The same bytes in the same blocks (header and payload of a frame as one block) through a
// poll() loop with plain send() and recv(), with the same bytes in flight.
double plainRun(u32 blockSize, u64 blocks) {
    int a = -1, b = -1;
    connectedPair(a, b);
    std::vector<char> out(blockSize, 0x5A), in(blockSize);
    const u64 total = u64(blockSize) * blocks;
    u64 sent = 0, received = 0;
    const auto start = std::chrono::steady_clock::now();
    while (received < total) {
        const u64 window = std::max<u64>(blockSize, InFlight / blockSize * blockSize);
        const bool mayWrite = sent < total && sent - received < window;
        pollfd fds[2] = {{a, short(mayWrite ? POLLOUT : 0), 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 5000) <= 0) die("poll");
        if (fds[1].revents & POLLIN) {
            long n = ::recv(b, in.data(), in.size(), 0);
            if (n > 0) received += u64(n);
            else if (n == 0 || errno != EAGAIN) die("recv");
        }
        if (fds[0].revents & POLLOUT) {
            const u64 at = sent % blockSize;
            const u64 room = std::min<u64>(blockSize - at, window - (sent - received));
            long n = ::send(a, out.data() + at, room, MSG_NOSIGNAL);
            if (n > 0) sent += u64(n);
            else if (errno != EAGAIN) die("send");
        }
    }
    const double seconds = secondsSince(start);
    ::close(a);
    ::close(b);
    return seconds;
}

bool streamOnly = false, plainOnly = false;
constexpr int Repeats = 5;

void compare(const char* name, u32 payloadSize, u64 megabytes) {
    const u32 frameSize = payloadSize + 22;
    const u64 frames = (megabytes << 20) / frameSize;
    const double megs = double(frames * frameSize) / 1e6;
    // Best of several alternating runs: the machine's noise only ever slows a run down.
    double stream = 0, plain = 0;
    for (int i = 0; i < Repeats; ++i) {
        if (!plainOnly) stream = std::max(stream, megs / StreamRun(payloadSize, frames).run());
        if (!streamOnly) plain = std::max(plain, megs / plainRun(frameSize, frames));
    }
    if (!plainOnly) std::printf("packet_stream_%s: %.0f MB/s\n", name, stream);
    if (!streamOnly) std::printf("plain_loop_%s: %.0f MB/s\n", name, plain);
    if (!plainOnly && !streamOnly) std::printf("ratio_%s: %.2f\n", name, stream / plain);
}

}  // namespace

int main(int argc, char** argv) {
    const u64 megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    streamOnly = argc > 2 && std::strcmp(argv[2], "stream") == 0;
    plainOnly = argc > 2 && std::strcmp(argv[2], "plain") == 0;
    if (megabytes == 0) {
        std::fprintf(stderr, "usage: %s [megabytes per run] [all|stream|plain] [64k|2k]\n", argv[0]);
        return 2;
    }
    const char* only = argc > 3 ? argv[3] : "";
    if (std::strcmp(only, "2k") != 0) compare("64k", 64 * 1024, megabytes);
    if (std::strcmp(only, "64k") != 0) compare("2k", 2 * 1024, megabytes / 4 ? megabytes / 4 : 1);
    return 0;
}
