// VirtualSwitch: carries packets between VirtualNetworks on one virtual clock.
#pragma once

#include <functional>
#include <map>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/VirtualNetwork.h"

namespace kestiv::test {

// When what one member hands to the network reaches another. The switch asks it once per packet
// that leaves a member on a link, so a model may also count what it carries.
class LinkModel {
public:
    virtual ~LinkModel() = default;
    // Arrival time of `packet`, handed to the network by `from` at `now`, at `to`.
    virtual u64 arrival(u64 now, const NodeId& from, const NodeId& to, const Packet& packet) = 0;
    // Arrival time of the close of `from`'s link to `to`, dropped at `now`: after what `from`
    // has already sent to `to`.
    virtual u64 closeArrival(u64 now, const NodeId& from, const NodeId& to) = 0;
    // When a link `from` asks for at `now` is up at both ends.
    virtual u64 linkUp(u64 now, const NodeId& from, const NodeId& to) = 0;
};

// Every member shares the switch's clock. A packet sent to a linked member arrives in its queue
// when the link model says (by default after a fixed latency), with its sender kept; it is
// dropped when the receiver does not link the sender back. A link request links both sides and
// each side then gets event 0x2002 (packets sent before that are dropped, as on a real network);
// a member that drops a link makes the far end see it closed (event 0x200A). A removed member
// vanishes without a word: nothing reaches it and its peers keep their links to it.
//
// run() takes the earliest due item (a member's queued packet, a link coming up or a close)
// from one agenda, so a step costs the same with ten members as with thousands, and equal due
// times keep the order in which they were posted: a run is deterministic and never waits.
class VirtualSwitch : public Fabric {
public:
    explicit VirtualSwitch(u64 latencyMs = 20) : fixed_(latencyMs), model_(&fixed_) {}

    // `poll` takes one due packet of `net`'s queue (for example DonetNode::pollNetwork).
    void add(VirtualNetwork& net, std::function<void()> poll);
    // `id` leaves without notice; its network is no longer polled and nothing more reaches it.
    void remove(const NodeId& id);
    // Replaces the fixed latency; the model must outlive the switch's use of it.
    void setModel(LinkModel* model) { model_ = model ? model : &fixed_; }

    void deliver(const NodeId& from, const NodeId& to, Ptr<Packet> packet) override;
    void connect(const NodeId& from, const NodeId& to) override;
    void disconnect(const NodeId& from, const NodeId& to) override;
    void queued(const NodeId& member, u64 due) override;
    // Runs every event due up to now + `ms`; the clock ends there.
    void run(u64 ms);

    u64 clock() const { return clock_; }
    bool has(const NodeId& id) const { return members_.count(id) != 0; }

private:
    struct Member {
        VirtualNetwork* net;
        std::function<void()> poll;
    };
    enum class Kind : u8 { Wake, Link, Close };
    struct Item {
        u64 due;
        u64 seq;
        Kind kind;
        NodeId a, b;  // Wake: a; Link: a asked for b; Close: a closed its link to b
        bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    class FixedLatency : public LinkModel {
    public:
        explicit FixedLatency(u64 ms) : ms_(ms) {}
        u64 arrival(u64 now, const NodeId&, const NodeId&, const Packet&) override { return now + ms_; }
        u64 closeArrival(u64 now, const NodeId&, const NodeId&) override { return now + ms_; }
        u64 linkUp(u64 now, const NodeId&, const NodeId&) override { return now + ms_; }

    private:
        u64 ms_;
    };

    void post(u64 due, Kind kind, const NodeId& a, const NodeId& b = NodeId());
    void wake(const NodeId& id);
    void link(const NodeId& a, const NodeId& b);
    void close(const NodeId& from, const NodeId& to);

    FixedLatency fixed_;
    LinkModel* model_;
    u64 clock_ = VirtualStart;
    u64 seq_ = 0;
    std::unordered_map<NodeId, Member, NodeIdHash> members_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> agenda_;
};

}  // namespace kestiv::test
