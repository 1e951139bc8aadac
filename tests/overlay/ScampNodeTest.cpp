/*
 * Drives a ScampNode through join, subscriptions, contacts, heartbeats, leases, view upkeep, leave
 * and statistics records, all on a VirtualNetwork with a virtual clock and a ScriptedRandom whose
 * draws each test sets. The fixture makes a fresh node on a network where only the root is linked;
 * tests link peers and fill the two views through the test-access helpers, feed packets with
 * receive() or events with parseEvent(), and then inspect net->sent, net->connects, net->drops and
 * the pending events. Time moves only when a test sets the clock or calls advanceTo, which polls
 * queued events at their due times. TearDown destroys the process-wide StatReporter, NodeStat and
 * RuntimeSettings so settings applied in one test do not leak into the next.
 */
#include "overlay/ScampNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"
#include "support/NodeTestAccess.h"
#include "support/ScampNodeTestAccess.h"
#include "support/ScriptedRandom.h"
#include "support/VirtualNetwork.h"

namespace kestiv {
namespace {

using test::event;
using test::from;
using test::peer;
using test::RootId;
using test::ScriptedRandom;
using test::VirtualNetwork;

constexpr u64 Start = test::VirtualStart;

// A contact message as the root sends it.
Ptr<Packet> contact(const NodeId& sender, const NodeId& named) {
    // The zeroed header holds only the message type and the named node; the packet has no payload.
    u8 h[msg::ContactLayout::Length] = {};
    putBe16(h, msg::ScampContact);
    named.toWire(h + msg::ContactLayout::Contact);
    return new Packet(sender, sizeof h, h, nullptr);
}

// A valid 25-byte runtime settings record.
void applySettings(u16 partialViewLimit, u32 membershipPeriod, u16 switches) {
    u8 r[RuntimeSettings::Size] = {};
    putBe16(r + 0, partialViewLimit);
    // Late fetch must be set or update rejects the record and the ASSERT fails.
    putBe32(r + 4, 128);
    putBe32(r + 10, membershipPeriod);
    putBe16(r + 23, switches);
    // ASSERT in a void helper only returns from the helper, so the calling test goes on after a
    // rejected record.
    ASSERT_TRUE(RuntimeSettings::instance()->update(r, sizeof r));
}

class ScampNodeTest : public testing::Test {
protected:
    // Each test starts from the default ScampConfig; tests needing other settings call makeNode
    // again.
    void SetUp() override { makeNode(ScampConfig()); }
    void TearDown() override {
        node = nullptr;
        StatReporter::destroy();
        NodeStat::destroy();
        RuntimeSettings::destroy();
    }
    void makeNode(ScampConfig config) {
        net = std::make_shared<VirtualNetwork>();
        // Only linked peers receive what the node sends, so the root is linked from the start.
        net->linked.insert(RootId);
        node = new ScampNode(net, config);
        rnd = new ScriptedRandom;
        // Every draw the node makes comes from the script, and rnd->spans records the range of
        // each draw.
        NodeTestAccess::setRandom(*node, rnd);
    }
    // Joined, with the periodic events armed, and nothing recorded yet.
    void joinAndClear() {
        node->join(RootId);
        // Dropping the join's hello and queued events lets later checks of sent and pendingOf see
        // only what the code under test produced.
        net->sent.clear();
        net->queue.clear();
    }
    // Fills the views with linked peers: PartialView peer(1..pv), InView peer(101..100+iv).
    void fillViews(u32 pv, u32 iv) {
        for (u32 i = 1; i <= pv; ++i) {
            net->linked.insert(peer(i));
            // Entries are stamped with the current clock, so they count as just refreshed for the
            // lease and take-in age checks.
            NodeTestAccess::partialView(*node).append(peer(i), net->clock);
        }
        for (u32 i = 101; i <= 100 + iv; ++i) {
            net->linked.insert(peer(i));
            NodeTestAccess::inView(*node).append(peer(i), net->clock);
        }
    }
    void receive(Ptr<Packet> p) { node->parseScampPacket(p); }
    // Moves the steady clock to `at`, polling each queued event at its own due time on the way.
    void advanceTo(u64 at) {
        while (!net->queue.empty() && net->queue.begin()->first <= at) {
            // max keeps the clock from moving back when an event was due before the current time.
            net->clock = std::max(net->clock, net->queue.begin()->first);
            node->pollNetwork();
        }
        net->clock = at;
    }

    std::shared_ptr<VirtualNetwork> net;
    Ptr<ScampNode> node;
    Ptr<ScriptedRandom> rnd;
};

TEST_F(ScampNodeTest, JoinArmsTimersOnceAndGreetsTheRoot) {
    EXPECT_EQ(node->state(), Node::Constructed);
    node->join(RootId);
    EXPECT_EQ(node->state(), Node::HelloSent);
    EXPECT_TRUE(ScampNodeTestAccess::timersStarted(*node));
    EXPECT_EQ(node->root(), RootId);
    // Defaults: heartbeat every 5000 ms, view upkeep every 20000 ms, root check every 10000 ms.
    EXPECT_EQ(net->pendingOf(msg::EventHeartbeat), std::vector<u64>{5000});
    EXPECT_EQ(net->pendingOf(msg::EventResubscribe), std::vector<u64>{20000});
    EXPECT_EQ(net->pendingOf(msg::EventRootCheck), std::vector<u64>{10000});

    auto hellos = net->sentOf(msg::ScampHello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].to, RootId);
    const Packet& h = *hellos[0].packet;
    EXPECT_EQ(msg::u32At(h, msg::ScampHelloLayout::Value), msg::ScampHelloValue);
    EXPECT_EQ(std::memcmp(h.headerBytes() + msg::ScampHelloLayout::Marker, msg::ScampHelloMarker, 8), 0);

    // A second join sends another hello but arms no second set of timers.
    node->join(RootId);  // timers stay armed once
    EXPECT_EQ(net->pendingOf(msg::EventHeartbeat).size(), 1u);
    EXPECT_EQ(net->sentOf(msg::ScampHello).size(), 2u);
}

TEST_F(ScampNodeTest, ZeroPeriodsAndNeverArmNothing) {
    ScampConfig config;
    config.heartbeatPeriod = 0;
    config.resubscribePeriod = 0;
    // Zero periods and a root silence of ~0 leave the queue empty.
    config.rootSilencePeriod = ~u64(0);
    makeNode(config);
    node->join(RootId);
    EXPECT_TRUE(net->queue.empty());

    // The runtime settings' membership period overrides resubscribePeriod.
    applySettings(0, 6000, 0);
    makeNode(config);
    node->join(RootId);
    EXPECT_EQ(net->pendingOf(msg::EventResubscribe), std::vector<u64>{6000});
}

TEST_F(ScampNodeTest, PollDispatchesAndDropsWhileIdle) {
    joinAndClear();
    fillViews(0, 0);
    // A linked event puts the peer into the PartialView.
    net->schedule(0, event(msg::EventPeerLinked, peer(1)));
    node->pollNetwork();
    EXPECT_TRUE(node->partialView().contains(peer(1)));

    // Other classes, and the echo of the node's own drop, are not membership business.
    net->schedule(0, from(peer(2), [](Network& n) { sendDonetHello(n, RootId); }));
    net->linked.insert(peer(1));
    net->dropPeer(peer(1));
    node->pollNetwork();
    // Two polls consume the foreign hello and the echo of the drop without any new event or send.
    node->pollNetwork();
    EXPECT_FALSE(net->hasEvent());

    // An idle node takes events off the queue but acts on none.
    node->setIdle();
    net->schedule(0, event(msg::EventPeerLinked, peer(3)));
    node->pollNetwork();
    EXPECT_FALSE(node->partialView().contains(peer(3)));
    EXPECT_FALSE(net->hasEvent());
}

TEST_F(ScampNodeTest, ContactIsLinkedOrRefreshedAndSubscribedTo) {
    joinAndClear();
    receive(contact(RootId, peer(5)));
    EXPECT_EQ(node->state(), Node::ContactNamed);
    // A contact not yet held is connected to, and the subscribe goes out before the link is up.
    EXPECT_EQ(net->connects, std::vector<NodeId>{peer(5)});
    EXPECT_FALSE(node->partialView().contains(peer(5)));  // enters when the link is up
    auto subs = net->sentOf(msg::ScampSubscribe);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].to, peer(5));
    EXPECT_FALSE(subs[0].delivered);  // dropped by the network before the link exists

    fillViews(0, 1);  // peer(101) in the InView
    net->clock += 50;
    // A contact already in the InView is linked, so it joins the PartialView at once with the
    // current time and the subscribe is delivered.
    receive(contact(RootId, peer(101)));
    EXPECT_TRUE(node->partialView().contains(peer(101)));
    EXPECT_EQ(node->partialView().timeOf(peer(101)), net->clock);
    EXPECT_EQ(net->connects.size(), 1u);
    EXPECT_TRUE(net->sentOf(msg::ScampSubscribe).back().delivered);
}

TEST_F(ScampNodeTest, ContactNamingSelfOrFromAPeerIsHandledSafely) {
    joinAndClear();
    // A contact naming this node moves the state on but sends nothing and connects nowhere.
    receive(contact(RootId, net->me));
    EXPECT_EQ(node->state(), Node::ContactNamed);
    EXPECT_TRUE(net->sent.empty());
    EXPECT_TRUE(net->connects.empty());

    NodeTestAccess::setState(*node, Node::HelloSent);
    receive(contact(peer(3), peer(4)));  // only the root names contacts
    EXPECT_EQ(node->state(), Node::HelloSent);
    EXPECT_TRUE(net->sent.empty());
    EXPECT_TRUE(net->connects.empty());
}

TEST_F(ScampNodeTest, ContactWithEmptyViewTakesTheSubscriberIn) {
    joinAndClear();
    net->linked.insert(peer(7));
    // With an empty PartialView the contact keeps the subscriber itself, in both views, and
    // answers with an accept.
    receive(from(peer(7), [](Network& n) { sendSubscribe(n, RootId); }));
    EXPECT_TRUE(node->partialView().contains(peer(7)));
    EXPECT_TRUE(node->inView().contains(peer(7)));
    auto acc = net->sentOf(msg::ScampSubscriptionAccepted);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].to, peer(7));
    EXPECT_TRUE(net->sentOf(msg::ScampForwardedSubscription).empty());
}

TEST_F(ScampNodeTest, ContactForwardsToEveryMemberPlusRandomCopiesForFreshSubscriptions) {
    joinAndClear();
    fillViews(3, 0);
    net->linked.insert(peer(9));
    NodeTestAccess::partialView(*node).append(peer(9), Start);  // the subscriber itself is a member
    // Three draws over four members: 3 picks the subscriber, which is skipped, while 0 and 1 add
    // copies to peer(1) and peer(2).
    rnd->script = {3, 0, 1};                   // the first extra copy lands on the subscriber
    receive(from(peer(9), [](Network& n) { sendSubscribe(n, RootId); }));
    auto fwd = net->sentOf(msg::ScampForwardedSubscription);
    std::vector<NodeId> to;
    for (auto& s : fwd) {
        to.push_back(s.to);
        EXPECT_EQ(msg::nodeIdAt(*s.packet, 2), peer(9));
        // Fresh forwarded subscriptions carry the hop count 16.
        EXPECT_EQ(msg::u16At(*s.packet, 10), 16);
    }
    // Every member other than the subscriber gets one copy, in view order, before the random extra
    // copies.
    EXPECT_EQ(to, (std::vector<NodeId>{peer(1), peer(2), peer(3), peer(1), peer(2)}));
    EXPECT_EQ(rnd->spans, (std::vector<int>{4, 4, 4}));
    EXPECT_TRUE(node->inView().contains(peer(9)));
    EXPECT_TRUE(net->sentOf(msg::ScampSubscriptionAccepted).empty());

    // A re-subscription is spread to each member once, with no extra copies.
    net->sent.clear();
    rnd->spans.clear();
    receive(from(peer(9), [](Network& n) { sendResubscribe(n, RootId); }));
    // A re-subscription goes once to each of the three other members and draws nothing.
    EXPECT_EQ(net->sentOf(msg::ScampForwardedSubscription).size(), 3u);
    EXPECT_TRUE(rnd->spans.empty());
}

TEST_F(ScampNodeTest, TheRootNeverEntersAView) {
    joinAndClear();
    receive(from(RootId, [](Network& n) { sendSubscribe(n, RootId); }));
    receive(from(RootId, [](Network& n) { sendResubscribe(n, RootId); }));
    receive(from(RootId, [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
    // Subscribe, resubscribe, accept and a linked event from the root all leave both views empty
    // and send nothing.
    node->parseEvent(event(msg::EventPeerLinked, RootId));
    EXPECT_EQ(node->partialView().size() + node->inView().size(), 0u);
    EXPECT_TRUE(net->sent.empty());
    EXPECT_EQ(node->state(), Node::HelloSent);

    // Adding the root directly is refused with an exception.
    EXPECT_THROW(node->addToPartialView(RootId), Exception);
    EXPECT_THROW(node->addToInView(RootId), Exception);
}

TEST_F(ScampNodeTest, AcceptedSubscriptionEntersTheInView) {
    joinAndClear();
    // An accept puts the sender in the InView only; the PartialView gains it through its own link.
    receive(from(peer(4), [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
    EXPECT_EQ(node->state(), Node::SubscriptionAccepted);
    EXPECT_TRUE(node->inView().contains(peer(4)));
    EXPECT_FALSE(node->partialView().contains(peer(4)));
}

TEST_F(ScampNodeTest, HelloRootSideAndDroppedMessagesChangeNothing) {
    joinAndClear();
    receive(from(peer(4), [](Network& n) { sendScampHello(reinterpret_cast<const u8*>("ABCDEFGH"), n, RootId); }));
    receive(from(peer(4), [](Network& n) { sendSubscriptionDropped(n, RootId); }));
    for (u16 type : {msg::ScampRootSide1, msg::ScampRootSide2}) {
        u8 h[2];
        putBe16(h, type);
        receive(new Packet(peer(4), 2, h, nullptr));
    }
    EXPECT_TRUE(net->sent.empty());
    EXPECT_EQ(node->state(), Node::HelloSent);

    u8 h[2] = {0x78, 0x0E};  // outside the catalogue: the link layer never delivers it
    // An unknown type throws instead of being ignored.
    EXPECT_THROW(receive(new Packet(peer(4), 2, h, nullptr)), Exception);
}

struct TakeInCase {
    const char* name;
    u32 members;          // PartialView size when the subscription arrives
    int draw;             // first draw (take-in), then the member drawn to pass it on
    u16 hops;
    u16 limit;            // runtime settings PartialView limit (0: none)
    int subscriberAge;    // -1: not in the PartialView, else age of its entry in ms
    bool subscriberIsSelf;
    u64 leaseTime;
    enum { TakenConnect, TakenRefresh, PassedOn, DroppedHops, DroppedEmpty } outcome;
    int span;             // span of the take-in draw
};

// Reuses the ScampNode fixture; each case rebuilds the node with its own lease time.
class TakeInRuleTest : public ScampNodeTest, public testing::WithParamInterface<TakeInCase> {};

TEST_P(TakeInRuleTest, FollowsTheRule) {
    const TakeInCase& c = GetParam();
    ScampConfig config;
    config.leaseTime = c.leaseTime;
    makeNode(config);
    if (c.limit) applySettings(c.limit, 0, 0);
    joinAndClear();
    fillViews(c.members, 0);
    const NodeId subscriber = c.subscriberIsSelf ? net->me : peer(500);
    if (c.subscriberAge >= 0) {
        NodeList& view = NodeTestAccess::partialView(*node);  // the last member becomes the subscriber
        // Replacing the last member keeps the member count at c.members while back-dating the
        // subscriber's entry.
        view.remove(view.at(view.size() - 1));
        view.append(subscriber, net->clock - u64(c.subscriberAge));
    }
    // The first draw decides take-in; the second, 0, makes any pass-on go to member 0.
    rnd->script = {c.draw, 0};  // a pass-on goes to member 0
    receive(from(peer(1), [&](Network& n) { sendForwardedSubscription(subscriber, n, RootId, u8(c.hops)); }));
    ASSERT_FALSE(rnd->spans.empty());
    // Spans seen in the cases: members + 1 below 30 members (0 gives 1, 29 gives 30), but 60 at 30
    // members.
    EXPECT_EQ(rnd->spans[0], c.span);

    auto acc = net->sentOf(msg::ScampSubscriptionAccepted);
    auto fwd = net->sentOf(msg::ScampForwardedSubscription);
    auto dropped = net->sentOf(msg::ScampSubscriptionDropped);
    switch (c.outcome) {
    case TakeInCase::TakenConnect:
        EXPECT_EQ(net->connects, std::vector<NodeId>{subscriber});
        ASSERT_EQ(acc.size(), 1u);
        EXPECT_EQ(acc[0].to, subscriber);
        break;
    case TakeInCase::TakenRefresh:
        EXPECT_TRUE(net->connects.empty());
        EXPECT_EQ(node->partialView().timeOf(subscriber), net->clock);
        ASSERT_EQ(acc.size(), 1u);
        break;
    case TakeInCase::PassedOn:
        EXPECT_TRUE(acc.empty());
        ASSERT_EQ(fwd.size(), 1u);
        EXPECT_EQ(fwd[0].to, node->partialView().at(0));
        EXPECT_EQ(msg::nodeIdAt(*fwd[0].packet, 2), subscriber);
        // A pass-on lowers the hop count by one.
        EXPECT_EQ(msg::u16At(*fwd[0].packet, 10), c.hops - 1);
        break;
    case TakeInCase::DroppedHops:
    case TakeInCase::DroppedEmpty:
        EXPECT_TRUE(acc.empty());
        EXPECT_TRUE(fwd.empty());
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(dropped[0].to, subscriber);
        break;
    }
}

// Equals the default ScampConfig lease, the value the tests built on ScampConfig() rely on.
constexpr u64 Lease = 300000;
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeInRuleTest,
    testing::Values(
        TakeInCase{"EmptyViewTakesIn", 0, 0, 16, 0, -1, false, Lease, TakeInCase::TakenConnect, 1},
        TakeInCase{"NineMembersTakeInWhateverTheDraw", 9, 7, 16, 0, -1, false, Lease, TakeInCase::TakenConnect, 10},
        TakeInCase{"TenMembersPassOnANonZeroDraw", 10, 1, 16, 0, -1, false, Lease, TakeInCase::PassedOn, 11},
        TakeInCase{"TenMembersTakeInAZeroDraw", 10, 0, 16, 0, -1, false, Lease, TakeInCase::TakenConnect, 11},
        TakeInCase{"TwentyNineMembersDrawFromThirty", 29, 5, 16, 0, -1, false, Lease, TakeInCase::PassedOn, 30},
        TakeInCase{"ThirtyMembersDrawFromSixty", 30, 0, 16, 0, -1, false, Lease, TakeInCase::TakenConnect, 60},
        TakeInCase{"HopCountOneIsNeverPassedOn", 10, 1, 1, 0, -1, false, Lease, TakeInCase::DroppedHops, 11},
        TakeInCase{"MemberOlderThanHalfLeaseIsEligible", 3, 2, 16, 0, 150001, false, Lease, TakeInCase::TakenRefresh, 4},
        TakeInCase{"MemberAtHalfLeaseIsNotEligible", 3, 0, 16, 0, 150000, false, Lease, TakeInCase::PassedOn, 4},
        TakeInCase{"NoLeaseMemberNeverEligible", 3, 0, 16, 0, 999999, false, 0, TakeInCase::PassedOn, 4},
        TakeInCase{"OverTheLimitTakesNothing", 6, 0, 16, 5, -1, false, Lease, TakeInCase::PassedOn, 7},
        TakeInCase{"AtTheLimitMayTakeIn", 5, 3, 16, 5, -1, false, Lease, TakeInCase::TakenConnect, 6},
        TakeInCase{"SelfIsPassedOn", 4, 0, 16, 0, -1, true, Lease, TakeInCase::PassedOn, 5},
        TakeInCase{"SelfAtLastHopGoesBackToSelf", 4, 0, 1, 0, -1, true, Lease, TakeInCase::DroppedHops, 5},
        TakeInCase{"SelfWithEmptyView", 0, 0, 16, 0, -1, true, Lease, TakeInCase::DroppedEmpty, 1}),
    [](const testing::TestParamInfo<TakeInCase>& info) { return std::string(info.param.name); });

TEST_F(ScampNodeTest, SubscriptionDrawnBackToItsSubscriberIsDropped) {
    joinAndClear();
    fillViews(12, 0);
    // With twelve members a draw of 5 is not a take-in; the next draw, 3, picks peer(4), which is
    // the subscriber.
    rnd->script = {5, 3};  // not taken in; the drawn member is peer(4), the subscriber
    receive(from(peer(1), [](Network& n) { sendForwardedSubscription(peer(4), n, RootId, 16); }));
    auto dropped = net->sentOf(msg::ScampSubscriptionDropped);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].to, peer(4));
    EXPECT_TRUE(net->sentOf(msg::ScampForwardedSubscription).empty());
}

TEST_F(ScampNodeTest, SubscriberAlreadyInTheInViewIsRefreshedNotLinked) {
    joinAndClear();
    fillViews(2, 1);
    receive(from(peer(1), [](Network& n) { sendForwardedSubscription(peer(101), n, RootId, 16); }));
    EXPECT_TRUE(net->connects.empty());
    // The InView subscriber is added to the PartialView without a new link, and the accept is
    // delivered because it is already linked.
    EXPECT_TRUE(node->partialView().contains(peer(101)));
    EXPECT_TRUE(net->sentOf(msg::ScampSubscriptionAccepted).at(0).delivered);
}

TEST_F(ScampNodeTest, HeartbeatTickSendsCountsAndResubscribesWhenIsolated) {
    joinAndClear();
    fillViews(3, 0);
    receive(from(peer(1), [](Network& n) { sendHeartbeat(n, RootId); }));
    // One heartbeat from a member leaves the count for this period at 2.
    EXPECT_EQ(ScampNodeTestAccess::heardThisPeriod(*node), 2);

    node->parseEvent(event(msg::EventHeartbeat));
    std::vector<NodeId> to;
    for (auto& s : net->sentOf(msg::ScampHeartbeat)) to.push_back(s.to);
    EXPECT_EQ(to, (std::vector<NodeId>{peer(1), peer(2), peer(3)}));
    // The tick moves this period's count to the last period and starts a new one at 0.
    EXPECT_EQ(ScampNodeTestAccess::heardLastPeriod(*node), 2);
    EXPECT_EQ(ScampNodeTestAccess::heardThisPeriod(*node), 0);
    EXPECT_EQ(net->pendingOf(msg::EventHeartbeat), std::vector<u64>{5000});

    // Two silent periods: subscribe again through a random member, whose entry is refreshed.
    node->parseEvent(event(msg::EventHeartbeat));
    // One silent period is not enough; only the next tick, with both counts 0, subscribes again.
    EXPECT_TRUE(net->sentOf(msg::ScampSubscribe).empty());
    net->clock += 10;
    rnd->script = {2};
    node->parseEvent(event(msg::EventHeartbeat));
    auto subs = net->sentOf(msg::ScampSubscribe);
    ASSERT_EQ(subs.size(), 1u);
    // Draw 2 picks peer(3), the third member, and its entry is stamped with the current clock.
    EXPECT_EQ(subs[0].to, peer(3));
    EXPECT_EQ(node->partialView().timeOf(peer(3)), net->clock);
    EXPECT_EQ(ScampNodeTestAccess::heardLastPeriod(*node), 1);
    EXPECT_EQ(ScampNodeTestAccess::heardThisPeriod(*node), 0);
}

TEST_F(ScampNodeTest, IsolatedNodeWithEmptyViewGreetsTheRoot) {
    joinAndClear();
    ScampNodeTestAccess::heardLastPeriod(*node) = 0;
    ScampNodeTestAccess::heardThisPeriod(*node) = 0;
    // With both counts 0 and no member to subscribe through, the node greets the root instead.
    node->parseEvent(event(msg::EventHeartbeat));
    EXPECT_EQ(net->sentOf(msg::ScampHello).size(), 1u);
    EXPECT_EQ(node->state(), Node::HelloSent);
}

TEST_F(ScampNodeTest, EveryHundredthTickAlsoBeatsToTheRoot) {
    joinAndClear();
    for (int i = 1; i <= 200; ++i) {
        net->sent.clear();
        // Setting a heard count keeps each tick from acting on isolation, so only root heartbeats
        // are sent.
        ScampNodeTestAccess::heardThisPeriod(*node) = 1;
        node->parseEvent(event(msg::EventHeartbeat));
        auto beats = net->sentOf(msg::ScampHeartbeat);
        // Ticks 100 and 200 each send one heartbeat to the root, the others none.
        EXPECT_EQ(beats.size(), i % 100 == 0 ? 1u : 0u) << i;
        if (!beats.empty()) {
            EXPECT_EQ(beats[0].to, RootId);
        }
    }
}

TEST_F(ScampNodeTest, RootHeartbeatIsForwardedOnlyWhenNewAndFromRootOrMember) {
    joinAndClear();
    fillViews(2, 1);
    auto beat = [](const NodeId& sender, u64 seq) {
        return from(sender, [seq](Network& n) { sendRootHeartbeat(seq, n, RootId); });
    };
    // A sequence must be above the last one taken, which starts at 0.
    receive(beat(RootId, 0));  // not above the initial 0
    EXPECT_TRUE(net->sent.empty());

    net->clock += 7;
    receive(beat(RootId, (u64(1) << 32) + 5));
    EXPECT_EQ(ScampNodeTestAccess::lastRootSequence(*node), (u64(1) << 32) + 5);
    EXPECT_EQ(ScampNodeTestAccess::lastRootHeartbeatTime(*node), net->clock);
    auto fwd = net->sentOf(msg::ScampRootHeartbeat);
    ASSERT_EQ(fwd.size(), 2u);
    EXPECT_EQ(fwd[0].to, peer(1));
    EXPECT_EQ(fwd[1].to, peer(2));
    // The full 64-bit sequence is taken and forwarded, not only its low 32 bits.
    EXPECT_EQ(msg::u64At(*fwd[1].packet, 2), (u64(1) << 32) + 5);

    net->sent.clear();
    receive(beat(peer(101), (u64(1) << 32) + 5));  // not newer
    receive(beat(peer(77), (u64(1) << 32) + 9));   // from a stranger
    EXPECT_TRUE(net->sent.empty());
    receive(beat(peer(101), (u64(1) << 32) + 6));  // from an InView member
    // A newer sequence from an InView member is forwarded to both PartialView members.
    EXPECT_EQ(net->sent.size(), 2u);
}

// Polls every event due at `ms` after the start, the clock standing at that time.
void runEventsAt(VirtualNetwork& net, ScampNode& node, u64 ms) {
    net.clock = Start + ms;
    while (net.hasEvent()) node.pollNetwork();
}

TEST_F(ScampNodeTest, RejoinRestartsTheRootHeartbeatAndItsSilence) {
    node->join(RootId);  // root checks fall due every 10 s from here
    fillViews(1, 0);
    auto hellos = [&] { return net->sentOf(msg::ScampHello).size(); };
    auto forwarded = [&] { return net->sentOf(msg::ScampRootHeartbeat).size(); };

    runEventsAt(*net, *node, 7000);
    receive(from(RootId, [](Network& n) { sendRootHeartbeat(40, n, RootId); }));
    EXPECT_EQ(forwarded(), 1u);
    // Two seconds later the view upkeep joins again (fewer than ten members).
    net->clock = Start + 9000;
    // With a single member the upkeep joins again, sending a second hello.
    node->parseEvent(event(msg::EventResubscribe));
    EXPECT_EQ(hellos(), 2u);

    // The root check a second after that sees one second of silence, not the time since 0.
    runEventsAt(*net, *node, 10000);
    EXPECT_EQ(hellos(), 2u);
    EXPECT_EQ(net->pendingOf(msg::EventRootCheck), std::vector<u64>{10000});

    // The restarted root starts its sequence again: its first heartbeat is taken and forwarded.
    receive(from(RootId, [](Network& n) { sendRootHeartbeat(1, n, RootId); }));
    EXPECT_EQ(forwarded(), 2u);
    EXPECT_EQ(ScampNodeTestAccess::lastRootHeartbeatTime(*node), Start + 10000);
}

TEST_F(ScampNodeTest, RootCheckJoinsAgainAfterSilence) {
    joinAndClear();
    net->clock += 10000;
    // 9999 ms of silence is below the limit: no hello, and the check is re-armed for 10000 ms.
    ScampNodeTestAccess::lastRootHeartbeatTime(*node) = net->clock - 9999;
    node->parseEvent(event(msg::EventRootCheck));
    EXPECT_TRUE(net->sentOf(msg::ScampHello).empty());
    EXPECT_EQ(net->pendingOf(msg::EventRootCheck), std::vector<u64>{10000});

    // Exactly 10000 ms of silence is enough to join again, from any state.
    ScampNodeTestAccess::lastRootHeartbeatTime(*node) = net->clock - 10000;
    NodeTestAccess::setState(*node, Node::SubscriptionAccepted);
    node->parseEvent(event(msg::EventRootCheck));
    EXPECT_EQ(net->sentOf(msg::ScampHello).size(), 1u);
    EXPECT_EQ(node->state(), Node::HelloSent);
    // Both re-armed checks are pending because the queue was not cleared between the two calls.
    EXPECT_EQ(net->pendingOf(msg::EventRootCheck).size(), 2u);
}

// A partner repeating subscribe and accepted must not add a lease event per message: the one
// pending lease moves with the refreshes, and the member leaves a lease after the last of them.
TEST_F(ScampNodeTest, RefreshesKeepOneLeaseThatEndsLeaseTimeAfterTheLast) {
    joinAndClear();
    net->linked.insert(peer(1));
    size_t mostQueued = 0;
    bool stayedInView = true;
    // Ten thousand messages 40 ms apart span 400 s, more than the 300 s lease, so an extra lease
    // per refresh would show in the queue.
    for (int i = 0; i < 10000; ++i) {  // every 40 ms: 400 s, past the first lease's due time
        advanceTo(net->clock + 40);
        if (i % 2 == 0)
            receive(from(peer(1), [](Network& n) { sendSubscribe(n, RootId); }));
        else
            receive(from(peer(1), [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
        mostQueued = std::max(mostQueued, net->queue.size());
        stayedInView = stayedInView && node->inView().contains(peer(1));
    }
    EXPECT_EQ(mostQueued, 1u);
    EXPECT_TRUE(stayedInView);
    const u64 last = net->clock;
    advanceTo(last + Lease - 1);
    EXPECT_TRUE(node->inView().contains(peer(1)));
    advanceTo(last + Lease);
    // The member leaves exactly one lease after the last refresh, the link is dropped, and nothing
    // remains queued.
    EXPECT_FALSE(node->inEitherView(peer(1)));
    EXPECT_EQ(net->drops, std::vector<NodeId>{peer(1)});
    EXPECT_TRUE(net->queue.empty());
}

TEST_F(ScampNodeTest, LeaseEndsEachViewEntryLeaseTimeAfterItsLastRefresh) {
    joinAndClear();
    net->linked.insert(peer(1));
    const u64 t0 = net->clock;
    node->addToPartialView(peer(1));
    advanceTo(t0 + 1000);
    node->addToInView(peer(1));
    advanceTo(t0 + 2000);
    node->addToPartialView(peer(1));
    // One lease is pending, due at t0 + Lease: the InView addition and the PartialView refresh
    // armed no second one.
    EXPECT_EQ(net->pendingOf(msg::EventLease), std::vector<u64>{Lease - 2000});

    // The lease falls due while both entries are still younger than a lease, so neither is
    // removed.
    advanceTo(t0 + Lease);  // the lease falls due: nothing has expired yet
    EXPECT_TRUE(node->partialView().contains(peer(1)));
    EXPECT_TRUE(node->inView().contains(peer(1)));
    advanceTo(t0 + 1000 + Lease - 1);
    EXPECT_TRUE(node->inView().contains(peer(1)));
    advanceTo(t0 + 1000 + Lease);
    EXPECT_FALSE(node->inView().contains(peer(1)));
    EXPECT_TRUE(node->partialView().contains(peer(1)));
    // Leaving only the InView keeps the link, since the peer is still in the PartialView.
    EXPECT_TRUE(net->drops.empty());
    advanceTo(t0 + 2000 + Lease - 1);
    EXPECT_TRUE(node->partialView().contains(peer(1)));
    advanceTo(t0 + 2000 + Lease);
    EXPECT_FALSE(node->inEitherView(peer(1)));
    EXPECT_EQ(net->drops, std::vector<NodeId>{peer(1)});  // in neither view: the link goes
    EXPECT_TRUE(net->queue.empty());
}

// The pending lease outlives a removal (the member that comes back is still guarded by it), but
// not a leave: the leaving node's queue is emptied, so the next refresh must arm a new one.
TEST_F(ScampNodeTest, ReaddedAndRejoinedMembersStillHaveALease) {
    joinAndClear();
    net->linked.insert(peer(1));
    const u64 t0 = net->clock;
    node->addToPartialView(peer(1));
    advanceTo(t0 + 1000);
    receive(from(peer(1), [](Network& n) { sendUnsubscribe(n, RootId); }));
    advanceTo(t0 + 2000);
    net->linked.insert(peer(1));
    // The relink re-adds peer(1) to the PartialView, still guarded by the one lease left from
    // before the removal.
    node->parseEvent(event(msg::EventPeerLinked, peer(1)));
    EXPECT_EQ(net->pendingOf(msg::EventLease).size(), 1u);
    advanceTo(t0 + Lease);
    // The lease due at t0 + Lease finds the entry refreshed at t0 + 2000 and keeps it.
    EXPECT_TRUE(node->partialView().contains(peer(1)));
    advanceTo(t0 + 2000 + Lease);
    EXPECT_FALSE(node->partialView().contains(peer(1)));

    net->linked.insert(peer(2));
    node->addToPartialView(peer(2));
    node->leave();
    net->queue.clear();  // as leaving the root does
    node->join(RootId);
    net->queue.clear();
    const u64 t1 = net->clock + 1000;
    advanceTo(t1);
    node->addToPartialView(peer(2));
    // After leave and a fresh join the queue holds nothing, so this addition arms a lease for the
    // full Lease.
    EXPECT_EQ(net->pendingOf(msg::EventLease), std::vector<u64>{Lease});
    advanceTo(t1 + Lease);
    EXPECT_FALSE(node->partialView().contains(peer(2)));
}

// A step of the wall clock (by hand or by time sync) must not move any membership time: the
// root check keeps a root that keeps beating, leases end on time, and the take-in rule ages
// entries by elapsed time.
TEST_F(ScampNodeTest, WallClockStepMovesNoMembershipTime) {
    // Each pass steps the wall clock by one hour, back and then forward, with heartbeat and upkeep
    // turned off so only root checks and leases act.
    for (i64 step : {i64(-3600000), i64(3600000)}) {
        SCOPED_TRACE(step);
        ScampConfig config;
        config.heartbeatPeriod = 0;
        config.resubscribePeriod = 0;
        makeNode(config);
        node->join(RootId);  // root checks every 10 s
        net->linked.insert(peer(1));
        net->linked.insert(peer(2));
        u64 sequence = 0, nextBeat = Start + 5000;
        auto runTo = [&](u64 ms) {  // the root beats every 5 s
            const u64 at = Start + ms;
            for (; nextBeat <= at; nextBeat += 5000) {
                advanceTo(nextBeat);
                const u64 q = ++sequence;
                receive(from(RootId, [q](Network& n) { sendRootHeartbeat(q, n, RootId); }));
            }
            advanceTo(at);
        };
        // Counts only the accepts sent to peer(2), the subscriber in this test.
        auto accepted = [&] { return net->sentOf(msg::ScampSubscriptionAccepted, peer(2)).size(); };
        auto subscription = [] {
            return from(peer(1), [](Network& n) { sendForwardedSubscription(peer(2), n, RootId, 16); });
        };

        // peer(1) enters the PartialView at time 0, and at 100000 ms also the InView.
        node->parseEvent(event(msg::EventPeerLinked, peer(1)));
        runTo(100000);
        receive(from(peer(1), [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
        runTo(149000);
        node->parseEvent(event(msg::EventPeerLinked, peer(2)));
        runTo(157000);  // after a root heartbeat, before the next root check
        net->wallStep = step;
        runTo(158000);
        // peer(2) was added at 149000 ms; 9 s later its entry is not yet half a lease old,
        // whatever the wall clock did.
        receive(subscription());  // an entry 9 s old is not eligible again
        EXPECT_EQ(accepted(), 0u);
        runTo(149000 + Lease / 2 + 1);
        receive(subscription());  // one older than half the lease is
        EXPECT_EQ(accepted(), 1u);

        runTo(Lease - 1);
        EXPECT_TRUE(node->partialView().contains(peer(1)));
        // peer(1), last refreshed in the PartialView at time 0, leaves it exactly at Lease.
        runTo(Lease);
        EXPECT_FALSE(node->partialView().contains(peer(1)));
        EXPECT_TRUE(node->inView().contains(peer(1)));
        runTo(100000 + Lease - 1);
        EXPECT_TRUE(node->inView().contains(peer(1)));
        runTo(100000 + Lease);
        EXPECT_FALSE(node->inEitherView(peer(1)));
        // The root beat every 5 s, so the root checks never saw enough silence to send another
        // hello.
        EXPECT_EQ(net->sentOf(msg::ScampHello).size(), 1u);  // only the join
    }
}

TEST_F(ScampNodeTest, NoLeaseTimeArmsNoLease) {
    ScampConfig config;
    config.leaseTime = 0;
    makeNode(config);
    joinAndClear();
    node->addToPartialView(peer(1));
    // With lease 0 the addition queues no lease event.
    EXPECT_TRUE(net->pendingOf(msg::EventLease).empty());
}

TEST_F(ScampNodeTest, ViewMaintenanceByViewSize) {
    struct Case {
        u32 pv, iv;
        int sentType;
        u64 period;
    } cases[] = {
        {0, 12, msg::ScampHello, 40000},      // empty PartialView: greet the root
        {3, 6, msg::ScampHello, 20000},       // fewer than 10 in all: join again
        {4, 6, msg::ScampResubscribe, 40000},  // 10 to 19
        {10, 10, msg::ScampResubscribe, 80000},  // 20 and more
    };
    for (const Case& c : cases) {
        makeNode(ScampConfig());
        joinAndClear();
        fillViews(c.pv, c.iv);
        ScampNodeTestAccess::heardThisPeriod(*node) = 0;
        rnd->script = {1};
        node->parseEvent(event(msg::EventResubscribe));
        // The upkeep itself counts as heard in this period.
        EXPECT_EQ(ScampNodeTestAccess::heardThisPeriod(*node), 1);
        ASSERT_EQ(net->sent.size(), 1u) << c.pv << "/" << c.iv;
        EXPECT_EQ(net->sent[0].packet->type(), c.sentType);
        if (c.sentType == msg::ScampResubscribe) {
            // The scripted draw of 1 picks the second member, peer(2).
            EXPECT_EQ(net->sent[0].to, peer(2));
        }
        EXPECT_EQ(net->pendingOf(msg::EventResubscribe), std::vector<u64>{c.period});
    }
}

TEST_F(ScampNodeTest, ReplacementSwapsTheLeavingPeerForItsReplacement) {
    joinAndClear();
    fillViews(2, 1);  // peer(1), peer(2); peer(101)
    auto replace = [](const NodeId& leaving, const NodeId& with) {
        return from(leaving, [with](Network& n) { sendReplacement(with, n, RootId); });
    };
    // The leaving peer is removed from both views and dropped; the named replacement is linked and
    // sent an accept.
    receive(replace(peer(1), peer(9)));
    EXPECT_FALSE(node->inEitherView(peer(1)));
    EXPECT_EQ(net->drops, std::vector<NodeId>{peer(1)});
    EXPECT_EQ(net->connects, std::vector<NodeId>{peer(9)});
    auto acc = net->sentOf(msg::ScampSubscriptionAccepted);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].to, peer(9));

    // A replacement already held, peer(101) in the InView, is refreshed rather than linked again.
    receive(replace(peer(2), peer(101)));  // a replacement already held is refreshed
    EXPECT_TRUE(node->partialView().contains(peer(101)));
    EXPECT_EQ(net->connects.size(), 1u);

    net->sent.clear();
    // A replacement naming this node only removes the leaving peer and sends nothing.
    receive(replace(peer(101), net->me));  // naming this node: only the removal
    EXPECT_EQ(node->partialView().size() + node->inView().size(), 0u);
    EXPECT_TRUE(net->sent.empty());
}

TEST_F(ScampNodeTest, UnsubscribeAndPeerClosedRemoveThePeer) {
    joinAndClear();
    fillViews(2, 2);
    // peer(101) is in both views, so the unsubscribe must clear it from each.
    NodeTestAccess::partialView(*node).append(peer(101), Start);
    receive(from(peer(101), [](Network& n) { sendUnsubscribe(n, RootId); }));
    EXPECT_FALSE(node->inEitherView(peer(101)));
    node->parseEvent(event(msg::EventPeerClosed, peer(2)));
    EXPECT_FALSE(node->inEitherView(peer(2)));
    EXPECT_EQ(net->drops, (std::vector<NodeId>{peer(101), peer(2)}));
    // peer(1) and peer(102) are all that remain.
    EXPECT_EQ(node->partialView().size() + node->inView().size(), 2u);
}

TEST_F(ScampNodeTest, LeaveHandsOverPartOfTheInView) {
    struct Case {
        u32 pv, iv;
        std::vector<std::pair<u32, u32>> replacements;  // (InView member, named PartialView member)
    } cases[] = {
        {2, 3, {}},
        {2, 4, {{101, 1}}},
        {2, 5, {{101, 1}}},
        {2, 8, {{101, 1}, {102, 2}, {103, 1}}},
        {0, 8, {}},
    };
    for (const Case& c : cases) {
        makeNode(ScampConfig());
        joinAndClear();
        fillViews(c.pv, c.iv);
        node->leave();
        std::vector<std::pair<u32, u32>> got;
        for (auto& s : net->sentOf(msg::ScampReplacement))
            got.push_back({s.to.ip - 0x0A000100, msg::nodeIdAt(*s.packet, 2).ip - 0x0A000100});
        EXPECT_EQ(got, c.replacements) << c.pv << "/" << c.iv;

        std::vector<NodeId> unsub, expected;
        for (auto& s : net->sentOf(msg::ScampUnsubscribe)) unsub.push_back(s.to);
        // InView members not handed a replacement, then every PartialView member, then the root,
        // each get an unsubscribe in that order.
        for (u32 j = u32(c.replacements.size()); j < c.iv; ++j) expected.push_back(peer(101 + j));
        for (u32 j = 1; j <= c.pv; ++j) expected.push_back(peer(j));
        expected.push_back(RootId);
        EXPECT_EQ(unsub, expected);
        EXPECT_EQ(node->state(), Node::Idle);
        EXPECT_FALSE(ScampNodeTestAccess::timersStarted(*node));
        // Leave sends the messages and stops the timers but keeps both views.
        EXPECT_EQ(node->inView().size(), c.iv);  // views are kept
    }
}

TEST_F(ScampNodeTest, UnknownEventThrows) {
    joinAndClear();
    // EventDonetTick belongs to another class of events, so the membership node throws on it.
    EXPECT_THROW(node->parseEvent(event(msg::EventDonetTick)), Exception);
}

TEST_F(ScampNodeTest, StatisticsRecordsFollowTheMembershipSwitch) {
    joinAndClear();
    receive(from(peer(4), [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
    // With the StatScamp switch off, no records are sent.
    EXPECT_TRUE(net->sentOf(msg::StatRecord).empty());

    applySettings(0, 0, RuntimeSettings::StatScamp);
    receive(from(peer(5), [](Network& n) { sendSubscriptionAccepted(n, RootId); }));
    node->helloRoot();
    auto recs = net->sentOf(msg::StatRecord);
    // The epoch record comes first, then a type 22 record for the accept and a type 2 record for
    // the hello.
    ASSERT_EQ(recs.size(), 3u);  // the epoch record opens the first
    struct Expect {
        u8 type;
        u16 code;
        u32 size;
    } expect[] = {{1, 0, 15}, {22, 610, 15}, {2, 415, 7}};
    for (size_t i = 0; i < 3; ++i) {
        Ptr<Buffer> rec = recs[i].packet->payload();
        EXPECT_EQ(recs[i].to, RootId);
        ASSERT_EQ(rec->size(), expect[i].size);
        const u8* b = reinterpret_cast<const u8*>(rec->data());
        EXPECT_EQ(b[0], expect[i].type);
        // Each record holds its type in byte 0, a big-endian site code at offset 5 and, in the
        // accept record, the member id at offset 7.
        EXPECT_EQ(getBe16(b + 5), expect[i].code);
    }
    EXPECT_EQ(NodeId::fromWire(reinterpret_cast<const u8*>(recs[1].packet->payload()->data()) + 7), peer(5));
}

// Each emitting statement passes its own site code; records of one type sent from two places
// must tell them apart, and the payload names the member (and hops or sequence) concerned.
TEST_F(ScampNodeTest, RecordsCarryTheirSiteCodes) {
    applySettings(0, 0, RuntimeSettings::StatScamp);
    joinAndClear();
    fillViews(2, 0);
    struct Rec {
        u8 type;
        u16 code;
        NodeId id;
        u64 extra;  // hop count (L3) or sequence (L2); 0 otherwise
        bool operator==(const Rec&) const = default;
    };
    auto records = [&] {
        std::vector<Rec> out;
        for (auto& s : net->sentOf(msg::StatRecord)) {
            Ptr<Buffer> r = s.packet->payload();
            const u8* b = reinterpret_cast<const u8*>(r->data());
            // Skips the epoch record so only the emitting sites are compared; the sent list is
            // cleared after each reading.
            if (b[0] == 1) continue;  // the epoch record
            Rec rec{b[0], getBe16(b + 5), NodeId::fromWire(b + 7), 0};
            // Record size tells which extra field it has: 24 bytes hold a hop count in the last
            // byte, 23 bytes a 64-bit sequence at offset 15.
            if (r->size() == 24) rec.extra = b[23];
            if (r->size() == 23) rec.extra = getBe64(b + 15);
            out.push_back(rec);
        }
        net->sent.clear();
        return out;
    };
    const NodeId s = peer(50);
    rnd->script = {1, 0, 0};
    receive(from(s, [](Network& n) { sendSubscribe(n, RootId); }));
    EXPECT_EQ(records(), (std::vector<Rec>{{11, 565, s, 16}, {11, 565, s, 16}, {11, 587, s, 16},
                                           {11, 587, s, 16}, {11, 587, s, 16}, {23, 602, s, 0}}));

    NodeTestAccess::partialView(*node) = NodeList();
    fillViews(11, 0);
    rnd->script = {1, 1};  // eleven members and a draw of 1: not taken in; passed on
    receive(from(peer(1), [&](Network& n) { sendForwardedSubscription(s, n, RootId, 5); }));
    // The forwarded subscription with five hops is passed on with four, recorded once at site 683.
    EXPECT_EQ(records(), (std::vector<Rec>{{12, 683, s, 4}}));

    // With 99 ticks done, the next heartbeat is the hundredth, so it beats to the root as well as
    // to the member.
    ScampNodeTestAccess::tickCount(*node) = 99;
    NodeTestAccess::partialView(*node) = NodeList();
    NodeTestAccess::partialView(*node).append(peer(1), net->clock);
    node->parseEvent(event(msg::EventHeartbeat));
    EXPECT_EQ(records(), (std::vector<Rec>{{5, 347, RootId, 0}, {5, 358, peer(1), 0}}));

    receive(from(RootId, [](Network& n) { sendRootHeartbeat(7, n, RootId); }));
    // The forwarded root heartbeat is recorded with its sequence, 7.
    EXPECT_EQ(records(), (std::vector<Rec>{{7, 740, peer(1), 7}}));
}

TEST_F(ScampNodeTest, StatManagerIsSharedAndOutlivesTheNode) {
    Ptr<StatManager> s = node->statManager();
    EXPECT_EQ(s, node->statManager());
    // The node is released while s still holds the manager, so the manager stays usable
    // afterwards.
    node = nullptr;
    s->frames.append({1, 2, 3, 4});
    EXPECT_EQ(s->frames.size(), 1u);
}

}  // namespace
}  // namespace kestiv
