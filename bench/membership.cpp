// Membership overlay benchmark: N membership nodes and a simulated root on an in-memory network
// with a virtual clock. Prints view sizes, connectivity and message rates after the joins settle
// and again after a fifth of the nodes has left.
//
// Usage: bench_membership [N] [seed]   (N defaults to 200)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "core/Random.h"
#include "net/Messages.h"
#include "overlay/ScampNode.h"

using namespace kestiv;

namespace {

constexpr u64 LatencyMs = 20;          // one way, every link
constexpr u64 LinkSetupMs = 500;       // connectPeer until both ends report the link
constexpr u64 JoinIntervalMs = 1000;   // nodes join (and later leave) one by one
constexpr u64 SettleMs = 10 * 60000;   // after the joins, and after the leaves
constexpr u64 WindowMs = 5 * 60000;    // message rates are counted over the end of each settle
constexpr u64 RootBeatMs = 3000;       // the root's heartbeat period
constexpr u64 Never = ~u64(0);

class World;

// One participant's Network: its links, its timed queue, and its sends routed through the world.
class SimNetwork : public Network {
public:
    SimNetwork(World& world, NodeId id) : world_(world), me_(id) {}

    bool hasPeer(const NodeId& id) const override { return linked.count(id) != 0; }
    void connectPeer(const NodeId& id) override;
    void dropPeer(const NodeId& id) override;
    bool hasEvent() const override;
    void newPacket(const NodeId& to, Ptr<Packet> packet) override;
    void schedule(u64 delayMs, Ptr<Packet> event) override;
    Ptr<Packet> nextEvent() override;
    NodeId myId() const override { return me_; }
    u64 nowMs() const override;

    // Appends a packet that is due now.
    void post(Ptr<Packet> packet) { queue.emplace(nowMs(), std::move(packet)); }

    std::set<NodeId> linked;
    std::multimap<u64, Ptr<Packet>> queue;
    u64 membershipSent = 0;

private:
    World& world_;
    NodeId me_;
};

// A participant: a client with its membership node, or the root.
struct Participant {
    NodeId id;
    std::shared_ptr<SimNetwork> net;
    Ptr<ScampNode> node;  // null for the root
    bool alive = true;
};

// The discrete-event loop: everything that happens later is an action on the agenda.
class World {
public:
    u64 now = 1'700'000'000'000;

    void at(u64 due, std::function<void()> action) { agenda_.emplace(due, std::move(action)); }
    void runUntil(u64 end) {
        while (!agenda_.empty() && agenda_.begin()->first <= end) {
            auto it = agenda_.begin();
            now = it->first;
            std::function<void()> action = std::move(it->second);
            agenda_.erase(it);
            action();
        }
        now = end;
    }

    Participant* find(const NodeId& id) {
        auto it = byId.find(id);
        return it == byId.end() || !it->second->alive ? nullptr : it->second;
    }

    // Delivers in link order: equal due times keep the order in which they were posted.
    void deliver(const NodeId& from, const NodeId& to, Ptr<Packet> packet) {
        at(now + LatencyMs, [this, from, to, packet] {
            Participant* p = find(to);
            if (!p || !p->net->linked.count(from)) return;
            p->net->post(packet);
            poll(*p);
        });
    }
    // Both ends learn of the link at once; each posts event 0x2002.
    void connect(const NodeId& from, const NodeId& to) {
        at(now + LinkSetupMs, [this, from, to] {
            Participant* a = find(from);
            Participant* b = find(to);
            if (!a || !b) return;
            for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
                x->net->linked.insert(y->id);
                x->net->post(msg::makePeerEvent(msg::EventPeerLinked, x->id, y->id));
            }
            poll(*a);
            poll(*b);
        });
    }
    // The far end of a dropped link sees it close after what was already sent on it.
    void closeLater(const NodeId& from, const NodeId& to) {
        at(now + LatencyMs, [this, from, to] {
            Participant* p = find(to);
            if (!p || p->net->linked.erase(from) == 0) return;
            p->net->post(msg::makePeerEvent(msg::EventPeerClosed, to, from));
            poll(*p);
        });
    }
    void wake(u64 due, const NodeId& id) {
        at(due, [this, id] {
            if (Participant* p = find(id)) poll(*p);
        });
    }

    std::function<void(Participant&)> poll;
    std::map<NodeId, Participant*> byId;

private:
    std::multimap<u64, std::function<void()>> agenda_;
};

void SimNetwork::connectPeer(const NodeId& id) {
    if (!hasPeer(id)) world_.connect(me_, id);
}
void SimNetwork::dropPeer(const NodeId& id) {
    if (!id.valid || linked.erase(id) == 0) return;
    schedulePeerDroppedEvent(id, *this, 0);
    world_.closeLater(me_, id);
}
bool SimNetwork::hasEvent() const { return !queue.empty() && queue.begin()->first <= world_.now; }
void SimNetwork::newPacket(const NodeId& to, Ptr<Packet> packet) {
    if (packet->packetClass() == Packet::Scamp) ++membershipSent;
    if (hasPeer(to)) world_.deliver(me_, to, std::move(packet));
}
void SimNetwork::schedule(u64 delayMs, Ptr<Packet> event) {
    u64 due = delayMs > Never - world_.now ? Never : world_.now + delayMs;
    queue.emplace(due, std::move(event));
    if (due != Never) world_.wake(due, me_);
}
Ptr<Packet> SimNetwork::nextEvent() {
    if (!hasEvent()) return nullptr;
    Ptr<Packet> p = queue.begin()->second;
    queue.erase(queue.begin());
    return p;
}
u64 SimNetwork::nowMs() const { return world_.now; }

// The channel's root: answers hellos with a random joined node as contact and floods heartbeats.
class Root {
public:
    Root(World& world, u32 seed) : world_(world), gen_(seed) {
        self.id = NodeId(0x0A0000FE, 7001, 7000);
        self.net = std::make_shared<SimNetwork>(world, self.id);
        world.byId[self.id] = &self;
    }

    void handle(Ptr<Packet> p) {
        switch (p->type()) {
        case msg::ScampHello: return answerHello(p->sender());
        case msg::ScampUnsubscribe:
        case msg::EventPeerClosed: forget(p->type() == msg::EventPeerClosed ? msg::nodeIdAt(*p, 2) : p->sender()); return;
        default: return;
        }
    }
    void beat() {
        ++sequence_;
        for (const NodeId& client : self.net->linked) sendRootHeartbeat(sequence_, *self.net, client);
        world_.at(world_.now + RootBeatMs, [this] { beat(); });
    }
    void link(Participant& client) {
        self.net->linked.insert(client.id);
        client.net->linked.insert(self.id);
    }

    Participant self;

private:
    void answerHello(const NodeId& client) {
        std::vector<NodeId> others;
        for (const NodeId& j : joined_)
            if (j != client) others.push_back(j);
        NodeId contact = others.empty() ? client : others[gen_() % others.size()];
        joined_.insert(client);
        u8 h[msg::ContactLayout::Length] = {};
        putBe16(h, msg::ScampContact);
        contact.toWire(h + msg::ContactLayout::Contact);
        self.net->newPacket(client, new Packet(self.id, sizeof h, h, nullptr));
    }
    void forget(const NodeId& client) { joined_.erase(client); }

    World& world_;
    std::mt19937 gen_;
    std::set<NodeId> joined_;
    u64 sequence_ = 0;
};

// The engine loop's dispatch of the membership node's input (as the chunk exchange node does it).
void dispatch(ScampNode& node, Ptr<Packet> p) {
    if (node.state() == Node::Idle) return;
    if (p->packetClass() == Packet::Events) {
        if (p->type() == msg::EventPeerClosed || p->type() == msg::EventPeerDropped)
            node.removePeer(msg::nodeIdAt(*p, msg::PeerEventLayout::Peer));
        else
            node.parseEvent(p);
    } else if (p->packetClass() == Packet::Scamp) {
        node.parseScampPacket(p);
    }
}

struct Snapshot {
    double pvMean = 0, ivMean = 0;
    u32 pvMax = 0, ivMax = 0;
    bool connected = false;
    double largestShare = 0;
    u64 staleEntries = 0;  // view entries naming a node that has left
    u32 alive = 0;
};

u32 findRoot(std::vector<u32>& parent, u32 x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
}

Snapshot measure(std::vector<std::unique_ptr<Participant>>& clients) {
    Snapshot s;
    std::map<NodeId, u32> index;
    for (auto& c : clients)
        if (c->alive) index.emplace(c->id, u32(index.size()));
    s.alive = u32(index.size());
    std::vector<u32> parent(s.alive);
    std::iota(parent.begin(), parent.end(), 0u);
    for (auto& c : clients) {
        if (!c->alive) continue;
        const u32 self = index[c->id];
        for (const NodeList* view : {&c->node->partialView(), &c->node->inView()}) {
            for (const NodeId& m : view->ids()) {
                auto it = index.find(m);
                if (it == index.end()) {
                    ++s.staleEntries;
                    continue;
                }
                parent[findRoot(parent, self)] = findRoot(parent, it->second);
            }
        }
        s.pvMean += c->node->partialView().size();
        s.ivMean += c->node->inView().size();
        s.pvMax = std::max(s.pvMax, c->node->partialView().size());
        s.ivMax = std::max(s.ivMax, c->node->inView().size());
    }
    std::map<u32, u32> componentSize;
    for (u32 i = 0; i < s.alive; ++i) ++componentSize[findRoot(parent, i)];
    u32 largest = 0;
    for (auto& [r, n] : componentSize) largest = std::max(largest, n);
    s.pvMean /= s.alive;
    s.ivMean /= s.alive;
    s.connected = componentSize.size() == 1;
    s.largestShare = double(largest) / s.alive;
    return s;
}

u64 membershipSent(std::vector<std::unique_ptr<Participant>>& clients) {
    u64 sum = 0;
    for (auto& c : clients) sum += c->net->membershipSent;
    return sum;
}

void report(const char* phase, const Snapshot& s, double messagesPerNodeMinute) {
    std::printf("%s.nodes: %u count\n", phase, s.alive);
    std::printf("%s.ln_n: %.2f members\n", phase, std::log(double(s.alive)));
    std::printf("%s.c_plus_1_ln_n: %.2f members\n", phase, 4 * std::log(double(s.alive)));
    std::printf("%s.partial_view_mean: %.2f members\n", phase, s.pvMean);
    std::printf("%s.partial_view_max: %u members\n", phase, s.pvMax);
    std::printf("%s.in_view_mean: %.2f members\n", phase, s.ivMean);
    std::printf("%s.in_view_max: %u members\n", phase, s.ivMax);
    std::printf("%s.connected: %d bool\n", phase, s.connected ? 1 : 0);
    std::printf("%s.largest_component_share: %.3f fraction\n", phase, s.largestShare);
    std::printf("%s.stale_view_entries: %llu entries\n", phase, (unsigned long long)s.staleEntries);
    std::printf("%s.membership_messages: %.1f messages/node/min\n", phase, messagesPerNodeMinute);
}

// Counts the clients' membership messages over the last WindowMs before `end`.
double rateOver(World& world, std::vector<std::unique_ptr<Participant>>& clients, u64 end, u32 nodes) {
    world.runUntil(end - WindowMs);
    u64 before = membershipSent(clients);
    world.runUntil(end);
    return double(membershipSent(clients) - before) / nodes / (double(WindowMs) / 60000);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    const u32 seed = argc > 2 ? u32(std::strtoul(argv[2], nullptr, 10)) : 1;
    if (n < 2 || n > 20000) {
        std::fprintf(stderr, "usage: bench_membership [N (2..20000)] [seed]\n");
        return 2;
    }
    Random::instance();  // seeds the C library generator once; reseed for a repeatable run
    std::srand(seed);

    World world;
    Root root(world, seed);
    std::vector<std::unique_ptr<Participant>> clients;
    world.poll = [&root](Participant& p) {
        while (p.alive && p.net->hasEvent()) {
            Ptr<Packet> packet = p.net->nextEvent();
            if (p.node)
                dispatch(*p.node, std::move(packet));
            else
                root.handle(std::move(packet));
        }
    };
    for (long i = 0; i < n; ++i) {
        auto c = std::make_unique<Participant>();
        c->id = NodeId(0x0A010000 + u32(i), u16(10000 + i % 50000), u16(20000 + i % 40000));
        c->net = std::make_shared<SimNetwork>(world, c->id);
        c->node = new ScampNode(c->net, ScampConfig());
        world.byId[c->id] = c.get();
        Participant* p = c.get();
        world.at(world.now + u64(i) * JoinIntervalMs, [&root, &world, p] {
            root.link(*p);
            p->node->join(root.self.id);
            world.poll(*p);
        });
        clients.push_back(std::move(c));
    }
    root.beat();

    const u64 joinsDone = world.now + u64(n) * JoinIntervalMs;
    double rate = rateOver(world, clients, joinsDone + SettleMs, u32(n));
    report("joined", measure(clients), rate);

    // A fifth of the nodes leave, one by one; each closes its links after its goodbyes.
    std::mt19937 gen(seed);
    std::vector<Participant*> order;
    for (auto& c : clients) order.push_back(c.get());
    std::shuffle(order.begin(), order.end(), gen);
    const u32 leaving = u32(n) / 5;
    for (u32 i = 0; i < leaving; ++i) {
        Participant* p = order[i];
        world.at(world.now + u64(i) * JoinIntervalMs, [&world, p] {
            p->node->leave();
            for (const NodeId& peer : p->net->linked) world.closeLater(p->id, peer);
            p->net->linked.clear();
            p->alive = false;
        });
    }
    const u64 leavesDone = world.now + u64(leaving) * JoinIntervalMs;
    rate = rateOver(world, clients, leavesDone + SettleMs, u32(n) - leaving);
    report("left", measure(clients), rate);
    return 0;
}
