#include "overlay/ScampNode.h"

#include <algorithm>

#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;

namespace {
constexpr u64 Never = ~u64(0);

u64 timesSaturating(u64 value, u64 factor) { return value > Never / factor ? Never : value * factor; }
}  // namespace

ScampNode::ScampNode(std::shared_ptr<Network> net, ScampConfig cfg)
    : Node(std::move(net)), config_(cfg), statManager_(new StatManager) {}

void ScampNode::join(const NodeId& rootId) {
    startTimers();
    root_ = rootId;
    // A restarted root counts its heartbeats from the start again, and its silence is measured
    // from this join: the next root check must not take the join itself for a silent root.
    lastRootSequence_ = 0;
    lastRootHeartbeatTime_ = steadyNow();
    StatReporter::instance()->init(root_, network_);
    sendScampHello(helloMarker_, *network_, root_);
    state_ = HelloSent;
}

void ScampNode::leave() {
    // With four or more InView members, hand the first ones over to PartialView members so the
    // overlay keeps their edges: IV[i] is told to take PV[i mod |PV|] instead of this node.
    u32 i = 0;
    if (!partialView_.empty()) {
        for (; 2 * i + 3 < inView_.size(); ++i)
            sendReplacement(partialView_.at(i % partialView_.size()), *network_, inView_.at(i));
    }
    for (u32 j = i; j < inView_.size(); ++j) sendUnsubscribe(*network_, inView_.at(j));
    for (u32 j = 0; j < partialView_.size(); ++j) sendUnsubscribe(*network_, partialView_.at(j));
    sendUnsubscribe(*network_, root_);
    timersStarted_ = false;
    state_ = Idle;
    pendingLeases_.clear();
}

void ScampNode::setIdle() {
    state_ = Idle;
    pendingLeases_.clear();
}

void ScampNode::pollNetwork() {
    Ptr<Packet> packet = network_->nextEvent();
    if (!packet || state_ == Idle) return;
    switch (packet->packetClass()) {
    case Packet::Events:
        // The echo of this node's own dropPeer: the peer is already gone from both views.
        if (packet->type() == msg::EventPeerDropped) return;
        parseEvent(packet);
        return;
    case Packet::Scamp:
        parseScampPacket(packet);
        return;
    default:
        return;  // a peer's exchange or media traffic has no meaning for membership alone
    }
}

void ScampNode::startTimers() {
    if (timersStarted_) return;
    if (config_.heartbeatPeriod != 0) scheduleHeartbeatEvent(*network_, config_.heartbeatPeriod);
    if (u64 period = membershipPeriod(); period != 0) scheduleResubscribeEvent(*network_, period);
    if (config_.rootSilencePeriod != Never) scheduleRootCheckEvent(*network_, config_.rootSilencePeriod);
    timersStarted_ = true;
    state_ = Idle;
}

u64 ScampNode::membershipPeriod() const {
    u32 fromSettings = RuntimeSettings::instance()->membershipPeriodMs(0);
    return fromSettings != 0 ? fromSettings : config_.resubscribePeriod;
}

void ScampNode::helloRoot() {
    sendScampHello(helloMarker_, *network_, root_);
    record(Type::scampHelloSent, 415);
}

void ScampNode::removePeer(const NodeId& id) {
    inView_.remove(id);
    partialView_.remove(id);
    network_->dropPeer(id);
    NodeStat::instance()->erasePeer(id);
}

void ScampNode::addToPartialView(const NodeId& id) {
    if (id == root_) throw Exception("Shouldn't add rootPeer to PartialView", __FILE__, __LINE__);
    addToView(partialView_, id);
}

void ScampNode::addToInView(const NodeId& id) {
    if (id == root_) throw Exception("Shouldn't add rootPeer to InView", __FILE__, __LINE__);
    addToView(inView_, id);
}

void ScampNode::addToView(NodeList& view, const NodeId& id) {
    const u64 now = steadyNow();
    if (view.contains(id))
        view.setTime(id, now);
    else
        view.append(id, now);
    // A pending lease sees the new time when it falls due and waits for the rest then, also when
    // `id` left the views and came back in the meantime.
    if (config_.leaseTime != 0 && pendingLeases_.count(id) == 0) armLease(id, now, config_.leaseTime);
    NodeStat::instance()->addPeer(id);
}

void ScampNode::armLease(const NodeId& id, u64 entryTime, u64 delayMs) {
    pendingLeases_[id] = entryTime;
    scheduleLeaseEvent(id, *network_, entryTime, delayMs);
}

bool ScampNode::leaseExpired(const NodeList& view, const NodeId& id, u64 now) const {
    return config_.leaseTime != 0 && view.contains(id) && now >= view.timeOf(id) + config_.leaseTime;
}

NodeId ScampNode::randomMember(const NodeList& view) {
    return view.at(u32(random_->nextInt(0, int(view.size()))));
}

// ---- events ----

void ScampNode::parseEvent(Ptr<Packet> event) {
    switch (event->type()) {
    case msg::EventHeartbeat:
        onHeartbeatTimer();
        return;
    case msg::EventPeerLinked: {
        NodeId peer = msg::nodeIdAt(*event, msg::PeerEventLayout::Peer);
        if (peer == root_) return;  // the root is never a view member
        addToPartialView(peer);
        record(Type::scampPeerLinked, peer, 469);
        return;
    }
    case msg::EventRootCheck:
        if (steadyNow() - lastRootHeartbeatTime_ >= config_.rootSilencePeriod) {
            join(root_);
            record(Type::scampRejoinRootSilent, 485);
        }
        scheduleRootCheckEvent(*network_, config_.rootSilencePeriod);
        return;
    case msg::EventLease:
        expireLease(msg::nodeIdAt(*event, msg::LeaseEventLayout::Peer),
                    msg::u64At(*event, msg::LeaseEventLayout::Time));
        return;
    case msg::EventResubscribe:
        onViewTimer();
        return;
    case msg::EventPeerClosed: {
        NodeId peer = msg::nodeIdAt(*event, msg::PeerEventLayout::Peer);
        removePeer(peer);
        record(Type::scampPeerClosed, peer, 504);
        return;
    }
    default:
        throw Exception("Invalid packet in ScampNode::parseEvent()", __FILE__, __LINE__);
    }
}

void ScampNode::onHeartbeatTimer() {
    ++tickCount_;
    if (tickCount_ % 100 == 0) {
        sendHeartbeat(*network_, root_);
        record(Type::scampHeartbeatSent, root_, 347);
    }
    for (u32 i = 0; i < partialView_.size(); ++i) {
        NodeId member = partialView_.at(i);
        sendHeartbeat(*network_, member);
        record(Type::scampHeartbeatSent, member, 358);
    }
    // Two periods without a heartbeat: nobody holds this node any more, so subscribe again.
    if (heardLastPeriod_ == 0 && heardThisPeriod_ == 0) {
        if (!partialView_.empty()) {
            NodeId member = randomMember(partialView_);
            addToPartialView(member);
            record(Type::scampIsolationResubscribe, member, 386);
            sendSubscribe(*network_, member);
        } else {
            helloRoot();
        }
        heardThisPeriod_ = 1;
    }
    heardLastPeriod_ = heardThisPeriod_;
    heardThisPeriod_ = 0;
    if (config_.heartbeatPeriod != 0) scheduleHeartbeatEvent(*network_, config_.heartbeatPeriod);
}

void ScampNode::expireLease(const NodeId& id, u64 time) {
    auto pending = pendingLeases_.find(id);
    if (pending != pendingLeases_.end() && pending->second == time) pendingLeases_.erase(pending);
    const u64 now = steadyNow();
    if (leaseExpired(partialView_, id, now)) {
        partialView_.remove(id);
        record(Type::scampPartialViewLeaseExpired, id, 184);
    }
    if (leaseExpired(inView_, id, now)) {
        inView_.remove(id);
        record(Type::scampInViewLeaseExpired, id, 199);
    }
    if (!inEitherView(id)) {
        network_->dropPeer(id);
        NodeStat::instance()->erasePeer(id);
        return;
    }
    if (config_.leaseTime == 0 || pendingLeases_.count(id) != 0) return;
    // Still a member: wait for the entry that expires first; neither entry has expired here.
    u64 oldest = ~u64(0);
    if (partialView_.contains(id)) oldest = partialView_.timeOf(id);
    if (inView_.contains(id)) oldest = std::min(oldest, inView_.timeOf(id));
    armLease(id, oldest, oldest + config_.leaseTime - now);
}

void ScampNode::onViewTimer() {
    const u32 total = partialView_.size() + inView_.size();
    if (partialView_.empty()) {
        helloRoot();
    } else if (total < 10) {
        join(root_);
        record(Type::scampRejoinSmallView, 227);
    } else {
        NodeId member = randomMember(partialView_);
        addToPartialView(member);
        record(Type::scampResubscribeSent, member, 234);
        sendResubscribe(*network_, member);
    }
    heardThisPeriod_ = 1;
    // Well-connected nodes refresh less often.
    u64 period = timesSaturating(membershipPeriod(), total < 10 ? 1 : total < 20 ? 2 : 4);
    if (period != 0) scheduleResubscribeEvent(*network_, period);
}

// ---- statistics records ----

void ScampNode::record(Type type, u16 code) {
    StatReporter::emit(type, code, [&] { return StatRecord::plain(type); });
}

void ScampNode::record(Type type, const NodeId& id, u16 code) {
    StatReporter::emit(type, code, [&] { return StatRecord::node(type, id); });
}

void ScampNode::recordSubscription(Type type, const NodeId& subscriber, const NodeId& target,
                                   u8 hops, u16 code) {
    StatReporter::emit(type, code,
                       [&] { return StatRecord::subscription(type, subscriber, target, hops); });
}

}  // namespace kestiv
