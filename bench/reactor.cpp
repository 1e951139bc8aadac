// Cost of one reactor dispatch with N idle registered sockets beside one active loopback TCP pair,
// against a plain level-triggered epoll loop doing the same work.
//
// Each round passes one byte from end A to end B of the active pair: B's read handler takes it.
// Plain variant: B's handler sends the next byte on A at once (one wait, one dispatch a round).
// Toggle variant: B's handler turns A's write interest on; A's write handler sends the next byte
// and turns it off again (two waits, two dispatches a round), as a stream does when its socket is
// briefly full. Runs alternate between the two sides; each prints min, median and max of the
// nanoseconds per dispatch, then the ratio of the medians, one `name: value unit` line each.
//
// Usage: bench_reactor [runs, default 7] [N ...]   (N defaults to 10 100 1000 5000)
#include <sys/epoll.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/SelectReactor.h"

using namespace kestiv;
using bench::die;

namespace {

// How long one run keeps dispatching; long enough to hide the clock reads, short enough that a
// reactor whose cost grows with N still finishes.
constexpr double RunSeconds = 0.15;

void sendByte(int fd) {
    const char c = 'x';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) die("send");
}

void recvByte(int fd) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) die("recv");
}

// N socket pairs nobody writes to; one end of each is what gets registered.
struct IdleSockets {
    explicit IdleSockets(int n) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
            watched.push_back(sv[0]);
            others.push_back(sv[1]);
        }
    }
    ~IdleSockets() {
        for (int fd : watched) ::close(fd);
        for (int fd : others) ::close(fd);
    }
    std::vector<int> watched, others;
};

class Idle : public Event_Handler {
public:
    void handle_input(int) override { die("idle socket became readable"); }
    void handle_output(int) override { die("idle socket became writable"); }
    void handle_exception(int) override { die("idle socket failed"); }
    void handle_timeout(const TimeValue&, int) override {}
    void handle_notify() override {}
};

class ReactorRun : public Event_Handler {
public:
    ReactorRun(const IdleSockets& idle, bool toggle) : idle_(idle), toggle_(toggle) {}

    double run() {
        for (int fd : idle_.watched) reactor_.register_handler(fd, &idleHandler_, Reactor::ReadMask);
        bench::tcpPair(a_, b_);
        bench::noDelay(a_);
        reactor_.register_handler(b_, this, Reactor::ReadMask);
        if (toggle_) reactor_.register_handler(a_, this, Reactor::ReadMask);
        sendByte(a_);
        const auto start = bench::Clock::now();
        double seconds = 0;
        while (seconds < RunSeconds) {
            const u64 target = dispatches_ + 64;
            while (dispatches_ < target)
                if (reactor_.work_pending(TimeValue::fromMilliseconds(20))) reactor_.perform_work();
            seconds = bench::secondsSince(start);
        }
        for (int fd : idle_.watched) reactor_.remove_handler(fd, Reactor::AllMasks);
        reactor_.remove_handler(a_, Reactor::AllMasks);
        reactor_.remove_handler(b_, Reactor::AllMasks);
        ::close(a_);
        ::close(b_);
        return seconds * 1e9 / double(dispatches_);
    }

    void handle_input(int fd) override {
        if (fd != b_) die("wrong fd readable");
        ++dispatches_;
        recvByte(b_);
        if (toggle_) reactor_.register_handler(a_, this, Reactor::WriteMask);
        else sendByte(a_);
    }
    void handle_output(int fd) override {
        if (fd != a_) die("wrong fd writable");
        ++dispatches_;
        sendByte(a_);
        reactor_.remove_handler(a_, Reactor::WriteMask);
    }
    void handle_exception(int) override { die("exception"); }
    void handle_timeout(const TimeValue&, int) override {}
    void handle_notify() override {}

private:
    SelectReactor reactor_;
    Idle idleHandler_;
    const IdleSockets& idle_;
    bool toggle_;
    int a_ = -1, b_ = -1;
    u64 dispatches_ = 0;
};

// The same rounds on a bare epoll set, with a fixed event buffer as a hand-written loop has.
class EpollRun {
public:
    EpollRun(const IdleSockets& idle, bool toggle) : idle_(idle), toggle_(toggle) {}

    double run() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die("epoll_create1");
        for (int fd : idle_.watched) control(EPOLL_CTL_ADD, fd, EPOLLIN);
        bench::tcpPair(a_, b_);
        bench::noDelay(a_);
        control(EPOLL_CTL_ADD, b_, EPOLLIN);
        if (toggle_) control(EPOLL_CTL_ADD, a_, EPOLLIN);
        sendByte(a_);
        u64 dispatches = 0;
        epoll_event ready[64];
        const auto start = bench::Clock::now();
        double seconds = 0;
        while (seconds < RunSeconds) {
            const u64 target = dispatches + 64;
            while (dispatches < target) {
                const int n = ::epoll_wait(ep_, ready, 64, 20);
                if (n < 0 && errno != EINTR) die("epoll_wait");
                for (int i = 0; i < n; ++i) {
                    ++dispatches;
                    if (ready[i].data.fd == b_) {
                        recvByte(b_);
                        if (toggle_) control(EPOLL_CTL_MOD, a_, EPOLLIN | EPOLLOUT);
                        else sendByte(a_);
                    } else if (ready[i].data.fd == a_) {
                        sendByte(a_);
                        control(EPOLL_CTL_MOD, a_, EPOLLIN);
                    } else {
                        die("idle socket became ready");
                    }
                }
            }
            seconds = bench::secondsSince(start);
        }
        ::close(ep_);
        ::close(a_);
        ::close(b_);
        return seconds * 1e9 / double(dispatches);
    }

private:
    void control(int op, int fd, u32 events) { bench::epollControl(ep_, op, fd, events); }

    const IdleSockets& idle_;
    bool toggle_;
    int ep_ = -1, a_ = -1, b_ = -1;
};

void compare(int n, bool toggle, int runs) {
    const IdleSockets idle(n);
    std::vector<double> reactor, plain;
    for (int i = 0; i < runs; ++i) {
        reactor.push_back(ReactorRun(idle, toggle).run());
        plain.push_back(EpollRun(idle, toggle).run());
    }
    const std::string suffix = std::string(toggle ? "_toggle" : "") + "_n" + std::to_string(n);
    const bench::Spread r = bench::spreadOf(reactor), p = bench::spreadOf(plain);
    bench::printSpread(("reactor" + suffix).c_str(), r, "ns/dispatch", 0);
    bench::printSpread(("epoll_loop" + suffix).c_str(), p, "ns/dispatch", 0);
    std::printf("ratio%s: %.2f x\n", suffix.c_str(), r.median / p.median);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10, 100, 1000, 5000};
    if (runs <= 0 || std::find_if(sizes.begin(), sizes.end(), [](int n) { return n < 0; }) != sizes.end()) {
        std::fprintf(stderr, "usage: %s [runs] [N ...]\n", argv[0]);
        return 2;
    }
    // Two descriptors per idle socket pair.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (bool toggle : {false, true})
        for (int n : sizes) compare(n, toggle, runs);
    return 0;
}
