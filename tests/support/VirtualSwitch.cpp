/*
 * Runs the switch from one agenda of wakes, link-ups and closes, ordered by due time and then by
 * posting sequence. Member networks report through the Fabric callbacks, which ask the link model
 * for a time and post an item; run() pops items in order, moves the shared clock forward and
 * dispatches them. A wake polls a member while it has due events, and link and close put peer
 * events straight into the members' queues at the current time.
 */
#include "support/VirtualSwitch.h"

#include <stdexcept>

namespace kestiv::test {

void VirtualSwitch::add(VirtualNetwork& net, std::function<void()> poll) {
    // The member takes the switch's clock so its due times line up with the agenda's.
    net.clock = clock_;
    net.fabric = this;
    members_[net.me] = {&net, std::move(poll)};
    // Events queued before joining get a wake for the earliest of them only.
    if (!net.queue.empty()) post(net.queue.begin()->first, Kind::Wake, net.me);
}

void VirtualSwitch::remove(const NodeId& id) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    // Clearing the fabric stops the removed network from reporting its sends and events to the
    // switch.
    it->second.net->fabric = nullptr;
    members_.erase(it);
}

void VirtualSwitch::post(u64 due, Kind kind, const NodeId& a, const NodeId& b) {
    agenda_.push({due, seq_++, kind, a, b});
}

void VirtualSwitch::deliver(const NodeId& from, const NodeId& to, Ptr<Packet> packet) {
    // The bytes leave the sender whether or not the far end still takes them.
    const u64 due = model_->arrival(clock_, from, to, *packet);
    auto it = members_.find(to);
    // The packet is dropped when the receiver has left or does not link its sender back.
    if (it == members_.end() || !it->second.net->hasPeer(packet->sender)) return;
    it->second.net->queue.emplace(due, packet);
    post(due, Kind::Wake, to);
}

void VirtualSwitch::connect(const NodeId& from, const NodeId& to) {
    if (members_.count(to)) post(model_->linkUp(clock_, from, to), Kind::Link, from, to);
}

void VirtualSwitch::disconnect(const NodeId& from, const NodeId& to) {
    if (members_.count(to)) post(model_->closeArrival(clock_, from, to), Kind::Close, from, to);
}

void VirtualSwitch::queued(const NodeId& member, u64 due) { post(due, Kind::Wake, member); }

void VirtualSwitch::link(const NodeId& a, const NodeId& b) {
    if (!members_.count(a) || !members_.count(b)) return;
    // Both ends get the link and an EventPeerLinked due now, first a and then b.
    for (auto [self, other] : {std::make_pair(a, b), std::make_pair(b, a)}) {
        VirtualNetwork& net = *members_.at(self).net;
        net.linked.insert(other);
        net.queue.emplace(clock_, msg::makePeerEvent(msg::EventPeerLinked, self, other));
        post(clock_, Kind::Wake, self);
    }
}

void VirtualSwitch::close(const NodeId& from, const NodeId& to) {
    auto it = members_.find(to);
    // When the far end no longer links `from`, erase returns 0 and no close event is queued.
    if (it == members_.end() || it->second.net->linked.erase(from) == 0) return;
    it->second.net->queue.emplace(clock_, msg::makePeerEvent(msg::EventPeerClosed, to, from));
    post(clock_, Kind::Wake, to);
}

void VirtualSwitch::wake(const NodeId& id) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    // Copied: the member's poll may remove it (or others) from the switch.
    Member m = it->second;
    m.net->clock = clock_;
    while (m.net->hasEvent()) {
        m.poll();
        // Polling stops once the member has left the switch.
        if (!members_.count(id)) return;
    }
}

void VirtualSwitch::run(u64 ms) {
    const u64 end = clock_ + ms;
    // Generous: a member that re-arms an event due at once would otherwise spin for ever.
    for (u64 steps = 0; !agenda_.empty() && agenda_.top().due <= end; ++steps) {
        if (steps > 2'000'000'000) throw std::runtime_error("VirtualSwitch::run does not settle");
        const Item item = agenda_.top();
        agenda_.pop();
        // Items posted due earlier than the clock leave it where it is, so the clock never goes
        // back.
        if (item.due > clock_) clock_ = item.due;
        switch (item.kind) {
        case Kind::Wake: wake(item.a); break;
        case Kind::Link: link(item.a, item.b); break;
        case Kind::Close: close(item.a, item.b); break;
        }
    }
    // With the clock at 1000, run(50) handles items due up to 1050, then sets every clock to 1050
    // even if the last item was due at 1020.
    clock_ = end;
    for (auto& [id, m] : members_) m.net->clock = end;
}

}  // namespace kestiv::test
