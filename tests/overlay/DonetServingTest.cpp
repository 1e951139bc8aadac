// The supplier side of DonetNode: buffer maps, grants, the serving queue and its budget,
// acknowledgements, stalled and expired partners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/StatManager.h"
#include "overlay/StatRecord.h"
#include "support/DonetHarness.h"

namespace kestiv {
namespace {

using test::from;
using test::offsets;
using test::offsetsOf;
using test::peer;
using test::RootId;

struct Map {
    u32 echoSeq, base, credit, queueLength;
    u64 map, granted;
};

class DonetServingTest : public testing::Test, public test::DonetHarness {
protected:
    explicit DonetServingTest(const DonetConfig& config = DonetConfig::defaults()) : DonetHarness(config) {}

    // Joined at position 1000 (window 1936..1999) holding the whole window with hop count 2;
    // peers 1 to 4 are partners.
    void SetUp() override {
        join();
        start(1000);
        s = node->windowStart();
        holdRange(s, 64, 2);
        for (u32 p = 1; p <= 4; ++p) addPartner(peer(p));
    }
    // p's request; returns the offsets its reply lists.
    std::vector<u32> request(const NodeId& p, u64 map, u32 seq = 1, u32 base = 0) {
        const u32 b = base ? base : s;
        clearSent();
        receive(from(p, [&](Network& n) { sendBufferRequest(map, n, RootId, seq, b); }));
        auto replies = sent(msg::DonetRequestReply, p);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) return {};
        EXPECT_EQ(msg::u32At(*replies[0].packet, 2), seq);
        EXPECT_EQ(msg::u32At(*replies[0].packet, 6), b);
        return offsetsOf(msg::u64At(*replies[0].packet, 10));
    }
    void ack(const NodeId& p, u32 id) {
        receive(from(p, [&](Network& n) { sendBufferAck(n, RootId, id); }));
    }
    // Ids of the frames sent (to p when given) since the last clearSent().
    std::vector<u32> framesSent(const NodeId& p = NodeId()) const {
        std::vector<u32> ids;
        for (auto& f : sent(msg::MpegFrame, p)) ids.push_back(msg::u32At(*f.packet, 2));
        return ids;
    }
    std::vector<u32> queueIds() const {
        std::vector<u32> ids;
        for (auto& e : node->servingQueue()) ids.push_back(e.chunk->id() - s);
        return ids;
    }
    Map mapTo(const NodeId& p) {
        clearSent();
        node->sendBufferMaps(node->partners());
        auto maps = sent(msg::DonetBufferMap, p);
        EXPECT_EQ(maps.size(), 1u);
        const Packet& m = *maps.at(0).packet;
        return {msg::u32At(m, 2), msg::u32At(m, 6), msg::u16At(m, 10), msg::u16At(m, 12),
                msg::u64At(m, 14), msg::u64At(m, 22)};
    }

    u32 s = 0;
};

TEST_F(DonetServingTest, GrantsKeepTheMarginBehindTheQueueAndItsLimit) {
    EXPECT_TRUE(request(peer(1), offsets({0, 5, 10})).empty());  // below offset 11: never served
    EXPECT_EQ(request(peer(1), offsets({24, 25})), std::vector<u32>{25});
    EXPECT_EQ(request(peer(2), offsets({40, 41})), (std::vector<u32>{40, 41}));
    EXPECT_EQ(request(peer(4), offsets({27, 28})), std::vector<u32>{28});  // 3 queued: 28 and up
    EXPECT_EQ(request(peer(3), offsets({50, 51})), (std::vector<u32>{50, 51}));
    EXPECT_EQ(node->requestQueueSize(), 6u);
    // The queue is full; the reply still lists what the partner was granted before.
    EXPECT_EQ(request(peer(1), offsets({60})), std::vector<u32>{25});
    node->pool()->clear();
    node->serveRequests();
    EXPECT_EQ(request(peer(1), offsets({61})), std::vector<u32>{25});  // not held
}

TEST_F(DonetServingTest, APartnerHasAtMostTwoFramesQueuedOrInFlight) {
    EXPECT_EQ(request(peer(1), offsets({30})), std::vector<u32>{30});
    node->serveRequests();
    EXPECT_EQ(framesSent(peer(1)), std::vector<u32>{s + 30});
    EXPECT_EQ(request(peer(1), offsets({31})), (std::vector<u32>{30, 31}));
    EXPECT_EQ(request(peer(1), offsets({32})), (std::vector<u32>{30, 31}));  // one queued, one owed
    ack(peer(1), s + 30);
    EXPECT_EQ(request(peer(1), offsets({32})), (std::vector<u32>{30, 31, 32}));
}

TEST_F(DonetServingTest, AChunkIsGrantedFourTimesOrFiveWhenItCameStraightFromTheRoot) {
    node->pool()->clear();
    hold(s + 40, 3);
    hold(s + 45, 1);
    for (u32 p = 1; p <= 4; ++p) EXPECT_EQ(request(peer(p), offsets({40})), std::vector<u32>{40});
    EXPECT_TRUE(request(peer(5), offsets({40})).empty());
    EXPECT_EQ(mapTo(peer(1)).map & offsets({40}), 0u);  // no longer offered
    node->serveRequests();
    for (u32 p = 1; p <= 5; ++p) EXPECT_EQ(request(peer(p), offsets({45})).size(), p == 5 ? 1u : 2u) << p;
    EXPECT_TRUE(request(peer(6), offsets({45})).empty());
}

TEST_F(DonetServingTest, AGrantedChunkIsNotQueuedTwice) {
    EXPECT_EQ(request(peer(1), offsets({30}), 1), std::vector<u32>{30});
    EXPECT_EQ(request(peer(1), offsets({30}), 2), std::vector<u32>{30});
    EXPECT_EQ(node->requestQueueSize(), 1u);
}

TEST_F(DonetServingTest, ServedFramesCarryTheChunkAsHeld) {
    node->pool()->clear();
    hold(s + 30, 4);
    request(peer(1), offsets({30}));
    clearSent();
    node->serveRequests();
    auto frames = sent(msg::MpegFrame, peer(1));
    ASSERT_EQ(frames.size(), 1u);
    const Packet& f = *frames[0].packet;
    BufferPool::Chunk held = node->pool()->get(s + 30);
    EXPECT_EQ(msg::u32At(f, msg::FrameLayout::Id), s + 30);
    EXPECT_EQ(msg::u16At(f, msg::FrameLayout::Hops), 4);
    EXPECT_EQ(msg::u32At(f, msg::FrameLayout::MetadataId), held->metadataId());
    EXPECT_EQ(f.payload(), held->payload());  // the ring's bytes, not a copy
    EXPECT_EQ(NodeStat::instance()->peers().at(peer(1))->sentFrames, 1u);
    EXPECT_EQ(node->unackedCounts().at(peer(1)), 1u);
    EXPECT_EQ(node->oldestUnackedTimes().at(peer(1)), net->clock);
}

class ServingBudgetTest : public DonetServingTest, public testing::WithParamInterface<u32> {};

TEST_P(ServingBudgetTest, ATickServesUpToSixUnacknowledgedFrames) {
    const u32 owed = GetParam();
    // Requesters 5 to 7 owe the frames; partners 1 to 3 then queue two requests each.
    for (u32 k = 0; k < owed / 2; ++k) request(peer(5 + k), offsets({30, 31}));
    node->serveRequests();
    for (u32 p = 1; p <= 3; ++p) request(peer(p), offsets({40, 41}));
    ASSERT_EQ(node->pendingRequestCount(), owed);
    ASSERT_EQ(node->requestQueueSize(), 6u);
    clearSent();
    node->serveRequests();
    EXPECT_EQ(framesSent().size(), 6 - owed);
    EXPECT_EQ(node->requestQueueSize(), owed);
}

INSTANTIATE_TEST_SUITE_P(Owed, ServingBudgetTest, testing::Values(0u, 4u, 6u));

class UnpacedServingTest : public DonetServingTest {
protected:
    UnpacedServingTest() : DonetServingTest(unpaced()) {}
    static DonetConfig unpaced() {
        DonetConfig c;
        c.pacedServing = 0;
        return c;
    }
};

TEST_F(UnpacedServingTest, ATickServesOneFrame) {
    for (u32 p = 1; p <= 3; ++p) request(peer(p), offsets({40, 41}));
    clearSent();
    node->serveRequests();
    EXPECT_EQ(framesSent(), std::vector<u32>{s + 40});
    EXPECT_EQ(node->requestQueueSize(), 5u);
}

TEST_F(DonetServingTest, QueueOrderFavoursFewHopsThenOlderChunks) {
    node->pool()->clear();
    for (u32 i = 0; i < 64; ++i) hold(s + i, i == 55 ? 1 : 2);
    request(peer(1), offsets({60}));
    request(peer(2), offsets({35}));
    EXPECT_EQ(queueIds(), (std::vector<u32>{60, 35}));
    request(peer(3), offsets({30}), 1, s + 20);  // a later window: 35 is now below its base + 16
    EXPECT_EQ(queueIds(), (std::vector<u32>{35, 60, 50}));
    request(peer(4), offsets({55}));  // one hop: ahead of everything less than 32 ids older
    EXPECT_EQ(queueIds(), (std::vector<u32>{55, 35, 60, 50}));
}

TEST_F(DonetServingTest, AStalledPartnerGetsNothingUntilItsFramesExpire) {
    const u64 t0 = net->clock;
    request(peer(1), offsets({30}));
    node->serveRequests();  // one frame owed since t0
    net->clock = t0 + 15000;
    EXPECT_EQ(request(peer(1), offsets({31})), (std::vector<u32>{30, 31}));  // not yet stalled

    net->clock = t0 + 15001;
    EXPECT_EQ(request(peer(1), offsets({32})), (std::vector<u32>{30, 31}));
    Map m = mapTo(peer(1));
    EXPECT_EQ(m.map, offsets({30, 31}));  // only what it was granted, in both fields
    EXPECT_EQ(m.granted, offsets({30, 31}));
    EXPECT_NE(mapTo(peer(2)).map, offsets({30, 31}));
    clearSent();
    node->serveRequests();  // its queued entry is dropped unsent
    EXPECT_TRUE(framesSent().empty());
    EXPECT_EQ(node->requestQueueSize(), 0u);
    node->expireRequests();  // its owed frame no longer holds the budget
    EXPECT_EQ(node->pendingRequestCount(), 0u);

    net->clock = t0 + 300000;
    node->expireRequests();
    EXPECT_EQ(request(peer(1), offsets({33})), (std::vector<u32>{30, 31}));  // not yet
    net->clock = t0 + 300001;
    node->expireRequests();  // served again
    EXPECT_EQ(request(peer(1), offsets({33})), (std::vector<u32>{30, 31, 33}));
}

// The wall clock may be set by hand while the node runs; the position and the partners' ages
// run on their own clock and take no notice.
class WallClockStepTest : public DonetServingTest, public testing::WithParamInterface<i64> {};

TEST_P(WallClockStepTest, NeitherThePositionNorAPartnersAgeFollowsIt) {
    EXPECT_EQ(request(peer(1), offsets({30})), std::vector<u32>{30});
    node->serveRequests();  // one frame owed by peer 1 from now on
    net->wallStep = GetParam();
    clearSent();
    tick();  // one second later
    EXPECT_EQ(node->position(), 1001u);
    EXPECT_EQ(node->windowStart(), s + 2);
    EXPECT_EQ(node->unackedCounts().at(peer(1)), 1u);  // its frame still holds the budget
    // What is recorded keeps the wall clock.
    const SampleSeries<ValueSample>& samples = scamp->statManager()->servingQueue;
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.at(samples.size() - 1).timeMs, net->nowMs());
    auto maps = sent(msg::DonetBufferMap, peer(1));  // sent before the window moved
    ASSERT_EQ(maps.size(), 1u);
    // Not stalled: it is still offered what it was not granted.
    EXPECT_EQ(msg::u64At(*maps[0].packet, 14) & offsets({40}), offsets({40}));
    EXPECT_EQ(msg::u64At(*maps[0].packet, 22), offsets({30}));
    EXPECT_EQ(request(peer(1), offsets({31}), 2, s + 2), (std::vector<u32>{28, 31}));
    ack(peer(1), s + 30);
    EXPECT_EQ(node->pendingRequestCount(), 0u);
    EXPECT_EQ(node->oldestUnackedTimes().count(peer(1)), 0u);
}

// A frame's record says how long after the start message it came: a time measured, not a time of
// day, so a wall clock set back does not make it wrap nor one set forward add the step.
TEST_P(WallClockStepTest, AFramesRecordCountsTheTimeSinceTheStartMessage) {
    start(1000, test::settingsRecord(128, 0x0008));  // frame records on; the start message is now
    net->wallStep = GetParam();
    net->clock += 1500;
    receive(test::makeFrame(s + 64, 0, 16, peer(1)));
    std::vector<u32> elapsed;
    for (auto& r : sent(msg::StatRecord, RootId)) {
        const Buffer& record = *r.packet->payload();
        if (u8(record.data()[0]) == u8(StatRecord::Type::donetFrameReceived))
            elapsed.push_back(getBe32(reinterpret_cast<const u8*>(record.data()) + 7));
    }
    EXPECT_EQ(elapsed, std::vector<u32>{1500});
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepTest, testing::Values(-3600000, -1, 3600000),
                         [](const testing::TestParamInfo<i64>& info) {
                             return info.param < 0 ? "Back" + std::to_string(-info.param) + "ms"
                                                   : "Forward" + std::to_string(info.param) + "ms";
                         });

TEST_F(DonetServingTest, AcknowledgementsRestartTheClockAndSettleTheLastFrame) {
    const u64 t0 = net->clock;
    ack(peer(1), 5);  // nothing owed: the clock must not start
    EXPECT_EQ(node->oldestUnackedTimes().count(peer(1)), 0u);
    net->clock = t0 + 20000;
    EXPECT_EQ(request(peer(1), offsets({30, 31})), (std::vector<u32>{30, 31}));

    node->serveRequests();  // two frames owed since t0 + 20 s
    net->clock = t0 + 30000;
    ack(peer(1), s + 30);
    EXPECT_EQ(node->oldestUnackedTimes().at(peer(1)), t0 + 30000);
    EXPECT_EQ(node->unackedCounts().at(peer(1)), 1u);
    net->clock = t0 + 44000;  // 14 s since the last acknowledgement: not stalled
    EXPECT_EQ(request(peer(1), offsets({32})), (std::vector<u32>{30, 31, 32}));
    ack(peer(1), s + 31);
    EXPECT_EQ(node->oldestUnackedTimes().count(peer(1)), 0u);
    EXPECT_EQ(node->pendingRequestCount(), 0u);
}

TEST_F(DonetServingTest, BufferMapsShowTheQueueCreditAndLastRequest) {
    request(peer(1), offsets({30}), 9);
    request(peer(2), offsets({40, 41}));
    request(peer(9), offsets({50, 51}));  // a requester outside both views
    Map m = mapTo(peer(1));
    EXPECT_EQ(m.echoSeq, 9u);
    EXPECT_EQ(m.base, s);
    EXPECT_EQ(m.queueLength, 5u);
    EXPECT_EQ(m.credit, 1u);
    EXPECT_EQ(offsetsOf(m.map).front(), 5u);  // a queue of five hides the first five offsets
    EXPECT_EQ(m.granted, offsets({30}));
    EXPECT_EQ(mapTo(peer(2)).echoSeq, 1u);

    node->serveRequests();  // peer 9's frames are owed now, its queue entries gone
    request(peer(8), offsets({60}));
    clearSent();
    node->sendBufferMaps(node->partners());
    std::vector<NodeId> to;
    for (auto& x : sent(msg::DonetBufferMap)) to.push_back(x.to);
    // Partners, then requesters in queue order, then peers that owe frames, each once.
    EXPECT_EQ(to, (std::vector<NodeId>{peer(1), peer(2), peer(3), peer(4), peer(8), peer(9)}));
}

TEST_F(DonetServingTest, CreditNeverWrapsWhenTheLimitFallsBelowTheQueue) {
    for (u32 p = 1; p <= 3; ++p) request(peer(p), offsets({40, 41}));
    start(1000, test::settingsRecord(128, 0, 0, 2));  // the root lowers the queue limit to 2
    EXPECT_EQ(mapTo(peer(1)).credit, 0u);
}

TEST_F(DonetServingTest, ARemovedPartnerIsForgottenWhenItComesBack) {
    EXPECT_EQ(request(peer(1), offsets({30})), std::vector<u32>{30});
    node->removePartner(peer(1));
    EXPECT_EQ(node->requestQueueSize(), 0u);
    EXPECT_FALSE(scamp->inEitherView(peer(1)));
    addPartner(peer(1));
    EXPECT_EQ(mapTo(peer(1)).granted, 0u);
    EXPECT_EQ(request(peer(1), offsets({30})), std::vector<u32>{30});
    EXPECT_EQ(node->requestQueueSize(), 1u);
}

}  // namespace
}  // namespace kestiv
