#include "overlay/ScampNode.h"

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
    : Node(std::move(net)), config(cfg), statManager_(new StatManager) {}

void ScampNode::join(const NodeId& rootId) {
    startTimers();
    root = rootId;
    // A restarted root counts its heartbeats from the start again, and its silence is measured
    // from this join: the next root check must not take the join itself for a silent root.
    lastRootSequence = 0;
    lastRootHeartbeatTime = network->nowMs();
    StatReporter::instance()->init(root, network);
    sendScampHello(helloMarker, *network, root);
    state = HelloSent;
}

void ScampNode::leave() {
    // With four or more InView members, hand the first ones over to PartialView members so the
    // overlay keeps their edges: IV[i] is told to take PV[i mod |PV|] instead of this node.
    u32 i = 0;
    if (!PartialView.empty()) {
        for (; 2 * i + 3 < InView.size(); ++i)
            sendReplacement(PartialView.at(i % PartialView.size()), *network, InView.at(i));
    }
    for (u32 j = i; j < InView.size(); ++j) sendUnsubscribe(*network, InView.at(j));
    for (u32 j = 0; j < PartialView.size(); ++j) sendUnsubscribe(*network, PartialView.at(j));
    sendUnsubscribe(*network, root);
    timersStarted = false;
    state = Idle;
}

void ScampNode::setIdle() { state = Idle; }

void ScampNode::pollNetwork() {
    Ptr<Packet> packet = network->nextEvent();
    if (!packet || state == Idle) return;
    switch (packet->packetClass()) {
    case Packet::Events:
        // The echo of this node's own dropPeer: the peer is already gone from both views.
        if (packet->type == msg::EventPeerDropped) return;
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
    if (timersStarted) return;
    if (config.heartbeatPeriod != 0) scheduleHeartbeatEvent(*network, config.heartbeatPeriod);
    if (u64 period = membershipPeriod(); period != 0) scheduleResubscribeEvent(*network, period);
    if (config.rootSilencePeriod != Never) scheduleRootCheckEvent(*network, config.rootSilencePeriod);
    timersStarted = true;
    state = Idle;
}

u64 ScampNode::membershipPeriod() const {
    u32 fromSettings = RuntimeSettings::instance()->membershipPeriodMs(0);
    return fromSettings != 0 ? fromSettings : config.resubscribePeriod;
}

void ScampNode::helloRoot() {
    sendScampHello(helloMarker, *network, root);
    record(Type::scampHelloSent, 415);
}

void ScampNode::removePeer(const NodeId& id) {
    InView.remove(id);
    PartialView.remove(id);
    network->dropPeer(id);
    NodeStat::instance()->erasePeer(id);
}

void ScampNode::addToPartialView(const NodeId& id) {
    if (id == root) throw Exception("Shouldn't add rootPeer to PartialView", __FILE__, __LINE__);
    addToView(PartialView, id);
}

void ScampNode::addToInView(const NodeId& id) {
    if (id == root) throw Exception("Shouldn't add rootPeer to InView", __FILE__, __LINE__);
    addToView(InView, id);
}

void ScampNode::addToView(NodeList& view, const NodeId& id) {
    u64 now = network->nowMs();
    if (view.contains(id))
        view.setTime(id, now);
    else
        view.append(id, now);
    if (config.leaseTime != 0) scheduleLeaseEvent(id, *network, now, config.leaseTime);
    NodeStat::instance()->addPeer(id);
}

NodeId ScampNode::randomMember(const NodeList& view) {
    return view.at(u32(random->nextInt(0, int(view.size()))));
}

// ---- events ----

void ScampNode::parseEvent(Ptr<Packet> event) {
    switch (event->type) {
    case msg::EventHeartbeat:
        onHeartbeatTimer();
        return;
    case msg::EventPeerLinked: {
        NodeId peer = msg::nodeIdAt(*event, msg::PeerEventLayout::Peer);
        if (peer == root) return;  // the root is never a view member
        addToPartialView(peer);
        record(Type::scampPeerLinked, peer, 469);
        return;
    }
    case msg::EventRootCheck:
        if (network->nowMs() - lastRootHeartbeatTime >= config.rootSilencePeriod) {
            join(root);
            record(Type::scampRejoinRootSilent, 485);
        }
        scheduleRootCheckEvent(*network, config.rootSilencePeriod);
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
    ++tickCount;
    if (tickCount % 100 == 0) {
        sendHeartbeat(*network, root);
        record(Type::scampHeartbeatSent, root, 347);
    }
    for (u32 i = 0; i < PartialView.size(); ++i) {
        NodeId member = PartialView.at(i);
        sendHeartbeat(*network, member);
        record(Type::scampHeartbeatSent, member, 358);
    }
    // Two periods without a heartbeat: nobody holds this node any more, so subscribe again.
    if (heardLastPeriod == 0 && heardThisPeriod == 0) {
        if (!PartialView.empty()) {
            NodeId member = randomMember(PartialView);
            addToPartialView(member);
            record(Type::scampIsolationResubscribe, member, 386);
            sendSubscribe(*network, member);
        } else {
            helloRoot();
        }
        heardThisPeriod = 1;
    }
    heardLastPeriod = heardThisPeriod;
    heardThisPeriod = 0;
    if (config.heartbeatPeriod != 0) scheduleHeartbeatEvent(*network, config.heartbeatPeriod);
}

void ScampNode::expireLease(const NodeId& id, u64 time) {
    if (PartialView.contains(id) && PartialView.timeOf(id) == time) {
        PartialView.remove(id);
        record(Type::scampPartialViewLeaseExpired, id, 184);
    }
    if (InView.contains(id) && InView.timeOf(id) == time) {
        InView.remove(id);
        record(Type::scampInViewLeaseExpired, id, 199);
    }
    if (!inEitherView(id)) {
        network->dropPeer(id);
        NodeStat::instance()->erasePeer(id);
    }
}

void ScampNode::onViewTimer() {
    const u32 total = PartialView.size() + InView.size();
    if (PartialView.empty()) {
        helloRoot();
    } else if (total < 10) {
        join(root);
        record(Type::scampRejoinSmallView, 227);
    } else {
        NodeId member = randomMember(PartialView);
        addToPartialView(member);
        record(Type::scampResubscribeSent, member, 234);
        sendResubscribe(*network, member);
    }
    heardThisPeriod = 1;
    // Well-connected nodes refresh less often.
    u64 period = timesSaturating(membershipPeriod(), total < 10 ? 1 : total < 20 ? 2 : 4);
    if (period != 0) scheduleResubscribeEvent(*network, period);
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
