// ScampNode's handling of received membership messages (class 0x78).
#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/ScampNode.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;

namespace {

// The header length a membership message of `type` must have to be read; 0 for a type outside
// the catalogue.
int requiredLength(int type) {
    switch (type) {
    case msg::ScampHello: return msg::ScampHelloLayout::Length;
    case msg::ScampContact: return msg::ContactLayout::Length;
    case msg::ScampSubscribe:
    case msg::ScampSubscriptionAccepted:
    case msg::ScampReplacement:
    case msg::ScampResubscribe: return msg::NodeMessageLayout::Length;
    case msg::ScampForwardedSubscription: return msg::ForwardedSubscriptionLayout::Length;
    case msg::ScampRootHeartbeat: return msg::RootHeartbeatLayout::Length;
    case msg::ScampUnsubscribe:
    case msg::ScampRootSide1:
    case msg::ScampRootSide2:
    case msg::ScampSubscriptionDropped:
    case msg::ScampHeartbeat: return msg::BareLength;
    default: return 0;
    }
}

}  // namespace

void ScampNode::parseScampPacket(Ptr<Packet> packet) {
    const Packet& p = *packet;
    const int required = requiredLength(p.type());
    if (required == 0)
        throw Exception("Invalid packet in ScampNode::parseScampPacket()", __FILE__, __LINE__);
    if (p.headerLength() < required) return;  // the link layer frames whole headers; never seen
    switch (p.type()) {
    case msg::ScampHello: return;  // only the root answers hellos
    case msg::ScampUnsubscribe: return onUnsubscribe(p.sender());
    case msg::ScampContact: return onContact(p);
    case msg::ScampSubscribe: return onSubscribe(p.sender(), true);
    case msg::ScampResubscribe: return onSubscribe(p.sender(), false);
    case msg::ScampSubscriptionAccepted: return onSubscriptionAccepted(p.sender());
    case msg::ScampForwardedSubscription: return onForwardedSubscription(p);
    case msg::ScampHeartbeat: return onHeartbeat(p.sender());
    case msg::ScampRootHeartbeat: return onRootHeartbeat(p);
    case msg::ScampReplacement: return onReplacement(p);
    default: return;  // 0x7803, 0x7804 and 0x7808 need nothing
    }
}

void ScampNode::onUnsubscribe(const NodeId& from) {
    removePeer(from);
    record(Type::scampUnsubscribed, from, 710);
}

// The root names the contact that will spread this node's subscription.
void ScampNode::onContact(const Packet& packet) {
    if (packet.sender() != root_) return;
    state_ = ContactNamed;
    NodeId contact = msg::nodeIdAt(packet, msg::ContactLayout::Contact);
    if (contact == myId()) return;  // the first node of the overlay
    linkOrRefresh(contact, Type::scampContactInView, 534, Type::scampContactConnect, 538);
    sendSubscribe(*network_, contact);
}

// This node is the contact of `subscriber` (fresh: a first subscription, else a re-subscription):
// it spreads the subscription through its PartialView, or takes the subscriber in itself when it
// has nobody to spread it to.
void ScampNode::onSubscribe(const NodeId& subscriber, bool fresh) {
    if (subscriber == root_) return;  // the root is never a view member
    if (!partialView_.empty()) {
        for (u32 i = 0; i < partialView_.size(); ++i) {
            NodeId member = partialView_.at(i);
            if (member == subscriber) continue;
            sendForwardedSubscription(subscriber, *network_, member, SubscriptionHops);
            recordSubscription(Type::scampSubscriptionForwarded, subscriber, member, SubscriptionHops, 565);
        }
        for (int copy = 0; fresh && copy < 3; ++copy) {
            NodeId member = randomMember(partialView_);
            if (member == subscriber) continue;
            sendForwardedSubscription(subscriber, *network_, member, SubscriptionHops);
            recordSubscription(Type::scampSubscriptionForwarded, subscriber, member, SubscriptionHops, 587);
        }
    } else {
        addToPartialView(subscriber);
        record(Type::scampSubscriberTakenByContact, subscriber, 596);
        sendSubscriptionAccepted(*network_, subscriber);
    }
    addToInView(subscriber);
    record(Type::scampSubscriberInView, subscriber, 602);
}

void ScampNode::onSubscriptionAccepted(const NodeId& from) {
    if (from == root_) return;  // the root is never a view member
    state_ = SubscriptionAccepted;
    addToInView(from);
    record(Type::scampSubscriptionAccepted, from, 610);
}

void ScampNode::onForwardedSubscription(const Packet& packet) {
    const NodeId subscriber = msg::nodeIdAt(packet, msg::ForwardedSubscriptionLayout::Subscriber);
    const u16 hops = msg::u16At(packet, msg::ForwardedSubscriptionLayout::Hops);
    const u32 n = partialView_.size();
    if (takesIn(subscriber)) {
        linkOrRefresh(subscriber, Type::scampSubscriberTakenIn, 647, Type::scampSubscriberConnect, 651);
        sendSubscriptionAccepted(*network_, subscriber);
    } else if (n == 0) {
        sendSubscriptionDropped(*network_, subscriber);
        record(Type::scampSubscriptionDroppedEmpty, subscriber, 667);
    } else {
        NodeId target = randomMember(partialView_);
        if (hops > 1 && target != subscriber) {
            const u8 sent = u8(hops - 1);
            sendForwardedSubscription(subscriber, *network_, target, sent);
            recordSubscription(Type::scampSubscriptionPassedOn, subscriber, target, sent, 683);
        } else {
            sendSubscriptionDropped(*network_, subscriber);
            record(Type::scampSubscriptionDroppedHops, subscriber, 691);
        }
    }
}

// The take-in rule: below ten PartialView members every eligible subscription is taken in;
// from ten to 29 with a probability of 1/(n+1), from 30 on of 1/(2n). A subscriber already in the
// PartialView is eligible again only once its entry is older than half the lease.
bool ScampNode::takesIn(const NodeId& subscriber) {
    const u32 n = partialView_.size();
    const u32 draws = n < 30 ? n + 1 : 2 * n;
    const int r = random_->nextInt(0, int(draws));
    bool eligible = true;
    if (partialView_.contains(subscriber))
        eligible = config_.leaseTime != 0 &&
                   steadyNow() > partialView_.timeOf(subscriber) + config_.leaseTime / 2;
    const u32 limit = RuntimeSettings::instance()->partialViewLimit();
    if (limit != RuntimeSettings::NoLimit && n > limit) eligible = false;
    return subscriber != myId() && eligible && (r == 0 || n < 10);
}

void ScampNode::onHeartbeat(const NodeId& from) {
    ++heardThisPeriod_;
    record(Type::scampHeartbeatReceived, from, 720);
}

void ScampNode::onRootHeartbeat(const Packet& packet) {
    if (packet.sender() != root_ && !inEitherView(packet.sender())) return;
    const u64 sequence = msg::u64At(packet, msg::RootHeartbeatLayout::Sequence);
    if (sequence <= lastRootSequence_) return;
    lastRootSequence_ = sequence;
    lastRootHeartbeatTime_ = steadyNow();
    for (u32 i = 0; i < partialView_.size(); ++i) {
        NodeId member = partialView_.at(i);
        sendRootHeartbeat(sequence, *network_, member);
        if (StatRecord::enabled(Type::scampRootHeartbeatForwarded))
            StatReporter::instance()->send(StatRecord::scampRootHeartbeatForwarded(member, sequence), 740);
    }
}

// A leaving node asks this node to hold the replacement instead of it.
void ScampNode::onReplacement(const Packet& packet) {
    const NodeId leaving = packet.sender();
    const NodeId replacement = msg::nodeIdAt(packet, msg::NodeMessageLayout::Node);
    removePeer(leaving);
    record(Type::scampReplaced, leaving, 759);
    if (replacement == myId()) return;
    linkOrRefresh(replacement, Type::scampReplacementInView, 767, Type::scampReplacementConnect, 771);
    sendSubscriptionAccepted(*network_, replacement);
}

// A peer already in a view is refreshed in the PartialView; any other is linked first and enters
// the PartialView when its link comes up (event 0x2002).
void ScampNode::linkOrRefresh(const NodeId& id, Type inView, u16 inViewCode, Type connect,
                              u16 connectCode) {
    if (inEitherView(id)) {
        addToPartialView(id);
        record(inView, id, inViewCode);
    } else {
        network_->connectPeer(id);
        record(connect, id, connectCode);
    }
}

}  // namespace kestiv
