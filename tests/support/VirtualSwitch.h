// VirtualSwitch: carries packets between VirtualNetworks on one virtual clock.
#pragma once

#include <functional>
#include <map>
#include <utility>

#include "support/VirtualNetwork.h"

namespace kestiv::test {

// Every member shares the switch's clock. A packet sent to a linked member arrives in its queue
// after the latency, with its sender kept; a link request links both sides after the latency,
// and each side then gets event 0x2002 (packets sent before that are dropped, as on a real
// network). run() advances the clock from one due time to the next and lets each member take
// its due packets, so a run is deterministic and never waits.
class VirtualSwitch : public Fabric {
public:
    explicit VirtualSwitch(u64 latencyMs = 20) : latency_(latencyMs) {}

    // `poll` takes one due packet of `net`'s queue (for example DonetNode::pollNetwork).
    void add(VirtualNetwork& net, std::function<void()> poll);
    void deliver(const NodeId& from, const NodeId& to, Ptr<Packet> packet) override;
    void connect(const NodeId& from, const NodeId& to) override;
    // Runs every event due up to now + `ms`; the clock ends there.
    void run(u64 ms);

    u64 clock() const { return clock_; }

private:
    struct Member {
        VirtualNetwork* net;
        std::function<void()> poll;
    };

    u64 nextDue() const;
    void link(const NodeId& a, const NodeId& b);
    void setClock(u64 t);

    u64 latency_;
    u64 clock_ = VirtualStart;
    std::map<NodeId, Member> members_;
    std::multimap<u64, std::pair<NodeId, NodeId>> links_;  // due time -> the two ends
};

}  // namespace kestiv::test
