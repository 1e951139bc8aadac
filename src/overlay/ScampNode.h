// ScampNode: the client's gossip membership node (join, subscriptions, heartbeats, leases, leave).
#pragma once

#include <map>
#include <memory>

#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "overlay/Node.h"
#include "overlay/ScampConfig.h"
#include "overlay/StatManager.h"
#include "overlay/StatRecord.h"

namespace kestiv {

// A node joins by greeting the root, which names a contact; the contact spreads the node's
// subscription and every node that takes it in says so. Heartbeats, leases, periodic
// re-subscriptions, root heartbeats and a clean leave keep both views alive. Everything it sends
// goes through the shared Network. Engine worker thread only.
//
// Input from the wire never throws out of parseScampPacket: messages that would make a client
// act as the root, take the root into a view, or take a contact or root heartbeat from a node
// that may not send it are dropped.
//
// Times of view entries and of the root's heartbeats are elapsed times on the network's steady
// clock (Network::steadyMs): a change of the time of day neither expires nor keeps a member.
// Each view member has at most one lease event pending (keyed by id, for both views): a refresh
// only moves the entry's time, and the pending event, when it falls due, removes what has really
// expired and arms itself again for what is left.
class ScampNode : public Node {
public:
    // Keeps its own copy of `config` and makes a new StatManager.
    ScampNode(std::shared_ptr<Network> network, ScampConfig config);
    ~ScampNode() override = default;

    // Arms the periodic events, makes `root` the statistics destination, forgets the last root
    // heartbeat and sends the hello to `root`; state 1. Pending leases stay pending.
    void join(const NodeId& root) override;
    // Hands part of the InView over to PartialView members, unsubscribes from both views and the
    // root; stops the periodic events (state 4). The views are kept. Forgets which leases are
    // pending: the idle node drops their events (and whoever leaves the root empties the queue),
    // so the next refresh after a join arms a new one.
    void leave() override;
    // State 4, nothing sent; forgets the pending leases as leave() does.
    void setIdle() override;
    // Takes one due packet and handles it (events and membership messages); other classes are
    // dropped, and so is everything while idle.
    void pollNetwork() override;

    // Arms the heartbeat, view maintenance and root check events once; state 4.
    virtual void startTimers();
    // Handles one membership message (class 0x78). Throws Exception only for a type outside the
    // catalogue, which the link layer never delivers.
    virtual void parseScampPacket(Ptr<Packet> packet);
    // Handles one event 0x2001, 0x2002, 0x2004, 0x2005, 0x2006 or 0x200A; throws Exception
    // "Invalid packet in ScampNode::parseEvent()" for any other.
    virtual void parseEvent(Ptr<Packet> event);
    // Takes `id` out of both views, drops its link and its node statistics entry.
    virtual void removePeer(const NodeId& id);
    // Sends the hello to the root; the state does not change.
    virtual void helloRoot();

    // A new reference to the sample store of the chunk exchange node.
    Ptr<StatManager> statManager() const { return statManager_; }

    // Enters or refreshes `id` with the current steady time; arms a lease for `id` unless one is
    // pending already (a refresh adds no event). Throws Exception when `id` is the root.
    void addToPartialView(const NodeId& id);
    void addToInView(const NodeId& id);
    bool inEitherView(const NodeId& id) const { return inView_.contains(id) || partialView_.contains(id); }
    // Base period of view maintenance: the runtime settings' value, else resubscribePeriod.
    u64 membershipPeriod() const;
    // Lease event for (id, entry time): removes `id` from each view whose entry is at least
    // leaseTime old, and drops its link once it is in neither view. When the event is the one
    // pending for `id` (it carries the time recorded for it) and `id` is still a member, the
    // lease is armed again for the entry that expires first. Any other lease event (one left
    // from before a leave) arms one only when none is pending.
    void expireLease(const NodeId& id, u64 time);
    void onHeartbeatTimer();
    void onViewTimer();

    // The root this node last joined.
    const NodeId& root() const { return root_; }

    // Initial hop count of a subscription the contact forwards.
    static constexpr u8 SubscriptionHops = 16;

private:
    friend struct ScampNodeTestAccess;

    void addToView(NodeList& view, const NodeId& id);
    // Schedules the one lease event of `id`, guarding the entry made at `entryTime`.
    void armLease(const NodeId& id, u64 entryTime, u64 delayMs);
    // `id` is in `view` with an entry at least leaseTime old at `now` (never when leaseTime is 0).
    bool leaseExpired(const NodeList& view, const NodeId& id, u64 now) const;
    // Elapsed time in ms for entry times, lease ages and root silence.
    u64 steadyNow() const { return network_->steadyMs(); }
    void forget(const NodeId& id);
    NodeId randomMember(const NodeList& view);
    NodeId myId() const { return network_->myId(); }

    void onUnsubscribe(const NodeId& from);
    void onContact(const Packet& packet);
    void onSubscribe(const NodeId& subscriber, bool fresh);
    void onSubscriptionAccepted(const NodeId& from);
    void onForwardedSubscription(const Packet& packet);
    bool takesIn(const NodeId& subscriber);
    void onHeartbeat(const NodeId& from);
    void onRootHeartbeat(const Packet& packet);
    void onReplacement(const Packet& packet);
    void linkOrRefresh(const NodeId& id, StatRecord::Type inView, u16 inViewCode,
                       StatRecord::Type connect, u16 connectCode);

    // Statistics records, built only while the membership switch is on.
    static void record(StatRecord::Type type, u16 code);
    static void record(StatRecord::Type type, const NodeId& id, u16 code);
    static void recordSubscription(StatRecord::Type type, const NodeId& subscriber,
                                   const NodeId& target, u8 hops, u16 code);

    u32 tickCount_ = 0;
    i32 heardThisPeriod_ = 1;
    i32 heardLastPeriod_ = 1;
    NodeId root_;
    bool timersStarted_ = false;
    ScampConfig config_;
    u64 lastRootSequence_ = 0;
    u64 lastRootHeartbeatTime_ = 0;  // steady ms
    // Members whose lease event is pending, with the entry time that event carries.
    std::map<NodeId, u64> pendingLeases_;
    Ptr<StatManager> statManager_;
};

}  // namespace kestiv
