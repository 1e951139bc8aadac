// Throughput of two PacketStreams on one reactor over loopback, against a plain epoll loop that
// moves the same frames: the same 22-byte headers and payloads, each frame leaving in one gathered
// send, the same number of frames in flight, a receive buffer as large as the most the stream
// takes in one receive (the rest of a payload plus its scratch), reads until the socket is
// drained, and as many frames written per readiness as the socket takes, sent as soon as received
// frames open the window (as the stream's owner does from its packet callback).
// Runs alternate between the two sides; each side prints min, median and max of its throughput by
// the wall clock and by processor time (steadier on a busy machine), then the ratios of the
// medians, one `name: value unit` line each.
//
// Usage: bench_packet_stream [megabytes per run, default 512] [all|stream|plain] [both|64k|2k] [runs, default 7]
#include <sys/epoll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Bytes.h"
#include "core/PacketStream.h"
#include "core/SelectReactor.h"

using namespace kestiv;
using bench::die;

namespace {

constexpr u32 HeaderSize = 22;  // a 0x5000 frame header

// Bytes in flight between sender and receiver in both runs. A window far beyond the caches makes
// both runs measure memory traffic instead of the code under test.
constexpr u64 InFlight = 256 * 1024;

u64 windowFrames(u32 frameSize) { return std::max<u64>(1, InFlight / frameSize); }

struct Frame {
    explicit Frame(u32 payloadSize) : header(new Buffer(HeaderSize)), payload(new Buffer(payloadSize)) {
        std::memset(header->data(), 0, HeaderSize);
        u8* h = reinterpret_cast<u8*>(header->data());
        putBe16(h, 0x5000);
        putBe32(h + 12, payloadSize);
        std::memset(payload->data(), 0x5A, payloadSize);
    }
    u32 size() const { return header->size() + payload->size(); }
    Ptr<Buffer> header, payload;
};

// One stream sends frames, the other receives them; each received frame lets one more go.
class StreamRun {
public:
    StreamRun(const Frame& frame, u64 frames) : frame_(frame), frames_(frames) {}

    bench::Timing run() {
        int a = -1, b = -1;
        bench::tcpPair(a, b);
        sender_ = std::make_shared<PacketStream>(&reactor_, a, PacketStream::PacketCallback(),
                                                 makeCallback<&StreamRun::onClose>(this), 0);
        receiver_ = std::make_shared<PacketStream>(&reactor_, b, makeCallback<&StreamRun::onPacket>(this),
                                                   makeCallback<&StreamRun::onClose>(this), 0);
        const bench::Stopwatch watch;
        const u64 window = windowFrames(frame_.size());
        while (sent_ < frames_ && sent_ < window) sendOne();
        while (received_ < frames_) {
            if (reactor_.work_pending(TimeValue::fromSeconds(5))) reactor_.perform_work();
            else die("stalled");
        }
        const bench::Timing timing = watch.elapsed();
        sender_->close();
        receiver_->close();
        return timing;
    }

private:
    void sendOne() {
        if (!sender_->send(frame_.header, frame_.payload)) die("send");
        ++sent_;
    }
    void onPacket(std::shared_ptr<PacketStream>, int, Ptr<Buffer>, Ptr<Buffer> payload) {
        if (!payload || payload->size() != frame_.payload->size()) die("bad frame");
        ++received_;
        if (sent_ < frames_) sendOne();
    }
    void onClose(std::shared_ptr<PacketStream>, int) { die("stream closed"); }

    SelectReactor reactor_;
    std::shared_ptr<PacketStream> sender_, receiver_;
    const Frame& frame_;
    u64 frames_;
    u64 sent_ = 0, received_ = 0;
};

// The same frames through a level-triggered epoll loop with plain sendmsg() and recv().
class PlainRun {
public:
    PlainRun(const Frame& frame, u64 frames)
        : frame_(frame), frames_(frames), in_(PacketStream::Scratch::Capacity + frame.payload->size()) {}

    bench::Timing run() {
        bench::tcpPair(a_, b_);
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die("epoll_create1");
        control(EPOLL_CTL_ADD, b_, EPOLLIN);
        control(EPOLL_CTL_ADD, a_, 0);
        const bench::Stopwatch watch;
        writeSome();
        epoll_event ready[2];
        while (receivedBytes_ < frames_ * frame_.size()) {
            const int n = ::epoll_wait(ep_, ready, 2, 5000);
            if (n <= 0) die("epoll_wait");
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.fd == a_ && (ready[i].events & EPOLLOUT)) {
                    blocked_ = false;
                    control(EPOLL_CTL_MOD, a_, 0);
                    writeSome();
                }
                if (ready[i].data.fd == b_) readAll();
            }
        }
        const bench::Timing timing = watch.elapsed();
        ::close(ep_);
        ::close(a_);
        ::close(b_);
        return timing;
    }

private:
    void control(int op, int fd, u32 events) { bench::epollControl(ep_, op, fd, events); }

    // Drains the socket: reads until a read comes back short. Like the stream's owner, it sends
    // the next frames as soon as received ones complete.
    void readAll() {
        for (;;) {
            const long n = ::recv(b_, in_.data(), in_.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) die("recv");
            if (n < 0) return;
            receivedBytes_ += u64(n);
            writeSome();
            if (size_t(n) < in_.size()) return;
        }
    }

    // Writes frames while the window allows and the socket takes them, one sendmsg() each.
    void writeSome() {
        const u32 frameSize = frame_.size();
        const u64 window = windowFrames(frameSize);
        while (!blocked_ && sent_ < frames_ && sent_ < receivedBytes_ / frameSize + window) {
            iovec iov[2];
            int count = 0;
            u32 skip = offset_;
            for (const Buffer* part : {frame_.header.get(), frame_.payload.get()}) {
                if (skip >= part->size()) {
                    skip -= part->size();
                    continue;
                }
                iov[count++] = {part->data() + skip, part->size() - skip};
                skip = 0;
            }
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = size_t(count);
            const long n = ::sendmsg(a_, &m, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN) die("sendmsg");
                blocked_ = true;
                control(EPOLL_CTL_MOD, a_, EPOLLOUT);
                return;
            }
            offset_ += u32(n);
            if (offset_ == frameSize) {
                offset_ = 0;
                ++sent_;
            }
        }
    }

    const Frame& frame_;
    u64 frames_;
    std::vector<char> in_;
    int a_ = -1, b_ = -1, ep_ = -1;
    u64 sent_ = 0, receivedBytes_ = 0;
    u32 offset_ = 0;
    bool blocked_ = false;
};

bool streamOnly = false, plainOnly = false;
int runs = 7;

// Prints one side's figures: throughput by the wall clock and by processor time.
void printSide(const std::string& side, const std::vector<double>& wall, const std::vector<double>& cpu) {
    bench::printSpread(side.c_str(), bench::spreadOf(wall), "MB/s", 0);
    bench::printSpread((side + "_cpu").c_str(), bench::spreadOf(cpu), "MB/cpu-s", 0);
}

void compare(const std::string& name, u32 payloadSize, u64 megabytes) {
    const Frame frame(payloadSize);
    const u64 frames = (megabytes << 20) / frame.size();
    const double megs = double(frames * frame.size()) / 1e6;
    std::vector<double> stream, streamCpu, plain, plainCpu;
    for (int i = 0; i < runs; ++i) {
        if (!plainOnly) {
            const bench::Timing t = StreamRun(frame, frames).run();
            stream.push_back(megs / t.wall);
            streamCpu.push_back(megs / t.cpu);
        }
        if (!streamOnly) {
            const bench::Timing t = PlainRun(frame, frames).run();
            plain.push_back(megs / t.wall);
            plainCpu.push_back(megs / t.cpu);
        }
    }
    if (!plainOnly) printSide("packet_stream_" + name, stream, streamCpu);
    if (!streamOnly) printSide("plain_loop_" + name, plain, plainCpu);
    if (!plainOnly && !streamOnly) {
        std::printf("ratio_%s: %.2f x\n", name.c_str(), bench::spreadOf(stream).median / bench::spreadOf(plain).median);
        std::printf("ratio_%s_cpu: %.2f x\n", name.c_str(),
                    bench::spreadOf(streamCpu).median / bench::spreadOf(plainCpu).median);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const u64 megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::string side = argc > 2 ? argv[2] : "all";
    const std::string only = argc > 3 ? argv[3] : "both";
    runs = argc > 4 ? std::atoi(argv[4]) : 7;
    streamOnly = side == "stream";
    plainOnly = side == "plain";
    if (megabytes == 0 || runs <= 0 || (side != "all" && !streamOnly && !plainOnly) ||
        (only != "both" && only != "64k" && only != "2k")) {
        std::fprintf(stderr, "usage: %s [megabytes per run] [all|stream|plain] [both|64k|2k] [runs]\n", argv[0]);
        return 2;
    }
    if (only != "2k") compare("64k", 64 * 1024, megabytes);
    if (only != "64k") compare("2k", 2 * 1024, megabytes / 4 ? megabytes / 4 : 1);
    return 0;
}
