// The requester side of DonetNode: late chunks, the partner schedule, replies and retries.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/CdnProxy.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "support/DnsDouble.h"
#include "support/DonetHarness.h"

namespace kestiv {
namespace {

using test::event;
using test::from;
using test::offsets;
using test::offsetsOf;
using test::peer;
using test::RootId;

struct Request {
    u32 seq, base;
    std::vector<u32> offsets;
    bool operator==(const Request&) const = default;
};

class DonetScheduleTest : public testing::Test, public test::DonetHarness {
protected:
    DonetScheduleTest() : DonetHarness(config()) {}
    static DonetConfig config() {
        DonetConfig c;
        c.lookBack = 64;  // the whole first window may be scheduled
        return c;
    }
    // Joined at position 1000: window 1936..1999, first id 1936, its first 25 chunks held.
    void SetUp() override {
        join();
        start(1000);
        s = node->windowStart();
        holdRange(s, 25);
    }
    std::vector<Request> requestsTo(const NodeId& p) const {
        std::vector<Request> out;
        for (auto& r : sent(msg::DonetRequest, p)) {
            const Packet& q = *r.packet;
            out.push_back({msg::u32At(q, 2), msg::u32At(q, 6), offsetsOf(msg::u64At(q, 10))});
        }
        return out;
    }
    void replyFrom(const NodeId& p, u32 seq, u32 base, u64 granted) {
        receive(from(p, [&](Network& n) { sendBufferRequestReply(granted, n, RootId, seq, base); }));
    }
    const NodeId* supplierOf(u32 id) const {
        const DonetNode::OutstandingRequest* r = node->outstanding(id);
        return r && r->requested ? &r->supplier : nullptr;
    }

    u32 s = 0;
};

TEST_F(DonetScheduleTest, LateChunksGoToTheRootOnceTheWindowPassesTheFirstId) {
    test::DonetHarness h;  // no look-back: first id 2000
    h.join();
    h.start(1000);
    h.receive(test::startMessage(RootId, 1027, 2, test::settingsRecord()));  // window start 1990
    h.tick();
    EXPECT_TRUE(h.sent(msg::DonetRequest).empty());  // 1990 is not above 2000 - 9

    h.receive(test::startMessage(RootId, 1028, 2, test::settingsRecord()));  // window start 1992
    h.hold(2001);
    h.tick();
    auto first = h.sent(msg::DonetRequest, RootId);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(msg::u32At(*first[0].packet, 2), DonetNode::RootRequestSeq);
    EXPECT_EQ(msg::u32At(*first[0].packet, 6), 1992u);
    EXPECT_EQ(offsetsOf(msg::u64At(*first[0].packet, 10)), (std::vector<u32>{8, 10, 11}));

    h.clearSent();
    h.tick();  // window start 1994: 2002 and 2003 were asked already
    auto second = h.sent(msg::DonetRequest, RootId);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(offsetsOf(msg::u64At(*second[0].packet, 10)), (std::vector<u32>{10, 11}));
    EXPECT_EQ(NodeStat::instance()->word(NodeStat::LateFetches), 5u);
}

TEST_F(DonetScheduleTest, LateChunksComeFromTheCdnHostWhileItAnswersThenFromTheRoot) {
    test::DnsDouble dns;  // the host never resolves: replies are handed to the proxy by the test
    dns.useForResolvers();
    receive(test::cdnHostMessage(RootId, "cdn.test"));
    node->setChannel("chan");
    node->pool()->clear();
    holdRange(s, 8);
    node->recordRequest(s, 9, peer(1));  // in flight with a partner: fetched all the same

    auto fetched = [&] {
        std::vector<u32> ids;
        const auto& series = scamp->statManager()->lateRequests;
        for (size_t k = 0; k < series.size(); ++k) ids.push_back(u32(series.at(k).value - s));
        return ids;
    };
    DonetNode::CdnProxy& cdn = node->cdn();
    EXPECT_EQ(cdn.requestText("chan", s + 8),
              "GET /kestiv/buffers/chan_0000001944 HTTP/1.1\r\nHost: cdn.test\r\n\r\n");
    tick();
    EXPECT_EQ(fetched(), (std::vector<u32>{8, 9, 10, 11}));
    EXPECT_EQ(cdn.pendingCount(), 4u);
    EXPECT_EQ(*supplierOf(s + 9), DonetNode::CdnMarker);
    EXPECT_TRUE(sent(msg::DonetRequest).empty());

    // A good reply becomes a frame with one more hop and no acknowledgement; a 404 and a frame
    // of another id count as failures and free their chunks to be asked for again.
    Ptr<Packet> f = test::makeFrame(s + 8, 0, 40);
    std::string body(reinterpret_cast<const char*>(f->headerBytes()), 22);
    body.append(f->payload()->data(), 40);
    cdn.onReply("", 200, "", Ptr<Buffer>(new Buffer(u32(body.size()), body.data())));
    ASSERT_TRUE(node->pool()->get(s + 8));
    EXPECT_EQ(node->pool()->get(s + 8)->hops(), 1);
    EXPECT_TRUE(sent(msg::DonetAck).empty());
    cdn.onReply("", 404, "", Ptr<Buffer>(new Buffer(0)));
    cdn.onReply("", 200, "", Ptr<Buffer>(new Buffer(u32(body.size()), body.data())));  // id s+8, not s+10
    EXPECT_EQ(cdn.failures(), 2u);
    EXPECT_EQ(supplierOf(s + 10), nullptr);
    EXPECT_EQ(*supplierOf(s + 11), DonetNode::CdnMarker);

    tick();  // window start s + 2: late ids s+10..s+13, s+11 still on its way
    EXPECT_EQ(fetched(), (std::vector<u32>{8, 9, 10, 11, 10, 12, 13}));
    for (int k = 0; k < 3; ++k) cdn.onReply("", 500, "", Ptr<Buffer>(new Buffer(0)));
    EXPECT_EQ(cdn.failures(), 5u);  // cdnFailureLimit: the root takes over

    tick();  // window start s + 4: late ids s+12..s+15
    auto toRoot = requestsTo(RootId);
    ASSERT_EQ(toRoot.size(), 1u);
    EXPECT_EQ(toRoot[0], (Request{DonetNode::RootRequestSeq, s + 4, {8, 9, 10, 11}}));
    EXPECT_EQ(cdn.pendingCount(), 1u);  // s+13, also asked of the root
}

TEST_F(DonetScheduleTest, PeerHasReadsTheLastMapWithinCreditAndQueue) {
    addPartner(peer(1));
    const u32 base = 0xFFFFFFD0;  // a map whose window crosses the top of the id space
    mapFrom(peer(1), base, offsets({16, 40, 63}), 2, 20);
    EXPECT_TRUE(node->peerHas(peer(1), base + 40, 0));
    EXPECT_TRUE(node->peerHas(peer(1), base + 63, 1));
    EXPECT_FALSE(node->peerHas(peer(1), base + 40, 2));  // two planned already
    EXPECT_FALSE(node->peerHas(peer(1), base + 16, 0));  // below its queue length
    EXPECT_FALSE(node->peerHas(peer(1), base + 41, 0));  // not offered
    EXPECT_FALSE(node->peerHas(peer(1), base + 64, 0));
    EXPECT_FALSE(node->peerHas(peer(1), base - 1, 0));
    EXPECT_FALSE(node->peerHas(peer(2), base + 40, 0));  // no map
    mapFrom(peer(1), base, offsets({40}), 1, 0);
    EXPECT_FALSE(node->peerHas(peer(1), base + 40, 1));  // credit 1 covers one request
    EXPECT_EQ(node->supplierScore(peer(1), 0), 1u);
    EXPECT_EQ(node->supplierScore(peer(1), 2), 0u);
}

TEST_F(DonetScheduleTest, ASingleSupplierIsAskedAtOnceForAtMostTwoChunks) {
    addPartner(peer(1));
    mapFrom(peer(1), s, offsets({30, 31, 32}), 3);
    tick();
    EXPECT_EQ(requestsTo(peer(1)), (std::vector<Request>{{1, s, {30, 31}}}));
    EXPECT_EQ(supplierOf(s + 32), nullptr);

    // The next run asks for the third and repeats what is still in flight with the partner.
    clearSent();
    mapFrom(peer(1), s + 2, offsets({28, 29, 30}), 3);
    tick();
    EXPECT_EQ(requestsTo(peer(1)), (std::vector<Request>{{2, s + 2, {28, 29, 30}}}));
}

TEST_F(DonetScheduleTest, ContestedChunksGoRarestFirst) {
    for (u32 p = 1; p <= 3; ++p) addPartner(peer(p));
    // 30 is offered by three partners, 50 by two: 50 is placed first, so peer 1 (one credit)
    // takes 50 and 30 goes to the next in the list.
    mapFrom(peer(1), s, offsets({30, 50}), 1);
    mapFrom(peer(2), s, offsets({30, 50}), 1);
    mapFrom(peer(3), s, offsets({30}), 1);
    tick();
    EXPECT_EQ(requestsTo(peer(1)), (std::vector<Request>{{1, s, {50}}}));
    EXPECT_EQ(requestsTo(peer(2)), (std::vector<Request>{{2, s, {30}}}));
    EXPECT_TRUE(requestsTo(peer(3)).empty());
}

TEST_F(DonetScheduleTest, ContestedChunksGoToTheMostSpareCreditAfterTheFirstBatch) {
    addPartner(peer(1));
    addPartner(peer(2));
    mapFrom(peer(1), s, offsets({40, 41}), 3);
    mapFrom(peer(2), s, offsets({30, 40, 41}), 5);
    tick();
    // 30 has one supplier and goes out first; then 40 goes to peer 2 (5 - 1 planned beats 3),
    // and 41 to peer 1, as peer 2 has its two for this run.
    EXPECT_EQ(requestsTo(peer(2)), (std::vector<Request>{{1, s, {30}}, {3, s, {30, 40}}}));
    EXPECT_EQ(requestsTo(peer(1)), (std::vector<Request>{{2, s, {41}}}));
}

TEST_F(DonetScheduleTest, EqualScoresKeepTheEarlierPartner) {
    addPartner(peer(2), true);  // the InView comes first in the partner list
    addPartner(peer(1));
    mapFrom(peer(1), s, offsets({40}), 4);
    mapFrom(peer(2), s, offsets({40}), 4);
    tick();
    EXPECT_EQ(*supplierOf(s + 40), peer(2));
}

TEST_F(DonetScheduleTest, NothingIsAskedOfPartnersTooCloseToTheHead) {
    addPartner(peer(1));
    mapFrom(peer(1), s, ~u64(0), 6);
    node->pool()->clear();
    holdRange(s, 3);  // s + 3 missing: the head gap stops the partner schedule
    holdRange(s + 4, 4);
    tick();
    EXPECT_TRUE(requestsTo(peer(1)).empty());
    EXPECT_EQ(requestsTo(RootId).size(), 1u);  // the late range still goes out

    holdRange(s + 2, 30);  // head complete from the new window start s + 2
    mapFrom(peer(1), s + 2, ~u64(0), 6);
    clearSent();
    tick();
    ASSERT_EQ(requestsTo(peer(1)).size(), 1u);
    EXPECT_EQ(requestsTo(peer(1))[0].offsets, (std::vector<u32>{30, 31}));  // 25 and up only
}

TEST_F(DonetScheduleTest, RefusalsAreReRequestedFromACandidateThatHasNotRefused) {
    addPartner(peer(1));
    addPartner(peer(2));
    mapFrom(peer(1), s, offsets({40, 41}), 5);
    mapFrom(peer(2), s, offsets({40, 41}), 3);
    tick();
    ASSERT_EQ(requestsTo(peer(1)), (std::vector<Request>{{1, s, {40, 41}}}));
    const u32 base = s;  // the window has moved on since; replies name the request's base

    clearSent();
    net->clock += 10;
    replyFrom(peer(1), 1, base, offsets({41}));  // 40 refused, 41 granted
    EXPECT_EQ(*supplierOf(base + 41), peer(1));
    EXPECT_EQ(requestsTo(peer(2)), (std::vector<Request>{{2, base, {40}}}));

    clearSent();
    net->clock += 10;
    replyFrom(peer(2), 2, base, 0);  // every candidate has refused since scheduling
    EXPECT_EQ(supplierOf(base + 40), nullptr);
    EXPECT_TRUE(net->sent.empty());

    // A reply to an older request, or about another window, changes nothing.
    node->recordRequest(base, 45, peer(1));
    node->requestBuffer(base, peer(1));  // sequence 3 covers 41 and 45
    replyFrom(peer(1), 1, base, 0);
    replyFrom(peer(1), 3, base + 64, 0);
    replyFrom(peer(1), 3, base - 64, 0);
    EXPECT_EQ(*supplierOf(base + 41), peer(1));
    EXPECT_EQ(*supplierOf(base + 45), peer(1));
}

// When a chunk was scheduled and when each candidate refused it are only compared with each other:
// a wall clock set back or forth on either side of the schedule must neither make old refusals look
// new nor new ones old, so once every candidate has refused, nobody is asked again.
struct WallStep {
    const char* name;
    bool beforeSchedule;
    i64 ms;
    friend std::ostream& operator<<(std::ostream& out, const WallStep& w) { return out << w.name; }
};

class ScheduleWallStepTest : public DonetScheduleTest, public testing::WithParamInterface<WallStep> {};

TEST_P(ScheduleWallStepTest, RetriesEndOnceEveryCandidateHasRefused) {
    addPartner(peer(1));
    addPartner(peer(2));
    mapFrom(peer(1), s, offsets({40}), 5);
    mapFrom(peer(2), s, offsets({40}), 3);
    if (GetParam().beforeSchedule) net->wallStep = GetParam().ms;
    tick();
    ASSERT_EQ(requestsTo(peer(1)), (std::vector<Request>{{1, s, {40}}}));
    const u32 base = s;
    if (!GetParam().beforeSchedule) net->wallStep = GetParam().ms;

    clearSent();
    net->clock += 10;
    replyFrom(peer(1), 1, base, 0);
    EXPECT_EQ(requestsTo(peer(2)), (std::vector<Request>{{2, base, {40}}}));
    clearSent();
    net->clock += 10;
    replyFrom(peer(2), 2, base, 0);
    EXPECT_EQ(supplierOf(base + 40), nullptr);
    EXPECT_TRUE(net->sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, ScheduleWallStepTest,
                         testing::Values(WallStep{"BackAfterTheSchedule", false, -3600000},
                                         WallStep{"AheadBeforeTheSchedule", true, 3600000}),
                         [](const testing::TestParamInfo<WallStep>& info) { return info.param.name; });

TEST_F(DonetScheduleTest, ARemovedPartnersOwedChunksAreAskedElsewhere) {
    addPartner(peer(1));
    addPartner(peer(2));
    mapFrom(peer(1), s, offsets({30, 40}), 5);
    mapFrom(peer(2), s, offsets({40}), 3);
    tick();  // 30 from peer 1 alone; 40 contested, to peer 1
    ASSERT_EQ(*supplierOf(s + 40), peer(1));
    const u32 base = s;

    clearSent();
    node->parseEvent(event(msg::EventPeerClosed, peer(1)));
    EXPECT_FALSE(scamp->inEitherView(peer(1)));
    EXPECT_EQ(*supplierOf(base + 40), peer(2));
    EXPECT_EQ(supplierOf(base + 30), nullptr);  // no other candidate: left for a later run
    ASSERT_EQ(requestsTo(peer(2)).size(), 1u);
    const u32 now = node->windowStart();  // the window moved on by two ids since
    EXPECT_EQ(requestsTo(peer(2))[0], (Request{node->requestSeq(), now, {38}}));

    // peer 2 refuses: the removed partner is never chosen again.
    clearSent();
    net->clock += 10;
    replyFrom(peer(2), node->requestSeq(), now, 0);
    EXPECT_EQ(supplierOf(base + 40), nullptr);
    EXPECT_TRUE(requestsTo(peer(1)).empty());
}

}  // namespace
}  // namespace kestiv
