/*
 * Tests DonetNode through the DonetHarness: greeting the root, the start message that places the
 * window, buffer maps, frames, metadata, reports, keep-alives, partner removal and leaving. Most
 * tests call join() and then start(position), feed packets with receive or mapFrom, and move time
 * with tick or by raising net->clock. They then check the packets sent, the timer events still
 * pending, and the NodeStat counters. WindowPool records each window end the node sets, so a test
 * can see where the ring was moved. NodeStat and RuntimeSettings are reached through instance(),
 * so their state outlives a single call.
 */
#include "overlay/DonetNode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/CdnProxy.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "support/DnsDouble.h"
#include "support/DonetHarness.h"

namespace kestiv {
namespace {

using test::event;
using test::from;
using test::makeFrame;
using test::peer;
using test::RootId;
using test::settingsRecord;

// A ring that remembers where the node said its window ends.
class WindowPool : public BufferPool {
public:
    WindowPool() : BufferPool(&DonetConfig::defaults()) {}
    // Keeps every window end in call order, so a test can check both the first placement and the
    // latest one.
    void setWindowPosition(u32 windowEnd) override { ends.push_back(windowEnd); }
    std::vector<u32> ends;
};

class DonetNodeTest : public testing::Test, public test::DonetHarness {
protected:
    // The harness is given a WindowPool so that ring() can reach its recorded ends.
    DonetNodeTest() : DonetHarness(DonetConfig::defaults(), Ptr<BufferPool>(new WindowPool)) {}
    // The static_cast only holds because the constructor above installed a WindowPool as the
    // node's pool.
    WindowPool& ring() { return static_cast<WindowPool&>(*node->pool()); }
};

TEST_F(DonetNodeTest, BeforeTheStartMessageTicksOnlyGreetTheRoot) {
    scamp->join(RootId);
    node->join(RootId);
    EXPECT_EQ(sent(msg::DonetHello, RootId).size(), 1u);
    // A single pending tick with the value 1000; the second join below must not add another.
    EXPECT_EQ(net->pendingOf(msg::EventDonetTick), std::vector<u64>{1000});
    node->join(RootId);  // the tick is armed once
    EXPECT_EQ(net->pendingOf(msg::EventDonetTick).size(), 1u);

    clearSent();
    addPartner(peer(1));
    // Even a partner offering every offset does not change what a tick sends before the start
    // message: only hellos to the root.
    mapFrom(peer(1), 0, ~u64(0));
    tick();
    tick();
    ASSERT_EQ(net->sent.size(), 2u);
    for (auto& s : net->sent) {
        EXPECT_EQ(s.packet->type(), msg::DonetHello);
        EXPECT_EQ(s.to, RootId);
    }
    EXPECT_EQ(node->position(), DonetNode::NoPosition);
    EXPECT_EQ(node->pctBuffered(), 0u);
}

TEST_F(DonetNodeTest, StartMessagePositionsTheWindowAndTimeMovesIt) {
    join();
    start(1000);
    EXPECT_EQ(node->position(), 1000u);
    // The window end is twice the position: position 1000 gives first id 2000.
    EXPECT_EQ(node->firstId(), 2000u);
    EXPECT_EQ(node->baseTime(), net->clock);
    EXPECT_EQ(node->settingsPeer(), RootId);
    EXPECT_EQ(ring().ends, std::vector<u32>{2000});
    EXPECT_EQ(NodeStat::instance()->word(NodeStat::StartPosition), 1000u);

    net->clock += 2500;
    // With 2500 more on the clock the position moves two whole steps, 1000 to 1002, and the window
    // end moves to 2 × 1002 = 2004.
    node->parseEvent(event(msg::EventDonetTick));
    EXPECT_EQ(node->position(), 1002u);
    EXPECT_EQ(ring().ends.back(), 2004u);

    // A later start message re-bases the position but keeps the first id, and the keep-alive
    // and report chains stay single.
    start(1500);
    EXPECT_EQ(node->position(), 1500u);
    EXPECT_EQ(node->basePosition(), 1500u);
    EXPECT_EQ(node->firstId(), 2000u);
    // Both chains were armed at the first start with periods 120000 and 60000; 2500 has since
    // passed. A single event left with 2500 less to wait shows the second start re-armed nothing.
    EXPECT_EQ(net->pendingOf(msg::EventKeepAlive), std::vector<u64>{120000 - 2500});
    EXPECT_EQ(net->pendingOf(msg::EventReport), std::vector<u64>{60000 - 2500});
}

TEST_F(DonetNodeTest, LookBackLowersTheFirstIdDownToZero) {
    DonetConfig config;
    config.lookBack = 30;
    test::DonetHarness h(config);
    h.join();
    h.start(1000);
    // A look-back of 30 lowers the first id from 2 × 1000 to 1970.
    EXPECT_EQ(h.node->firstId(), 1970u);
    config.lookBack = 2000;
    test::DonetHarness low(config);
    low.join();
    low.start(1000);
    // With a look-back of 2000 the first id is 2000 − 2000 = 0.
    EXPECT_EQ(low.node->firstId(), 0u);
}

TEST_F(DonetNodeTest, StartMessageSettingsDecideLateFetch) {
    struct Case {
        const char* name;
        u16 mode;
        std::vector<u8> payload;
        u32 lateFetch;
        bool settingsTaken;
    } cases[] = {
        {"valid record", 2, settingsRecord(300), 300, true},
        {"mode 1", 1, settingsRecord(300), 128, false},
        {"record refused", 2, settingsRecord(300, 0, 0, 9), 128, false},  // queue limit above 6
        {"no record", 2, {}, 128, false},
    };
    for (const Case& c : cases) {
        // The settings are destroyed before each case, so byte 7 shows only whether this case's
        // record was taken.
        RuntimeSettings::destroy();
        join();
        receive(test::startMessage(RootId, 50, c.mode, c.payload));
        EXPECT_EQ(node->config().lateFetch, c.lateFetch) << c.name;
        EXPECT_EQ(node->position(), 50u) << c.name;  // the position is taken in every case
        EXPECT_EQ(RuntimeSettings::instance()->bytes()[7] != 0, c.settingsTaken) << c.name;
    }
}

TEST_F(DonetNodeTest, OnlyTheRootMayStartTheNodeOrNameACdnHost) {
    test::DnsDouble dns;  // names are looked up here, never on the machine's resolver
    dns.useForResolvers();
    join();
    addPartner(peer(1));
    receive(test::startMessage(peer(1), 70, 2, settingsRecord()));
    EXPECT_EQ(node->position(), DonetNode::NoPosition);
    receive(test::cdnHostMessage(peer(1), "cdn.test"));
    // The last argument sets the flag byte after the host name; a message with it set is ignored.
    receive(test::cdnHostMessage(RootId, "cdn.test", 1));  // a set flag byte: ignored
    EXPECT_FALSE(node->cdn().hasHost());
    receive(test::cdnHostMessage(RootId, "cdn.test"));
    EXPECT_EQ(node->cdn().host(), "cdn.test");
    const std::string longest(64, 'h');
    // A 64-character name is the longest case and is kept whole.
    receive(test::cdnHostMessage(RootId, longest));
    EXPECT_EQ(node->cdn().host(), longest);
}

TEST_F(DonetNodeTest, BufferMapsAreKeptOnlyFromViewMembers) {
    join();
    addPartner(peer(1));
    // The map is kept even before the start message, but with no position there is nothing to
    // stamp in lastHeard.
    mapFrom(peer(1), 40, test::offsets({3}), 4, 2);  // before the start message
    EXPECT_EQ(node->partnerMaps().size(), 1u);
    EXPECT_TRUE(node->lastHeard().empty());  // no position to stamp yet

    start(100);
    tick();  // the partner is stamped now, not dropped
    // The tick stamps the partner with position 100 instead of dropping it.
    EXPECT_EQ(node->lastHeard().at(peer(1)), 100u);
    EXPECT_TRUE(scamp->inEitherView(peer(1)));

    // Peer 9 is linked at the network level but belongs to neither view, so its map is ignored.
    net->linked.insert(peer(9));
    mapFrom(peer(9), 196, ~u64(0));  // in neither view
    EXPECT_EQ(node->partnerMaps().count(peer(9)), 0u);
    EXPECT_EQ(node->lastHeard().count(peer(9)), 0u);

    mapFrom(peer(1), 196, test::offsets({30, 31}), 5, 1);
    const PartnerMap& m = node->partnerMaps().at(peer(1));
    EXPECT_EQ(m.base, 196u);
    EXPECT_EQ(m.credit, 5);
    EXPECT_EQ(m.queueLength, 1);
    EXPECT_EQ(m.map, test::offsets({30, 31}));
    // The tick moved the position to 101, and the new map restamps the partner at that position.
    EXPECT_EQ(node->lastHeard().at(peer(1)), 101u);
}

TEST_F(DonetNodeTest, APartnerSilentForMoreThanFivePositionsIsRemoved) {
    join();
    start(100);
    addPartner(peer(1));
    addPartner(peer(2), true);
    // Peer 1 is heard once, at position 100; peer 2 sends a map at every position so that it
    // stays.
    mapFrom(peer(1), 136, 0);
    for (u32 p = 100; p <= 105; ++p) {
        ASSERT_EQ(node->position(), p);
        // The base 2p − 64 is the window start at position p, for example 136 at position 100.
        mapFrom(peer(2), 2 * p - 64, 0);
        tick();
        EXPECT_TRUE(scamp->inEitherView(peer(1))) << "position " << p;
    }
    mapFrom(peer(2), 2 * 106 - 64, 0);
    // Peer 1 was last heard at 100. It survives through 105 and is removed at 106, the first
    // position more than five past 100.
    tick();  // position 106 > 100 + 5
    EXPECT_FALSE(scamp->inEitherView(peer(1)));
    EXPECT_EQ(node->partnerMaps().count(peer(1)), 0u);
    EXPECT_EQ(net->drops, std::vector<NodeId>{peer(1)});
    EXPECT_TRUE(scamp->inEitherView(peer(2)));
}

TEST_F(DonetNodeTest, FramesAreStoredWithOneMoreHopAndAcknowledgedToTheirSender) {
    join();
    start(1000);
    addPartner(peer(1));
    // The frame arrives with 2 hops and a 100-byte payload; it is stored with 3 hops, and
    // hopBucket(2) counts it under the received hop count.
    receive(makeFrame(1990, 2, 100, peer(1)));
    BufferPool::Chunk c = node->pool()->get(1990);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hops(), 3);
    EXPECT_EQ(c->payloadSize(), 100u);
    auto acks = sent(msg::DonetAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].to, peer(1));
    EXPECT_EQ(msg::u32At(*acks[0].packet, msg::BufferAckLayout::ChunkId), 1990u);
    const NodeStat::PeerStat& s = *NodeStat::instance()->peers().at(peer(1));
    EXPECT_EQ(s.receivedFrames, 1u);
    EXPECT_EQ(s.receivedBytes, 100u);
    EXPECT_EQ(NodeStat::instance()->hopBucket(2), 1);
    EXPECT_EQ(scamp->statManager()->frames.size(), 1u);

    // The content-delivery path hands frames over without a sender: nothing to acknowledge.
    node->acceptFrame(makeFrame(1991, 0));
    EXPECT_TRUE(node->pool()->get(1991));
    EXPECT_EQ(sent(msg::DonetAck).size(), 1u);
}

// A frame that lies about its length is dropped unanswered. One that is sound but lies outside
// the window (or comes before the start message) is not stored, yet its sender still gets its
// 0x7904: an unacknowledged frame would count against this node at the sender.
TEST_F(DonetNodeTest, FramesThatLieAreDroppedAndFramesOutsideTheWindowOnlyAcknowledged) {
    join();
    addPartner(peer(1));
    // Id 10 is not stored because no window exists yet, but peer 1 still gets an acknowledgement
    // for it.
    receive(makeFrame(10, 0, 8, peer(1)));  // before the start message there is no window
    EXPECT_FALSE(node->pool()->get(10));
    auto acks = sent(msg::DonetAck, peer(1));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(msg::u32At(*acks[0].packet, msg::BufferAckLayout::ChunkId), 10u);
    // The cases below bound what is kept: ids 1865 to 2064 are stored, while 1864 and 2065 are
    // not.
    start(1000);  // window end 2000; the ring holds 136 ids

    // Rebuilds the frame with a PayloadLength field that disagrees with its real 8-byte payload.
    auto withLength = [](u32 id, u32 stated) {
        Ptr<Packet> f = makeFrame(id, 0, 8, peer(1));
        u8 header[Packet::MaxHeaderLength];
        std::memcpy(header, f->headerBytes(), size_t(f->headerLength()));
        putBe32(header + msg::FrameLayout::PayloadLength, stated);
        return Ptr<Packet>(new Packet(f->sender(), f->headerLength(), header, f->payload()));
    };
    // The header is cut to 18 bytes and has no payload at all.
    Ptr<Packet> shortHeader(new Packet(peer(1), 18, makeFrame(1995, 0, 8)->headerBytes(), nullptr));
    struct Case {
        const char* name;
        Ptr<Packet> frame;
        u32 id;
        bool kept;
        bool acked;
    } cases[] = {
        {"length field too large", withLength(1990, 9), 1990, false, false},
        {"length field too small", withLength(1991, 7), 1991, false, false},
        {"short header", shortHeader, 1995, false, false},
        {"far ahead", makeFrame(2065, 0, 8, peer(1)), 2065, false, true},
        {"just ahead", makeFrame(2064, 0, 8, peer(1)), 2064, true, true},
        {"behind the ring", makeFrame(1864, 0, 8, peer(1)), 1864, false, true},
        {"oldest the ring holds", makeFrame(1865, 0, 8, peer(1)), 1865, true, true},
        {"wrapped", makeFrame(2000 + 0x80000000u, 0, 8, peer(1)), 2000 + 0x80000000u, false, true},
    };
    for (const Case& c : cases) {
        clearSent();
        receive(c.frame);
        EXPECT_EQ(bool(node->pool()->get(c.id)), c.kept) << c.name;
        acks = sent(msg::DonetAck, peer(1));
        ASSERT_EQ(acks.size(), c.acked ? 1u : 0u) << c.name;
        if (c.acked) {
            EXPECT_EQ(msg::u32At(*acks[0].packet, msg::BufferAckLayout::ChunkId), c.id) << c.name;
        }
    }
    // Only the stored frames count as received from the partner.
    EXPECT_EQ(NodeStat::instance()->peers().at(peer(1))->receivedFrames, 2u);
}

// An item that lies about its length, or carries no bytes at all, is neither kept nor delivered:
// an empty item would stand in for the real one and hold the player's output back. Only the
// root publishes items: a partner's would reach the player's output.
TEST_F(DonetNodeTest, MetadataGoesToTheCallbackOnlyFromTheRootUnlessItLiesOrIsEmpty) {
    join();
    addPartner(peer(1));
    receive(test::metadataFrame(RootId, 7, "item-7"));
    receive(test::metadataFrame(peer(1), 7, "a partner's item-7"));
    receive(test::metadataFrame(peer(1), 11, "a partner's item-11"));
    // States a length of 99 for a six-byte item.
    receive(test::metadataFrame(RootId, 8, "item-8", 99));
    receive(test::metadataFrame(RootId, 9, ""));
    Ptr<Packet> bare = test::metadataFrame(RootId, 10, "");
    // The same header with no payload buffer.
    receive(Ptr<Packet>(new Packet(RootId, bare->headerLength(), bare->headerBytes(), nullptr)));
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0], (std::pair<u32, std::string>{7, "item-7"}));
}

TEST_F(DonetNodeTest, PctBufferedCountsTheWindow) {
    join();
    // The window holds 64 ids. 32 held gives 50%; 63 held gives 63 × 100 / 64 = 98.4, reported as
    // 98.
    start(1000);  // window 1936..1999
    EXPECT_EQ(node->pctBuffered(), 0u);
    holdRange(1936, 32);
    EXPECT_EQ(node->pctBuffered(), 50u);
    holdRange(1968, 31);
    EXPECT_EQ(node->pctBuffered(), 98u);
    hold(1999);
    EXPECT_EQ(node->pctBuffered(), 100u);
}

TEST_F(DonetNodeTest, NodeReportFollowsItsSwitchAndResetsEachPeriod) {
    join();
    // With the last settings argument at 0 no report is sent; the second start below sets it to 1
    // and one report goes out.
    start(100, settingsRecord(128, 0, 0));
    addPartner(peer(1));
    receive(makeFrame(200, 0, 10, peer(1)));
    net->clock += 3000;
    // 3000 on the clock brings the position to 103, which becomes the start of the new period
    // after the reset.
    node->advancePosition();
    node->parseEvent(event(msg::EventReport));
    EXPECT_TRUE(sent(msg::DonetNodeReport).empty());
    NodeStat& stat = *NodeStat::instance();
    EXPECT_EQ(stat.peers().at(peer(1))->receivedFrames, 0u);  // counters reset all the same
    EXPECT_EQ(stat.word(NodeStat::PeriodStart), 103u);
    EXPECT_EQ(stat.word(NodeStat::StartPosition), 100u);
    // The next report is armed a full 60000 ahead.
    EXPECT_EQ(net->pendingOf(msg::EventReport).back(), 60000u);

    start(200, settingsRecord(128, 0, 1));
    receive(makeFrame(400, 0, 10, peer(1)));
    node->parseEvent(event(msg::EventReport));
    auto reports = sent(msg::DonetNodeReport, RootId);
    ASSERT_EQ(reports.size(), 1u);
    NodeStat got = NodeStat::deserialize(net->me, 4, reports[0].packet->payload());
    EXPECT_EQ(got.word(NodeStat::ReportPosition), 200u);
    EXPECT_EQ(got.word(NodeStat::PeriodStart), 200u);
    EXPECT_EQ(got.peers().at(peer(1))->receivedFrames, 1u);
}

TEST_F(DonetNodeTest, KeepAlivePingAndUnknownTypes) {
    join();
    start(10);
    addPartner(peer(1), true);
    addPartner(peer(2));
    node->parseEvent(event(msg::EventKeepAlive));
    std::vector<NodeId> to;
    for (auto& s : sent(msg::DonetKeepAlive)) to.push_back(s.to);
    // Keep-alives go to the root first, then to the partners in list order, with the InView peer 1
    // first.
    EXPECT_EQ(to, (std::vector<NodeId>{RootId, peer(1), peer(2)}));
    EXPECT_EQ(net->pendingOf(msg::EventKeepAlive).back(), 120000u);

    u8 ping[2] = {0x79, 0x06};
    // A packet made of only its two type bytes, answered with a pong to its sender.
    receive(new Packet(peer(2), 2, ping, nullptr));
    ASSERT_EQ(sent(msg::DonetPong).size(), 1u);
    EXPECT_EQ(sent(msg::DonetPong)[0].to, peer(2));

    u8 shortMap[6] = {0x79, 0x01, 0, 0, 0, 1};  // shorter than a buffer map: dropped
    receive(new Packet(peer(2), 6, shortMap, nullptr));
    EXPECT_EQ(node->partnerMaps().size(), 0u);
    u8 stat[4] = {0x69, 0x01};
    // A packet from another message class is dropped without an error.
    receive(new Packet(peer(2), 4, stat, nullptr));  // another class: dropped
    u8 unknown[2] = {0x79, 0x0D};
    // An unrecognised type within the node's own class throws instead of being dropped.
    EXPECT_THROW(receive(new Packet(peer(2), 2, unknown, nullptr)), Exception);
}

TEST_F(DonetNodeTest, PeerClosedOrDroppedEventsRemoveThePartner) {
    join();
    start(10);
    addPartner(peer(1));
    addPartner(peer(2), true);
    node->parseEvent(event(msg::EventPeerClosed, peer(1)));
    node->parseEvent(event(msg::EventPeerDropped, peer(2)));
    EXPECT_EQ(scamp->partialView().size() + scamp->inView().size(), 0u);
    // Closed and dropped events both remove the partner, and both are passed on as drops in event
    // order.
    EXPECT_EQ(net->drops, (std::vector<NodeId>{peer(1), peer(2)}));
}

TEST_F(DonetNodeTest, LeaveSaysGoodbyeOnceAndAJoinStartsAfresh) {
    join();
    start(100, settingsRecord(128, 0, 1));
    addPartner(peer(1), true);
    // Peer 1 is added to both views, yet it is sent one goodbye only.
    addPartner(peer(1));
    addPartner(peer(2));
    mapFrom(peer(1), 136, ~u64(0));
    node->leave();
    std::vector<NodeId> left;
    for (auto& s : sent(msg::DonetLeave)) left.push_back(s.to);
    EXPECT_EQ(left, (std::vector<NodeId>{peer(1), peer(2)}));
    auto reports = sent(msg::DonetNodeReport, RootId);
    ASSERT_EQ(reports.size(), 1u);
    // The final report records the position at which the node left.
    EXPECT_EQ(NodeStat::deserialize(net->me, 4, reports[0].packet->payload()).word(NodeStat::LeavePosition), 100u);
    EXPECT_EQ(sent(msg::ScampUnsubscribe, RootId).size(), 1u);
    EXPECT_EQ(scamp->state(), Node::Idle);
    EXPECT_EQ(node->position(), DonetNode::NoPosition);
    EXPECT_EQ(node->firstId(), DonetNode::NoId);
    EXPECT_FALSE(node->ticking());
    EXPECT_TRUE(node->partnerMaps().empty());
    // lateFetch keeps the value set before leaving instead of going back to its default.
    EXPECT_EQ(node->config().lateFetch, 128u);  // kept

    // While the membership node is idle every due packet is dropped.
    net->clock += 1000;
    while (net->hasEvent()) node->pollNetwork();
    EXPECT_EQ(sent(msg::DonetHello).size(), 0u);

    clearSent();
    node->leave();  // not joined: nothing
    EXPECT_TRUE(net->sent.empty());

    // Without clearing the queue, events still pending from the first run would remain when the
    // node joins again.
    net->queue.clear();  // leaving the root empties the queue
    join();
    EXPECT_TRUE(node->ticking());
    EXPECT_EQ(net->pendingOf(msg::EventDonetTick).size(), 1u);
    start(300);
    // A fresh start at 300 gives first id 600. A single keep-alive and a single report event show
    // the old chains were not kept alongside the new ones.
    EXPECT_EQ(node->firstId(), 600u);
    EXPECT_EQ(net->pendingOf(msg::EventKeepAlive).size(), 1u);
    EXPECT_EQ(net->pendingOf(msg::EventReport).size(), 1u);
}

}  // namespace
}  // namespace kestiv
