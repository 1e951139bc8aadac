/*
 * Runs one simulated swarm: a root and a set of client nodes on a virtual switch whose uplink
 * model sets per-node capacity and latency. Clients join at sorted random times, a share may
 * vanish at one set time, and the run then continues to the scenario's end. `Swarm::run` moves the
 * shared fabric clock forward with `runUntil` between these events. `join` wires each node's
 * network, membership node, player probe and DonetNode, and `poll` optionally times each node's
 * packet handling. `figures` then turns the probes' tallies, the model's traffic tables, the
 * root's counters and the process's cost into named figures.
 */
#include "Swarm.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <numeric>
#include <random>
#include <stdexcept>

#include "PlayerProbe.h"
#include "SwarmRoot.h"
#include "UplinkModel.h"
#include "core/MessageTypes.h"
#include "core/Random.h"
#include "overlay/DonetConfig.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/ScampNode.h"
#include "overlay/StatReporter.h"
#include "support/DonetHarness.h"
#include "support/VirtualSwitch.h"

namespace kestiv::swarm {

namespace {

const NodeId RootId(0x0AFFFFFE, 7001, 7000);

// Each index gets its own first field by adding n to a fixed base; the two port fields are the
// same for every client.
NodeId clientId(u32 n) { return NodeId(0x0A000001 + n, 9001, 9000); }

// The membership node's random source, one seeded generator per node.
class SeededRandom : public Random {
public:
    explicit SeededRandom(u64 seed) : gen_(seed) {}
    // Result lies in [base, base + span): base 3, span 4 gives 3 to 6; a span of zero or less
    // throws a string literal.
    int nextInt(int base, int span) override {
        if (span <= 0) throw "bad span";
        return base + int(gen_() % u64(span));
    }

private:
    std::mt19937_64 gen_;
};

// CPU time of the whole process, so it also counts the fabric, the model and the root, not only
// the clients.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
double peakMemoryMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

// Linear interpolation between ranks on a sorted copy. With 5 values and q = 0.95: pos = 3.8, lo =
// 3, hi = 4, result v[3] + 0.8 x (v[4] - v[3]). A single value gives lo = hi = 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double pos = q * double(v.size() - 1);
    const size_t lo = size_t(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

using SteadyClock = std::chrono::steady_clock;

// Time spent inside the nodes' own handling of their due packets.
// Time spent inside the nodes' own handling of their due packets: every tick, and one in
// MessageSample other packets, timed with the steady clock (cheap, no system call). On a busy
// machine a few samples also hold other processes' turns, so the figures are the median and
// the mean of the fastest 95 %.
struct WorkMeter {
    // Every tick is timed, but only each 32nd other packet. `unsampled` counts all of them so the
    // sampled mean can be scaled up to the whole.
    static constexpr u64 MessageSample = 32;
    std::vector<float> ticks, messages;  // microseconds
    u64 unsampled = 0;                   // every packet other than a tick
};

// {median, mean of the fastest 95 %} of `v`.
std::pair<double, double> robust(std::vector<float> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    // 95 % rounded down, at least one: 10 samples keep the 9 smallest, 1 sample keeps itself. For
    // an even count the median is the upper middle value.
    const size_t kept = std::max<size_t>(1, v.size() * 95 / 100);
    double sum = 0;
    for (size_t k = 0; k < kept; ++k) sum += v[k];
    return {v[v.size() / 2], sum / double(kept)};
}

// The pointers stay null until `join`. `leave` drops `node` and `scamp` but keeps `net` and
// `probe`, so a departed node's tallies can still be read.
struct SimNode {
    u32 index = 0;
    NodeId id;
    u64 joinMs = 0;
    u64 leftMs = 0;  // 0 while it stays
    std::shared_ptr<test::VirtualNetwork> net;
    Ptr<ScampNode> scamp;
    Ptr<PlayerProbe> probe;
    Ptr<DonetNode> node;
};

class Swarm {
public:
    explicit Swarm(const Scenario& s);
    ~Swarm();
    std::vector<Figure> run();

private:
    void join(SimNode& n);
    void leave(SimNode& n);
    void poll(SimNode& n);
    // `t` is an offset from `origin_`, and the fabric runs for the remaining span: with 1200 ms
    // elapsed and t = 5000 it runs 3800 ms.
    void runUntil(u64 t) { fabric_.run(t - (fabric_.clock() - origin_)); }
    std::vector<Figure> figures(double wallSeconds, double cpuSeconds) const;

    Scenario s_;
    // Two chunks a second, matching the probe's 500 ms chunk spacing. Every capacity is given as a
    // multiple of this rate.
    double streamRate_;  // bytes per second
    std::mt19937_64 rng_;
    test::VirtualSwitch fabric_;
    UplinkModel model_;
    // Fabric clock at construction. `fabric_` is declared earlier, so it is built first, and all
    // scenario times count from this value.
    u64 origin_;
    SwarmRoot root_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    WorkMeter meter_;
};

// The root's seed is derived from the scenario seed, so the same seed repeats the same run.
SwarmRoot::Options rootOptions(const Scenario& s) {
    SwarmRoot::Options o;
    o.chunkSize = s.chunkSize;
    o.k = s.k;
    o.settings = test::settingsRecord(RuntimeSettings::DefaultLateFetch, s.statSwitches, 1);
    o.seed = s.seed * 7919 + 1;
    return o;
}

Swarm::Swarm(const Scenario& s)
    : s_(s),
      streamRate_(2.0 * s.chunkSize),
      rng_(s.seed),
      model_(s.seed, s.minLatencyMs, s.maxLatencyMs),
      origin_(fabric_.clock()),
      root_(RootId, rootOptions(s)) {
    fabric_.setModel(&model_);
    model_.setRoot(RootId);
    model_.setCapacity(RootId, s.rootCapacity * streamRate_);
    fabric_.add(root_.net, [this] { root_.poll(); });
    root_.start();

    // Join offsets are uniform in [0, joinSpreadMs - 1], or all 0 when the spread is 0. They are
    // sorted, so node n joins at the n-th earliest time and `run` can join nodes in vector order.
    std::vector<u64> joins(s.nodes);
    std::uniform_int_distribution<u64> when(0, s.joinSpreadMs ? s.joinSpreadMs - 1 : 0);
    for (u64& t : joins) t = when(rng_);
    std::sort(joins.begin(), joins.end());
    std::vector<u32> order(s.nodes);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng_);
    // Rounds to nearest: slowShare 0.25 with 10 nodes gives 2.5 + 0.5, so 3 slow nodes.
    const u32 slow = u32(s.slowShare * s.nodes + 0.5);
    for (u32 n = 0; n < s.nodes; ++n) {
        auto node = std::make_unique<SimNode>();
        node->index = n;
        node->id = clientId(n);
        node->joinMs = joins[n];
        model_.setCapacity(node->id, streamRate_ * s.capacity);
        nodes_.push_back(std::move(node));
    }
    // Slow nodes are taken from a shuffled order, so slowness does not follow join order. Their
    // capacity overwrites the one set in the loop above.
    for (u32 k = 0; k < slow; ++k) model_.setCapacity(nodes_[order[k]]->id, streamRate_ * s.slowCapacity);
}

Swarm::~Swarm() {
    // Leave messages of the nodes torn down here go nowhere.
    for (auto& n : nodes_)
        if (n->net) n->net->fabric = nullptr;
    // Every fabric pointer is cut before any node is destroyed, so messages sent during teardown
    // are not delivered. The shared singletons go only after all nodes are gone.
    root_.net.fabric = nullptr;
    nodes_.clear();
    StatReporter::destroy();
    NodeStat::destroy();
    RuntimeSettings::destroy();
}

void Swarm::join(SimNode& n) {
    n.net = std::make_shared<test::VirtualNetwork>();
    n.net->me = n.id;
    n.net->record = false;
    SimNode* self = &n;
    // The callback holds a raw pointer to the SimNode. This stays valid because each SimNode lives
    // behind its own unique_ptr in `nodes_`, which is cleared only in the destructor.
    fabric_.add(*n.net, [this, self] { poll(*self); });
    // The link is recorded on both sides: the node's network lists the root, and the root links
    // the node.
    n.net->linked.insert(RootId);
    root_.link(n.id);
    n.scamp = new ScampNode(n.net, ScampConfig());
    n.scamp->random = Ptr<Random>(new SeededRandom(s_.seed * 1000003 + n.index));
    // The probe reads this node's network clock, so its due times follow the simulated time.
    n.probe = new PlayerProbe(&DonetConfig::defaults(), &n.net->clock, origin_, s_.prebuffer);
    n.node = new DonetNode(n.scamp, DonetConfig::defaults(), n.probe, {});
    n.scamp->join(RootId);
    n.node->join(RootId);
}

void Swarm::leave(SimNode& n) {
    // Settling first tallies every chunk due up to the leave time. After this point the probe is
    // never settled again.
    n.probe->settle();
    n.leftMs = fabric_.clock() - origin_;
    fabric_.remove(n.id);
    n.node = nullptr;  // its leave messages go nowhere: it vanished
    n.scamp = nullptr;
    // Dropping the queue discards packets already waiting for the vanished node.
    n.net->queue.clear();  // the network stays: the probe reads its clock
}

void Swarm::poll(SimNode& n) {
    // This reads the first queued packet's type, so the fabric is expected to poll only a node
    // with a packet due.
    const bool tick = n.net->queue.begin()->second->type == msg::EventDonetTick;
    // With metering off, or for an untimed non-tick packet, this polls without timing. The counter
    // is only advanced when metering is on, so the 32nd, 64th and later non-tick packets are the
    // timed ones.
    if (!s_.meter || (!tick && ++meter_.unsampled % WorkMeter::MessageSample != 0)) return n.node->pollNetwork();
    const auto t0 = SteadyClock::now();
    n.node->pollNetwork();
    const float us = std::chrono::duration<float, std::micro>(SteadyClock::now() - t0).count();
    (tick ? meter_.ticks : meter_.messages).push_back(us);
}

std::vector<Figure> Swarm::run() {
    const auto wall0 = SteadyClock::now();
    const double cpu0 = cpuSeconds();
    for (auto& n : nodes_) {
        runUntil(n->joinMs);
        join(*n);
    }
    // `leaving` rounds leaveShare x node count, chosen from a fresh shuffle. No one leaves when
    // the leave time is at or after the run's end.
    if (s_.leaveShare > 0 && s_.leaveAtMs < s_.durationMs) {
        runUntil(s_.leaveAtMs);
        std::vector<u32> order(nodes_.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng_);
        const u32 leaving = u32(s_.leaveShare * nodes_.size() + 0.5);
        for (u32 k = 0; k < leaving; ++k) leave(*nodes_[order[k]]);
    }
    runUntil(s_.durationMs);
    for (auto& n : nodes_)
        if (n->probe && !n->leftMs) n->probe->settle();
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    return figures(wall, cpuSeconds() - cpu0);
}

std::vector<Figure> Swarm::figures(double wall, double cpu) const {
    std::vector<Figure> f;
    auto add = [&](std::string name, double v, std::string unit, int precision) {
        f.push_back({std::move(name), v, std::move(unit), precision});
    };
    const double end = double(s_.durationMs);

    // The players.
    u64 due = 0, held = 0, hopSum = 0, afterLeaveDue = 0, afterLeaveHeld = 0;
    u32 hopMax = 0, neverStarted = 0;
    // `worst` starts at 1.0, so a run where no node had a chunk fall due reports 1.
    double worst = 1.0, nodeSeconds = 0;
    std::vector<double> startup;
    // The minute bucket that contains the leave time, by due time: leaving at 125000 ms picks
    // minute 2, which covers dues from 120000 to 179999 ms.
    const size_t leaveMinute = size_t(s_.leaveAtMs / 60000);
    for (const auto& n : nodes_) {
        // Node-seconds count each node's presence from join to leave, or to the run's end.
        nodeSeconds += ((n->leftMs ? double(n->leftMs) : end) - double(n->joinMs)) / 1000.0;
        if (!n->probe || !n->probe->started()) {
            if (!n->leftMs) ++neverStarted;  // a node that left early may not have started yet
            continue;
        }
        startup.push_back(double(n->probe->startMs() - n->probe->joinMs()) / 1000.0);
        u64 nodeDue = 0, nodeHeld = 0;
        const auto& minutes = n->probe->minutes();
        for (size_t m = 0; m < minutes.size(); ++m) {
            const Tally& t = minutes[m];
            nodeDue += t.due;
            nodeHeld += t.held;
            hopSum += t.hopSum;
            hopMax = std::max(hopMax, t.hopMax);
            if (m == leaveMinute && s_.leaveShare > 0) {
                afterLeaveDue += t.due;
                afterLeaveHeld += t.held;
            }
        }
        due += nodeDue;
        held += nodeHeld;
        if (nodeDue) worst = std::min(worst, double(nodeHeld) / double(nodeDue));
    }
    add("nodes", s_.nodes, "count", 0);
    add("seed", double(s_.seed), "-", 0);
    add("continuity_index", due ? double(held) / double(due) : 0, "share", 4);
    add("continuity_worst_node", worst, "share", 4);
    if (s_.leaveShare > 0)
        add("continuity_minute_after_leave", afterLeaveDue ? double(afterLeaveHeld) / double(afterLeaveDue) : 0,
            "share", 4);
    add("startup_delay_median", percentile(startup, 0.5), "s", 1);
    add("startup_delay_p95", percentile(startup, 0.95), "s", 1);
    add("nodes_never_started", neverStarted, "count", 0);
    double partners = 0, alive = 0;
    for (const auto& n : nodes_)
        if (n->node) {
            partners += n->node->partners().size();
            alive += 1;
        }
    add("partners_mean_at_end", alive ? partners / alive : 0, "partners", 1);
    add("hop_count_mean", held ? double(hopSum) / double(held) : 0, "hops", 2);
    add("hop_count_max", hopMax, "hops", 0);

    // The wire.
    const TrafficTable& rt = model_.rootTraffic();
    const TrafficTable& ct = model_.clientTraffic();
    u64 rootBytes = 0, clientBytes = 0, payload = 0, membership = 0, exchange = 0, reports = 0, other = 0;
    // Frame packets add their payload to `payload` and their wire bytes only to the root and
    // client totals. Every other type is sorted into reports, membership, exchange or other by its
    // high byte.
    for (u32 type = 0; type < rt.size(); ++type) {
        const u64 bytes = rt[type].bytes + ct[type].bytes;
        rootBytes += rt[type].bytes;
        clientBytes += ct[type].bytes;
        if (type == msg::MpegFrame) {
            payload += rt[type].payloadBytes + ct[type].payloadBytes;
            continue;
        }
        if (type == msg::DonetNodeReport || (type >> 8) == 0x69) reports += bytes;
        else if ((type >> 8) == 0x78) membership += bytes;
        else if ((type >> 8) == 0x79) exchange += bytes;
        else other += bytes;
    }
    const double all = double(rootBytes + clientBytes);
    const double frames = double(rt[msg::MpegFrame].packets + ct[msg::MpegFrame].packets);
    add("root_upload_share", all ? double(rootBytes) / all : 0, "share", 4);
    // The push and late shares count chunk payload only (chunk count x chunk size) against all
    // wire bytes.
    add("root_push_share", all ? double(root_.pushed) * s_.chunkSize / all : 0, "share", 4);
    add("root_late_share", all ? double(root_.lateFrames) * s_.chunkSize / all : 0, "share", 4);
    add("late_route_chunks", double(root_.lateFrames), "chunks", 0);
    add("late_route_chunk_share", frames ? double(root_.lateFrames) / frames : 0, "share", 4);
    const double pay = double(payload);
    add("control_overhead", pay ? double(membership + exchange + reports + other) / pay : 0, "bytes/byte", 5);
    add("overhead_exchange", pay ? double(exchange) / pay : 0, "bytes/byte", 5);
    const TrafficTable* tables[] = {&rt, &ct};
    u64 maps = 0;
    for (const TrafficTable* t : tables) maps += (*t)[msg::DonetBufferMap].bytes;
    add("overhead_buffer_maps", pay ? double(maps) / pay : 0, "bytes/byte", 5);
    add("overhead_membership", pay ? double(membership) / pay : 0, "bytes/byte", 5);
    add("overhead_reports", pay ? double(reports) / pay : 0, "bytes/byte", 5);
    add("frames_sent", frames, "frames", 0);
    add("wire_bytes", all, "bytes", 0);
    // Dividing by 1000 turns the model's wait into seconds, matching the "s" unit.
    add("uplink_longest_wait", model_.longestQueueWait() / 1000.0, "s", 2);

    // The run.
    add("peak_memory", peakMemoryMiB(), "MiB", 1);
    add("wall_time", wall, "s", 1);
    add("cpu_per_node_second", nodeSeconds ? cpu / nodeSeconds * 1e6 : 0, "us", 1);
    if (s_.meter) {
        const auto [tickMedian, tickMean] = robust(meter_.ticks);
        const auto [messageMedian, messageMean] = robust(meter_.messages);
        // This estimates total handling time: each tick is timed, so tick mean x tick count, plus
        // message mean x every non-tick packet. For example, 100 ticks at 5 us plus 3200 packets
        // at 2 us give 6900 us.
        const double work = tickMean * double(meter_.ticks.size()) + messageMean * double(meter_.unsampled);
        add("node_tick_work_median", tickMedian, "us", 2);
        add("node_tick_work_mean95", tickMean, "us", 2);
        add("node_message_work_median", messageMedian, "us", 2);
        add("node_message_work_mean95", messageMean, "us", 2);
        add("node_messages_per_node_second", nodeSeconds ? double(meter_.unsampled) / nodeSeconds : 0, "packets", 1);
        add("node_work_per_node_second", nodeSeconds ? work / nodeSeconds : 0, "us", 1);
    }
    return f;
}

}  // namespace

std::vector<Figure> runSwarm(const Scenario& scenario) {
    // Zero nodes or a zero chunk size would leave every rate and share meaningless, so they are
    // rejected before anything is built.
    if (scenario.nodes == 0 || scenario.chunkSize == 0 || scenario.capacity <= 0)
        throw std::invalid_argument("nodes, chunk size and capacity must be positive");
    Swarm swarm(scenario);
    return swarm.run();
}

}  // namespace kestiv::swarm
