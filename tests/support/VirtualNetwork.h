// VirtualNetwork: a Network with a virtual clock that records what its node sends.
#pragma once

#include <map>
#include <unordered_set>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "net/Messages.h"
#include "net/Network.h"

namespace kestiv::test {

inline constexpr u64 VirtualStart = 1'700'000'000'000;  // ms

class VirtualNetwork;

// Hashes ids the way NodeId compares them: every invalid id alike.
struct NodeIdHash {
    size_t operator()(const NodeId& id) const {
        if (!id.valid) return 0;
        return size_t((u64(id.ip) << 32 | u64(id.cPort) << 16 | id.dPort) * 0x9E3779B97F4A7C15ull >> 16);
    }
};

// Carries packets between the VirtualNetworks that joined it (see VirtualSwitch.h).
class Fabric {
public:
    virtual ~Fabric() = default;
    virtual void deliver(const NodeId& from, const NodeId& to, Ptr<Packet> packet) = 0;
    virtual void connect(const NodeId& from, const NodeId& to) = 0;
    // `from` dropped its link to `to`; the far end learns it as a closed link.
    virtual void disconnect(const NodeId&, const NodeId&) {}
    // `member` queued an event to itself, due at `due`.
    virtual void queued(const NodeId&, u64) {}
};

// Links only the peers a test names, queues events by due time (equal times in posting order),
// and keeps every sent packet. Without a fabric nothing leaves it; with one, packets to linked
// peers, link requests and dropped links go through the fabric, and the fabric learns of every
// event the node queues to itself. Header-only so that fuzz targets can use it.
class VirtualNetwork : public Network {
public:
    struct Sent {
        NodeId to;
        Ptr<Packet> packet;
        bool delivered;  // the peer was linked
    };

    bool hasPeer(const NodeId& id) const override { return linked.count(id) != 0; }
    void connectPeer(const NodeId& id) override {
        connects.push_back(id);
        if (fabric) fabric->connect(me, id);
    }
    void dropPeer(const NodeId& id) override {
        if (!id.valid || linked.erase(id) == 0) return;
        drops.push_back(id);
        schedulePeerDroppedEvent(id, *this, 0);
        if (fabric) fabric->disconnect(me, id);
    }
    bool hasEvent() const override { return !queue.empty() && queue.begin()->first <= clock; }
    void newPacket(const NodeId& to, Ptr<Packet> packet) override {
        const bool delivered = hasPeer(to);
        if (record) sent.push_back({to, packet, delivered});
        if (fabric && delivered) fabric->deliver(me, to, packet);
    }
    void schedule(u64 delayMs, Ptr<Packet> event) override {
        const u64 due = delayMs > ~u64(0) - clock ? ~u64(0) : clock + delayMs;
        queue.emplace(due, event);
        if (fabric) fabric->queued(me, due);
    }
    Ptr<Packet> nextEvent() override {
        if (!hasEvent()) return nullptr;
        Ptr<Packet> p = queue.begin()->second;
        queue.erase(queue.begin());
        return p;
    }
    NodeId myId() const override { return me; }
    u64 nowMs() const override { return clock + u64(wallStep); }
    u64 steadyMs() const override { return clock; }

    // Sent packets of `type` (to `to` when given), in order.
    std::vector<Sent> sentOf(int type, const NodeId& to = NodeId()) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.packet->type() == type && (!to.valid || s.to == to)) out.push_back(s);
        return out;
    }
    // Due times (relative to now) of queued events of `type`.
    std::vector<u64> pendingOf(int type) const {
        std::vector<u64> out;
        for (const auto& [due, p] : queue)
            if (p->type() == type) out.push_back(due - clock);
        return out;
    }

    NodeId me{0x0A000001, 8001, 8000};
    u64 clock = VirtualStart;
    // How far the wall clock has been set away from `clock` (by hand, as a user may). `clock`
    // itself never steps: it orders the queue and stands for the time that only moves on.
    i64 wallStep = 0;
    std::unordered_set<NodeId, NodeIdHash> linked;
    std::vector<NodeId> connects, drops;
    std::vector<Sent> sent;
    bool record = true;  // long runs switch the log of sent packets off
    std::multimap<u64, Ptr<Packet>> queue;
    Fabric* fabric = nullptr;
};

// Peer ids for tests: peer(n) is 10.0.1.n (control port 9000 + n, data port 9500 + n).
inline NodeId peer(u32 n) { return NodeId(0x0A000100 + n, u16(9000 + n), u16(9500 + n)); }
inline const NodeId RootId(0x0A0000FE, 7001, 7000);

// The packet a node with id `sender` produces with a builder: from(p, [](Network& n) {...}).
template <typename Build>
Ptr<Packet> from(const NodeId& sender, Build build) {
    VirtualNetwork peerNet;
    peerNet.me = sender;
    build(peerNet);
    return peerNet.sent.back().packet;
}

// A local event of `type`; peer events carry `about`.
inline Ptr<Packet> event(u16 type, const NodeId& about = NodeId()) {
    if (type == msg::EventPeerLinked || type == msg::EventPeerClosed || type == msg::EventPeerDropped)
        return msg::makePeerEvent(type, NodeId(), about);
    u8 h[2];
    putBe16(h, type);
    return new Packet(NodeId(), 2, h, nullptr);
}

}  // namespace kestiv::test
