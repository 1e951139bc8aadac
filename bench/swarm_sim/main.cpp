// Swarm simulation: N real membership and chunk exchange nodes, a root and a simulated network
// (upload capacity and uplink queue per node, a latency per pair) on a virtual clock, in one
// process without sockets. Runs the steady scenario, then the one where a share of the nodes
// leaves without notice, each in a process of its own, and prints one figure per line.
//
// Usage: bench_swarm_sim [--nodes N] [--seed S] [--scenario steady|churn|both] [--duration S]
//          [--chunk-size BYTES] [--k K] [--capacity X] [--mix SHARE:X] [--root-capacity X]
//          [--leave SHARE] [--leave-at S] [--join-spread S] [--prebuffer N]
//          [--latency MIN:MAX] [--stat-switches HEX] [--no-meter]

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Swarm.h"

using namespace kestiv;
using kestiv::swarm::Scenario;

namespace {

const char* Usage =
    "usage: bench_swarm_sim [--nodes N (100)] [--seed S (1)] [--scenario steady|churn|both (both)]\n"
    "         [--duration SECONDS (600)] [--chunk-size BYTES (50000)] [--k K (2)]\n"
    "         [--capacity X (2.0, in stream rates)] [--mix SHARE:X (0:1.2)] [--root-capacity X (0: unlimited)]\n"
    "         [--leave SHARE (0.2, churn run)] [--leave-at SECONDS (300)] [--join-spread SECONDS (60)]\n"
    "         [--prebuffer N (4)] [--latency MIN:MAX (20:150 ms)] [--stat-switches HEX (0)] [--no-meter]\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "bench_swarm_sim: %s\n%s", why.c_str(), Usage);
    std::exit(2);
}

double number(const char* text, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !(v >= lo && v <= hi)) usage(std::string("bad value ") + text);
    return v;
}

u64 whole(const char* text, u64 lo, u64 hi, int base = 10) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno || end == text || *end || text[0] == '-' || v < lo || v > hi) usage(std::string("bad value ") + text);
    return v;
}

// "A:B" into two parts.
std::pair<std::string, std::string> pair(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) usage(std::string("expected A:B, got ") + text);
    return {std::string(text, colon), std::string(colon + 1)};
}

void print(const char* scenario, const std::vector<swarm::Figure>& figures) {
    for (const auto& f : figures) std::printf("%s_%s: %.*f %s\n", scenario, f.name.c_str(), f.precision, f.value, f.unit.c_str());
    std::fflush(stdout);
}

// Each run in a child process, so that each peak memory figure is its own.
int runApart(const char* name, const Scenario& s) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        try {
            print(name, swarm::runSwarm(s));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_swarm_sim: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Scenario s;
    std::string scenario = "both";
    double leave = 0.2;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--no-meter") {
            s.meter = false;
            continue;
        }
        if (opt == "--help" || opt == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (i + 1 >= argc) usage("missing value for " + opt);
        const char* v = argv[++i];
        if (opt == "--nodes") s.nodes = u32(whole(v, 1, 100000));
        else if (opt == "--seed") s.seed = whole(v, 0, ~u64(0));
        else if (opt == "--scenario") scenario = v;
        else if (opt == "--duration") s.durationMs = whole(v, 1, 86400) * 1000;
        else if (opt == "--chunk-size") s.chunkSize = u32(whole(v, 1, 1 << 20));
        else if (opt == "--k") s.k = u32(whole(v, 1, 1000));
        else if (opt == "--capacity") s.capacity = number(v, 0.01, 1000);
        else if (opt == "--mix") {
            auto [share, x] = pair(v);
            s.slowShare = number(share.c_str(), 0, 1);
            s.slowCapacity = number(x.c_str(), 0.01, 1000);
        } else if (opt == "--root-capacity") s.rootCapacity = number(v, 0, 100000);
        else if (opt == "--leave") leave = number(v, 0, 1);
        else if (opt == "--leave-at") s.leaveAtMs = whole(v, 0, 86400) * 1000;
        else if (opt == "--join-spread") s.joinSpreadMs = whole(v, 0, 86400) * 1000;
        else if (opt == "--prebuffer") s.prebuffer = u32(whole(v, 1, 64));
        else if (opt == "--latency") {
            auto [lo, hi] = pair(v);
            s.minLatencyMs = u32(whole(lo.c_str(), 0, 10000));
            s.maxLatencyMs = u32(whole(hi.c_str(), s.minLatencyMs, 10000));
        } else if (opt == "--stat-switches") s.statSwitches = u16(whole(v, 0, 0xFFFF, 16));
        else usage("unknown option " + opt);
    }
    if (scenario != "steady" && scenario != "churn" && scenario != "both") usage("bad scenario " + scenario);

    int rc = 0;
    if (scenario != "churn") rc |= runApart("steady", s);
    if (scenario != "steady") {
        Scenario churn = s;
        churn.leaveShare = leave;
        rc |= runApart("churn", churn);
    }
    return rc;
}
