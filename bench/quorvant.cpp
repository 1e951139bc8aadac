// Upload cost of quorvant's broadcast session against a plain relay of the same bytes.
//
// A fast live ASF source (HTTP/1.0, an endless body) and a fast acknowledging broadcast server
// run on threads of their own. On the main thread, first a BroadcastSession (its media reader,
// its length-prefixed stream, the reactor) and then a plain poll() relay move the media from the
// source to the server as the same framed packets and read the same acknowledgements. Only the
// main thread is measured: its system calls (a per-thread perf counter of syscall entries, when
// the kernel lets us open one), its CPU time and the wall time. Runs alternate; each figure is
// printed as min, median and max, one per line, with the ratio of the medians.
//
// Usage: bench_quorvant [megabytes per run, default 256] [runs, default 5] [all|quorvant|relay]
// (one side alone is for profiling it).
#include <arpa/inet.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/BroadcastSession.h"
#include "core/Bytes.h"
#include "core/SelectReactor.h"

using namespace kestiv;

namespace {

constexpr u32 Block = 4096;
constexpr u32 Prefix = 30;                    // type, channel id, token
constexpr u32 MediaFrame = 4 + Prefix + 12 + Block;
constexpr u32 Accounted = Block + 4;          // a block as the session counts it
constexpr u32 HeaderObject = 600;
const char Channel[] = "bench-channel";       // 13 characters
const char Token[] = "bench-token-0001";      // 16 characters
const unsigned char HeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A blocking listener on 127.0.0.1 at a port the system chooses.
int listenLoopback(sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("listen");
    return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

std::string frame(u8 type, const std::string& body) {
    std::string p(4, '\0');
    putBe32(reinterpret_cast<u8*>(p.data()), u32(Prefix + body.size()));
    return p + char(type) + Channel + Token + body;
}

// A loopback listener whose one connection is served on a thread of its own.
class Counterpart {
public:
    explicit Counterpart(std::function<void(int)> serve) : fd_(listenLoopback(address_)) {
        thread_ = std::thread([this, serve] {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) die("accept");
            serve(conn);
            ::close(conn);
        });
    }
    ~Counterpart() {
        thread_.join();
        ::close(fd_);
    }
    const sockaddr_in& address() const { return address_; }

private:
    sockaddr_in address_;
    int fd_;
    std::thread thread_;
};

// The source: answers the request with an HTTP/1.0 header, one ASF stream header and then media
// bytes without end, in large blocking sends, until the reader goes away.
void serveAsf(int conn) {
    static const std::vector<char> ring = [] {
        std::vector<char> bytes(1 << 20);
        std::mt19937 random(7);
        for (char& c : bytes) c = char(random());
        return bytes;
    }();
    std::string request;
    char piece[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, piece, sizeof piece, 0);
        if (n <= 0) die("source request");
        request.append(piece, size_t(n));
    }
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n";
    head.append(reinterpret_cast<const char*>(HeaderGuid), 16);
    for (int i = 0; i < 8; ++i) head += char(i < 4 ? (HeaderObject >> (8 * i)) & 0xFF : 0);
    head += std::string(HeaderObject - 24, 'h') + std::string(50, 'd');
    bool open = sendAll(conn, head.data(), head.size());
    constexpr size_t Piece = 256 * 1024;
    for (size_t at = 0; open; at = (at + Piece) % ring.size()) open = sendAll(conn, ring.data() + at, Piece);
}

// The broadcast server: accepts the authentication and acknowledges every media block at once,
// all acknowledgements of one receive in one send.
void serveAcks(int conn) {
    std::vector<u8> in(1 << 18);
    size_t have = 0;
    std::string out;
    for (;;) {
        const ssize_t n = ::recv(conn, in.data() + have, in.size() - have, 0);
        if (n <= 0) return;
        have += size_t(n);
        size_t at = 0;
        while (have - at >= 4 && have - at >= 4 + getBe32(&in[at])) {
            const u32 length = getBe32(&in[at]);
            const u8* p = &in[at + 4];
            if (length >= Prefix && p[0] == 0) out += frame(2, "");
            if (length >= Prefix + 12 && p[0] == 5) {
                std::string body(12, '\0');
                std::memcpy(body.data(), p + Prefix, 8);
                putBe32(reinterpret_cast<u8*>(body.data()) + 8, length - Prefix - 12 + 4);
                out += frame(6, body);
            }
            at += 4 + length;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        if (!out.empty() && !sendAll(conn, out.data(), out.size())) return;
        out.clear();
    }
}

// Counts the system calls this thread makes, through the kernel's syscall-entry trace point.
class SyscallCounter {
public:
    SyscallCounter() {
        std::FILE* f = std::fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
        if (!f) f = std::fopen("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id", "r");
        unsigned long long id = 0;
        if (!f || std::fscanf(f, "%llu", &id) != 1) {
            if (f) std::fclose(f);
            return;
        }
        std::fclose(f);
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        attr.sample_period = 1;
        fd_ = int(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool available() const { return fd_ >= 0; }
    double count() const {
        u64 value = 0;
        if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return NAN;
        return double(value);
    }

private:
    int fd_ = -1;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Sample {
    double syscallsPerBlock;
    double cpuPerGB;
    double megabytesPerSecond;
};

// Takes the figures of a stretch of work on this thread between start() and stop(bytes).
class Meter {
public:
    explicit Meter(const SyscallCounter& counter) : counter_(counter) {}
    void start() {
        calls_ = counter_.count();
        cpu_ = threadCpuSeconds();
        wall_ = std::chrono::steady_clock::now();
    }
    Sample stop(u64 bytes) const {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        const double cpu = threadCpuSeconds() - cpu_;
        const double blocks = double(bytes) / Accounted;
        return {(counter_.count() - calls_) / blocks, cpu / (double(bytes) / 1e9), double(bytes) / 1e6 / wall};
    }

private:
    const SyscallCounter& counter_;
    double calls_ = 0;
    double cpu_ = 0;
    std::chrono::steady_clock::time_point wall_;
};

// Bytes acknowledged before measuring starts, so that connects and the stream header stay out.
constexpr u64 WarmUp = 8u << 20;

Sample sessionRun(const SyscallCounter& counter, u64 bytes) {
    Counterpart source(serveAsf);
    Counterpart server(serveAcks);
    SelectReactor reactor;
    // The highest bit rate: the flow control never drops a block from a server that keeps up.
    Ptr<BroadcastSession> session = new BroadcastSession(&reactor, source.address(), TimeValue::fromSeconds(5),
                                                         Channel, server.address(), Token, 0x7FFFFFFF);
    if (session->connect() != 0) die("session connect");
    auto runUntil = [&](u64 uploaded) {
        while (session->bytesUploaded() < uploaded) {
            if (session->state() == BroadcastSession::Failed) {
                std::fprintf(stderr, "session failed: %s\n", session->errorText().c_str());
                std::exit(1);
            }
            if (reactor.work_pending(TimeValue::fromSeconds(5))) reactor.perform_work();
        }
    };
    runUntil(WarmUp);
    Meter meter(counter);
    const u64 from = session->bytesUploaded();
    meter.start();
    runUntil(from + bytes);
    const Sample s = meter.stop(session->bytesUploaded() - from);
    if (session->bytesDropped() != 0) die("the session dropped blocks");
    session.reset();
    return s;
}

// A plain relay doing the same job with the fewest calls: large receives from the source, every
// complete block framed into one output buffer, one send of all of it, large receives of the
// acknowledgements.
class PlainRelay {
public:
    PlainRelay(const sockaddr_in& source, const sockaddr_in& server) {
        source_ = connectTo(source);
        server_ = connectTo(server);
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        const std::string auth = frame(0, "");
        if (!sendAll(source_, get.data(), get.size()) || !sendAll(server_, auth.data(), auth.size())) die("relay");
        in_.resize(64 * 1024);
        acks_.resize(64 * 1024);
    }
    ~PlainRelay() {
        ::close(source_);
        ::close(server_);
    }

    // Relays until `until` bytes (as the session counts them) are acknowledged.
    void runUntil(u64 until) {
        while (acked_ < until) {
            const bool full = out_.size() - sent_ >= (4u << 20);
            pollfd fds[2] = {{source_, short(full ? 0 : POLLIN), 0},
                             {server_, short(POLLIN | (sent_ < out_.size() ? POLLOUT : 0)), 0}};
            if (::poll(fds, 2, 5000) <= 0) die("relay poll");
            if (fds[0].revents & POLLIN) fromSource();
            if (fds[1].revents & POLLIN) fromServer();
            if (fds[1].revents & POLLOUT) toServer();
        }
    }
    u64 acked() const { return acked_; }

private:
    static int connectTo(const sockaddr_in& address) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            die("relay connect");
        return fd;
    }

    void fromSource() {
        const ssize_t n = ::recv(source_, in_.data() + have_, in_.size() - have_, MSG_DONTWAIT);
        if (n <= 0) die("relay source");
        have_ += size_t(n);
        size_t at = 0;
        if (!headerDone_) {
            const std::string_view seen(in_.data(), have_);
            const size_t end = seen.find("\r\n\r\n");
            if (end == std::string_view::npos || have_ < end + 4 + HeaderObject + 50) return;
            out_ += frame(4, std::string(in_.data() + end + 4, HeaderObject + 50));
            at = end + 4 + HeaderObject + 50;
            headerDone_ = true;
        }
        for (; have_ - at >= Block; at += Block) {
            const size_t from = out_.size();
            out_.resize(from + MediaFrame);
            u8* p = reinterpret_cast<u8*>(out_.data() + from);
            putBe32(p, MediaFrame - 4);
            p[4] = 5;
            std::memcpy(p + 5, Channel, 13);
            std::memcpy(p + 18, Token, 16);
            putBe64(p + 34, offset_);
            putBe32(p + 42, 0);
            std::memcpy(p + 46, in_.data() + at, Block);
            offset_ += Accounted;
        }
        std::memmove(in_.data(), in_.data() + at, have_ - at);
        have_ -= at;
        toServer();
    }

    void toServer() {
        if (sent_ == out_.size()) return;
        const ssize_t n = ::send(server_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) die("relay send");
        sent_ += size_t(n);
        if (sent_ == out_.size() || sent_ > (1u << 20)) {
            out_.erase(0, sent_);
            sent_ = 0;
        }
    }

    void fromServer() {
        const ssize_t n = ::recv(server_, acks_.data() + ackHave_, acks_.size() - ackHave_, MSG_DONTWAIT);
        if (n <= 0) die("relay acknowledgements");
        ackHave_ += size_t(n);
        size_t at = 0;
        while (ackHave_ - at >= 4 && ackHave_ - at >= 4 + getBe32(&acks_[at])) {
            const u32 length = getBe32(&acks_[at]);
            if (length >= Prefix + 12 && acks_[at + 4] == 6) acked_ += getBe32(&acks_[at + 4 + Prefix + 8]);
            at += 4 + length;
        }
        std::memmove(acks_.data(), acks_.data() + at, ackHave_ - at);
        ackHave_ -= at;
    }

    int source_ = -1;
    int server_ = -1;
    std::vector<char> in_;
    size_t have_ = 0;
    bool headerDone_ = false;
    std::string out_;
    size_t sent_ = 0;
    u64 offset_ = 0;
    std::vector<u8> acks_;
    size_t ackHave_ = 0;
    u64 acked_ = 0;
};

Sample relayRun(const SyscallCounter& counter, u64 bytes) {
    Counterpart source(serveAsf);
    Counterpart server(serveAcks);
    Sample s;
    {
        PlainRelay relay(source.address(), server.address());
        relay.runUntil(WarmUp);
        Meter meter(counter);
        const u64 from = relay.acked();
        meter.start();
        relay.runUntil(from + bytes);
        s = meter.stop(relay.acked() - from);
    }
    return s;
}

double pick(std::vector<Sample> samples, double Sample::*field, int which) {
    std::sort(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    if (which < 0) return samples.front().*field;
    if (which > 0) return samples.back().*field;
    return samples[samples.size() / 2].*field;
}

void print(const char* side, const std::vector<Sample>& samples) {
    struct Figure {
        const char* name;
        double Sample::*field;
        const char* format;
    };
    const Figure figures[] = {{"syscalls_per_block", &Sample::syscallsPerBlock, "%.2f"},
                              {"cpu_seconds_per_gb", &Sample::cpuPerGB, "%.3f s"},
                              {"throughput", &Sample::megabytesPerSecond, "%.0f MB/s"}};
    const char* which[] = {"min", "median", "max"};
    for (const Figure& f : figures) {
        for (int w = -1; w <= 1; ++w) {
            std::printf("%s_%s_%s: ", side, f.name, which[w + 1]);
            std::printf(f.format, pick(samples, f.field, w));
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const u64 megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string sides = argc > 3 ? argv[3] : "all";
    if (megabytes == 0 || runs <= 0 || (sides != "all" && sides != "quorvant" && sides != "relay")) {
        std::fprintf(stderr, "usage: %s [megabytes per run] [runs] [all|quorvant|relay]\n", argv[0]);
        return 2;
    }
    const u64 bytes = megabytes << 20;
    SyscallCounter counter;
    if (!counter.available()) std::fprintf(stderr, "no syscall counter (needs perf trace points): shown as nan\n");
    std::vector<Sample> session, relay;
    for (int i = 0; i < runs; ++i) {
        if (sides != "relay") session.push_back(sessionRun(counter, bytes));
        if (sides != "quorvant") relay.push_back(relayRun(counter, bytes));
    }
    if (!session.empty()) print("quorvant", session);
    if (!relay.empty()) print("plain_relay", relay);
    if (session.empty() || relay.empty()) return 0;
    std::printf("ratio_cpu_per_gb_median: %.2f\n",
                pick(session, &Sample::cpuPerGB, 0) / pick(relay, &Sample::cpuPerGB, 0));
    std::printf("ratio_syscalls_per_block_median: %.2f\n",
                pick(session, &Sample::syscallsPerBlock, 0) / pick(relay, &Sample::syscallsPerBlock, 0));
    std::printf("ratio_throughput_median: %.2f\n",
                pick(session, &Sample::megabytesPerSecond, 0) / pick(relay, &Sample::megabytesPerSecond, 0));
    return 0;
}
