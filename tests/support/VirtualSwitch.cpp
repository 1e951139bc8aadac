#include "support/VirtualSwitch.h"

#include <stdexcept>

namespace kestiv::test {

void VirtualSwitch::add(VirtualNetwork& net, std::function<void()> poll) {
    net.clock = clock_;
    net.fabric = this;
    members_[net.me] = {&net, std::move(poll)};
}

void VirtualSwitch::deliver(const NodeId&, const NodeId& to, Ptr<Packet> packet) {
    auto it = members_.find(to);
    if (it == members_.end() || !it->second.net->hasPeer(packet->sender)) return;
    it->second.net->queue.emplace(clock_ + latency_, packet);
}

void VirtualSwitch::connect(const NodeId& from, const NodeId& to) {
    if (members_.count(to)) links_.emplace(clock_ + latency_, std::make_pair(from, to));
}

void VirtualSwitch::link(const NodeId& a, const NodeId& b) {
    for (auto [self, other] : {std::make_pair(a, b), std::make_pair(b, a)}) {
        VirtualNetwork& net = *members_.at(self).net;
        net.linked.insert(other);
        net.queue.emplace(clock_, msg::makePeerEvent(msg::EventPeerLinked, self, other));
    }
}

u64 VirtualSwitch::nextDue() const {
    u64 due = links_.empty() ? ~u64(0) : links_.begin()->first;
    for (const auto& [id, m] : members_)
        if (!m.net->queue.empty() && m.net->queue.begin()->first < due) due = m.net->queue.begin()->first;
    return due;
}

void VirtualSwitch::setClock(u64 t) {
    clock_ = t;
    for (auto& [id, m] : members_) m.net->clock = t;
}

void VirtualSwitch::run(u64 ms) {
    const u64 end = clock_ + ms;
    // Generous: a member that re-arms an event due at once would otherwise spin for ever.
    for (u64 steps = 0;; ++steps) {
        if (steps > 100'000'000) throw std::runtime_error("VirtualSwitch::run does not settle");
        const u64 due = nextDue();
        if (due > end) break;
        if (due > clock_) setClock(due);
        while (!links_.empty() && links_.begin()->first <= clock_) {
            auto [a, b] = links_.begin()->second;
            links_.erase(links_.begin());
            link(a, b);
        }
        for (auto& [id, m] : members_)
            while (m.net->hasEvent()) m.poll();
    }
    setClock(end);
}

}  // namespace kestiv::test
