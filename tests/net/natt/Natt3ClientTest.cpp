// Tests of the NAT client: readiness and the probe, pairs of streams between two clients, the
// request queue (order, limit, direction, pacing), the answer side's wait and the teardown.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "net/natt/Natt3Client.h"
#include "net/natt/NattHooks.h"
#include "net/natt/NattTiming.h"
#include "support/ClockEvents.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"

namespace kestiv {
namespace {

using Service = test::RendezvousService;

SelectReactor& reactor() { return *SelectReactor::instance(); }

struct Owner {
    int ready = 0;
    struct Pair {
        EndPoint control, data;
        std::shared_ptr<PacketStream> controlStream, dataStream;
    };
    std::vector<Pair> pairs;
    void onReady(Natt3Client*) { ++ready; }
    void onPair(EndPoint c, std::shared_ptr<PacketStream> cs, EndPoint d, std::shared_ptr<PacketStream> ds) {
        pairs.push_back({c, d, cs, ds});
    }
    size_t failures() const {
        return size_t(std::count_if(pairs.begin(), pairs.end(), [](const Pair& p) { return !p.controlStream; }));
    }
};

struct PacingHooks : NattHooks {
    u32 requestPacingSeconds() const override { return 1; }
};

// Records the statistics events the client reports (record types of one endpoint and of streams).
struct RecordingHooks : NattHooks {
    std::vector<u8> types;
    void endPoint(u8 type, u16, const EndPoint&) override { types.push_back(type); }
    void stream(u8 type, u16, const EndPoint&, const sockaddr_in&, const EndPoint&, const EndPoint&) override {
        types.push_back(type);
    }
    void answerTimeout(u16) override { types.push_back(nattstat::AnswerTimeout); }
    bool saw(u8 type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
};

class Natt3ClientTest : public ::testing::Test {
protected:
    Natt3ClientTest() : service(reactor(), test::processLoopbackAddress(11), true) {}
    ~Natt3ClientTest() override {
        clients.clear();
        NattTiming::restore();
        NattHooks::install(nullptr);
    }
    Ptr<Natt3Client> client(Owner& owner) {
        clients.push_back(new Natt3Client(&reactor(), 0, 0, makeSockAddr(0x7F000001, 0), service.address(),
                                          makeCallback<&Owner::onReady>(&owner),
                                          makeCallback<&Owner::onPair>(&owner)));
        return clients.back();
    }
    void refuseThenPace(const std::function<void()>& afterRefusal);
    static EndPoint controlOf(const NodeId& id) { return EndPoint::make(id.ip, id.cPort); }
    static EndPoint dataOf(const NodeId& id) { return EndPoint::make(id.ip, id.dPort); }

    Service service;
    std::vector<Ptr<Natt3Client>> clients;
};

TEST_F(Natt3ClientTest, ReadyOnceBothSessionsRegisterThenSixProbesFromOnePort) {
    Owner owner;
    auto c = client(owner);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.ready == 1; }));
    const NodeId id = c->nodeId();
    EXPECT_TRUE(id.valid);
    EXPECT_EQ(id.ip, 0x7F000001u);
    const std::vector<EndPoint> sessions = service.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(controlOf(id), c->controlEngine()->proxy()->publicEndPoint());
    EXPECT_EQ(dataOf(id), c->dataEngine()->proxy()->publicEndPoint());

    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.probes().size() == 6; }));
    std::set<u16> localPorts;
    for (const Service::Message& probe : service.probes()) {
        ASSERT_EQ(probe.bytes.size(), 16u);
        const u8* b = reinterpret_cast<const u8*>(probe.bytes.data());
        EXPECT_EQ(getBe16(b), 0x3019);
        EXPECT_EQ(getBe32(b + 2), id.ip);
        EXPECT_EQ(getBe16(b + 6), id.dPort);
        EXPECT_EQ(getBe16(b + 8), id.cPort);
        EXPECT_EQ(EndPoint::make(getBe32(b + 10), getBe16(b + 14)), probe.session);  // as the service saw it
        localPorts.insert(getBe16(b + 14));
    }
    EXPECT_EQ(localPorts.size(), 1u);
    // Each probe connection ends at the service's answer.
    EXPECT_TRUE(test::runUntil(reactor(), [&] { return c->probeCaller()->openStreams() == 0; }));
    EXPECT_EQ(owner.ready, 1);
}

TEST_F(Natt3ClientTest, RequestedConnectionGivesBothClientsAMatchingPairOfStreams) {
    Owner a, b;
    auto ca = client(a), cb = client(b);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.ready && b.ready; }));
    const NodeId idA = ca->nodeId(), idB = cb->nodeId();
    ca->requestConnection(controlOf(idB), dataOf(idB));
    ASSERT_EQ(ca->currentRequest().control, controlOf(idB));
    EXPECT_TRUE(ca->queue().empty());
    // The request being worked on is no longer in the queue: asking again queues it.
    ca->requestConnection(controlOf(idB), dataOf(idB));
    ASSERT_EQ(ca->queue().size(), 1u);
    EXPECT_EQ(ca->queue().front().control, controlOf(idB));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.pairs.size() == 1 && b.pairs.size() == 1; },
                               TimeValue::fromSeconds(30)));
    const Owner::Pair& pa = a.pairs[0];
    const Owner::Pair& pb = b.pairs[0];
    ASSERT_TRUE(pa.controlStream && pa.dataStream && pb.controlStream && pb.dataStream);
    EXPECT_EQ(pa.control, controlOf(idB));
    EXPECT_EQ(pa.data, dataOf(idB));
    EXPECT_EQ(pb.control, controlOf(idA));
    EXPECT_EQ(pb.data, dataOf(idA));
    auto linked = [](const std::shared_ptr<PacketStream>& x, const std::shared_ptr<PacketStream>& y) {
        return EndPoint::fromSockAddr(x->localAddress()) == EndPoint::fromSockAddr(y->peerAddress());
    };
    EXPECT_TRUE(linked(pa.controlStream, pb.controlStream));
    EXPECT_TRUE(linked(pa.dataStream, pb.dataStream));
    // Both clients are free for the next traversal; the delivered pair took its queued copy along.
    EXPECT_TRUE(ca->currentRequest().none());
    EXPECT_TRUE(ca->queue().empty());
    EXPECT_EQ(ca->controlEngine()->proxy()->requestState(), RendezvousProxy::Idle);
    EXPECT_EQ(cb->dataEngine()->proxy()->answerState(), RendezvousProxy::Idle);
}

TEST_F(Natt3ClientTest, QueueServesNewestFirstKeepsTwentyAndDropsDuplicates) {
    service.answerRegister = false;  // never registered: requests wait in the queue
    Owner owner;
    auto c = client(owner);
    auto peer = [](u16 i) { return EndPoint::make(0x0A000000 + i, i); };
    c->requestConnection(peer(1), peer(1));
    c->requestConnection(peer(1), peer(1));
    EXPECT_EQ(c->queue().size(), 1u);
    for (u16 i = 2; i <= 21; ++i) c->requestConnection(peer(i), peer(i));
    EXPECT_EQ(c->queue().size(), 20u);
    ASSERT_EQ(owner.pairs.size(), 1u);  // the oldest went first
    EXPECT_EQ(owner.pairs[0].control, peer(1));
    EXPECT_FALSE(owner.pairs[0].controlStream);
    EXPECT_EQ(c->queue().front().control, peer(21));
}

// A first request fails for want of an answer, which flips the direction; a second is refused,
// goes back to the queue and starts again after the pacing interval, the same way round.
// `afterRefusal` runs right after the refusal.
void Natt3ClientTest::refuseThenPace(const std::function<void()>& afterRefusal) {
    NattTiming::current().sideWait = TimeValue::fromMilliseconds(200);
    NattTiming::current().traversalLimit = TimeValue::fromMilliseconds(200);
    PacingHooks hooks;
    NattHooks::install(&hooks);
    Owner owner;
    auto c = client(owner);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.ready == 1; }));
    service.automatic = false;  // from now on the test answers
    const EndPoint p1 = EndPoint::make(0x0A000001, 1), p2 = EndPoint::make(0x0A000002, 2);

    c->requestConnection(p1, p1);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3011) == 1; }));  // forward first
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.failures() == 1; }));       // nobody answers
    EXPECT_FALSE(c->direction());

    c->requestConnection(p2, p2);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3010) == 1; }));  // then reverse
    const EndPoint controlSession = service.receivedOfType(0x3010)[0].session;
    service.send(controlSession, Service::endPoints(0x3013, {p2}));  // refused: back in the queue
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return c->queue().size() == 1; }));
    afterRefusal();
    EXPECT_FALSE(c->direction());
    EXPECT_NE(c->queue().front().lastRefused, TimeValue(0));
    EXPECT_EQ(owner.failures(), 1u);
    // Not started again before the pacing interval; then started with the same direction.
    test::runFor(reactor(), TimeValue::fromMilliseconds(300));
    EXPECT_EQ(service.count(0x3010), 1u);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3010) == 2; }));
    NattHooks::install(nullptr);
}

TEST_F(Natt3ClientTest, FailureFlipsTheDirectionRefusalRequeuesWithPacing) {
    refuseThenPace([] {});
}

// The pacing counts from the refusal on the steady clock, whatever happens to the wall clock.
class PacingWallStepTest : public test::ClockEventTest<Natt3ClientTest> {};

TEST_P(PacingWallStepTest, RefusedRequestWaitsThePacingIntervalAndNoMore) {
    refuseThenPace([&] { clockEvent().happen(); });
}

INSTANTIATE_TEST_SUITE_P(WallSteps, PacingWallStepTest, testing::Values(test::ClockEvents[0], test::ClockEvents[2]),
                         test::clockEventName);

// The answer side is scripted: a peer asks each session for a traversal and greets from a
// candidate listener of the test.
class AnswerSideTest : public Natt3ClientTest {
protected:
    void SetUp() override {
        service.automatic = false;
        c = client(owner);
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3002) == 2; }));
        for (const auto& m : service.receivedOfType(0x3002))
            service.send(m.session, Service::addressMessage(0x3003, m.session));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.ready == 1; }));
    }
    // Runs the peer's side of an answer traversal on `session`; returns the candidate connection
    // after the peer's greeting has been sent on it.
    test::Fd answerTraversal(const EndPoint& session, const EndPoint& peer) {
        test::LoopbackListener candidate = test::listenOnLoopback();
        const EndPoint at = test::loopbackEndPoint(candidate.port);
        const size_t accepts = service.count(0x3015);
        service.send(session, Service::endPoints(0x3011, {peer, session}));
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == accepts + 1; }));
        service.send(session, Service::endPoints(0x3016, {peer, EndPoint(), service.reportTarget()}));
        service.send(session, Service::endPoints(0x3018, {peer, at, at}));
        test::Fd conn;
        std::string greeting;
        EXPECT_TRUE(test::runUntil(reactor(), [&] {
            if (!conn) conn = test::acceptWithin(candidate.fd.get(), TimeValue(0));
            if (conn) greeting += test::readAvailable(conn.get());
            return greeting.size() >= 8;
        }));
        test::sendAll(conn.get(), Service::addressMessage(0x3001, peer));
        return conn;
    }
    EndPoint controlSession() const { return c->controlEngine()->proxy()->publicEndPoint(); }
    EndPoint dataSession() const { return c->dataEngine()->proxy()->publicEndPoint(); }

    Owner owner;
    Ptr<Natt3Client> c;
};

TEST_F(AnswerSideTest, StreamsOfOnePeerArePairedAndDelivered) {
    const EndPoint control = EndPoint::make(0x0A000001, 1000), data = EndPoint::make(0x0A000001, 1001);
    test::Fd c1 = answerTraversal(controlSession(), control);
    test::Fd d1 = answerTraversal(dataSession(), data);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.pairs.size() == 1; }));
    EXPECT_EQ(owner.pairs[0].control, control);
    EXPECT_EQ(owner.pairs[0].data, data);
    EXPECT_TRUE(owner.pairs[0].controlStream && owner.pairs[0].dataStream);
}

TEST_F(AnswerSideTest, StreamsOfTwoPeerAddressesAreNotPaired) {
    test::Fd c1 = answerTraversal(controlSession(), EndPoint::make(0x0A000001, 1000));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return c->controlEngine()->proxy()->answerState() ==
                                                       RendezvousProxy::Connected; }));
    test::Fd d2 = answerTraversal(dataSession(), EndPoint::make(0x0A000002, 2001));
    // The control stream of the first peer gives way to the data stream of the second.
    EXPECT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(c1.get()); }));
    test::runFor(reactor(), TimeValue::fromMilliseconds(100));
    EXPECT_TRUE(owner.pairs.empty());
    EXPECT_FALSE(test::peerClosed(d2.get()));
}

// The peer's connect reaches the control listener and greets before the control session's
// 0x3018 arrives, so no candidate connect is ever started; the peer then never runs its data
// traversal. The half pair must still end after the side's wait, freeing the answer side.
TEST_F(AnswerSideTest, EarlyAcceptedStreamWithoutPartnerEndsAndTheNextRequestIsServed) {
    NattTiming::current().sideWait = TimeValue::fromMilliseconds(200);
    RecordingHooks hooks;
    NattHooks::install(&hooks);
    const EndPoint peer = test::loopbackEndPoint(40000);
    service.send(controlSession(), Service::endPoints(0x3011, {peer, controlSession()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == 1; }));
    service.send(controlSession(), Service::endPoints(0x3016, {peer, EndPoint(), service.reportTarget()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    const Ptr<RendezvousProxy> proxy = c->controlEngine()->proxy();
    ASSERT_TRUE(proxy->answerPool());
    test::Fd in(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in listener = test::loopbackAddress(ntohs(proxy->answerPool()->address().sin_port));
    ASSERT_EQ(::connect(in.get(), reinterpret_cast<const sockaddr*>(&listener), sizeof listener), 0);
    test::sendAll(in.get(), Service::addressMessage(0x3001, peer));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return hooks.saw(nattstat::ControlStreamAnswer); }));
    service.send(controlSession(), Service::endPoints(0x3018, {peer, peer, peer}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == RendezvousProxy::Connected; }));
    EXPECT_FALSE(hooks.saw(nattstat::ControlConnectingAnswer));  // nothing left to connect

    // The silent peer's half pair times out; a new peer's request is then taken, not refused.
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == RendezvousProxy::Idle; }));
    EXPECT_TRUE(hooks.saw(nattstat::AnswerTimeout));
    EXPECT_TRUE(owner.pairs.empty());
    const EndPoint next = EndPoint::make(0x0A000002, 2000);
    service.send(controlSession(), Service::endPoints(0x3010, {next, controlSession()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3011) + service.count(0x3014) > 0; }));
    EXPECT_EQ(service.count(0x3014), 0u);
    EXPECT_EQ(service.receivedOfType(0x3011)[0].endPointAt(8), next);
}

// Destroying the client while one of its users holds the NAT turn and a control side waits for
// it: the turn given back during the teardown must reach nothing of the client, whether the
// waiting side would start its candidates (reporting "connecting") or fail its report connect at
// once (reporting a refusal).
struct TeardownCase {
    const char* name;
    bool probeHolds;         // the probe caller holds the turn; else the data session's report connect
    bool reportFailsAtOnce;  // the waiting side's report connect cannot even start
};

class TeardownTest : public AnswerSideTest, public ::testing::WithParamInterface<TeardownCase> {
protected:
    void SetUp() override {
        NattTiming& timing = NattTiming::current();
        timing.turnHold = TimeValue::fromSeconds(60);
        timing.reportTurnWait = TimeValue::fromSeconds(60);
        timing.probeStepDelay = GetParam().probeHolds ? TimeValue::fromSeconds(60) : TimeValue::fromMilliseconds(10);
        AnswerSideTest::SetUp();
    }
};

TEST_P(TeardownTest, TurnGivenBackDuringTeardownReachesNothing) {
    const Ptr<NattMutex> mutex = c->mutex();
    if (!GetParam().probeHolds) {
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return !mutex->held(); }));  // the probe is done
        const EndPoint peer = EndPoint::make(0x0A000001, 1001);
        service.send(dataSession(), Service::endPoints(0x3011, {peer, dataSession()}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == 1; }));
        service.send(dataSession(), Service::endPoints(0x3016, {peer, EndPoint(), service.reportTarget()}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    }
    ASSERT_TRUE(mutex->held());
    // The control answer side starts the traversal itself (0x3010), so its turn, once granted,
    // starts the report connect and at once the candidate connects.
    const EndPoint peer = EndPoint::make(0x0A000001, 1000);
    const EndPoint target = GetParam().reportFailsAtOnce ? EndPoint::make(0xFFFFFFFF, 1) : service.reportTarget();
    const size_t accepts = service.count(0x3015);
    service.send(controlSession(), Service::endPoints(0x3010, {peer, controlSession()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == accepts + 1; }));
    service.send(controlSession(), Service::endPoints(0x3016, {peer, EndPoint(), target}));
    service.send(controlSession(), Service::endPoints(0x3018, {peer, peer, peer}));
    const Ptr<RendezvousProxy> proxy = c->controlEngine()->proxy();
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerTicket() != 0; }));  // waiting
    ASSERT_TRUE(mutex->held());

    RecordingHooks hooks;
    NattHooks::install(&hooks);
    c.reset();
    clients.clear();
    NattHooks::install(nullptr);
    EXPECT_TRUE(hooks.types.empty());
    EXPECT_TRUE(owner.pairs.empty());
    EXPECT_EQ(owner.ready, 1);
}

INSTANTIATE_TEST_SUITE_P(Holders, TeardownTest,
                         ::testing::Values(TeardownCase{"DataReportStarts", false, false},
                                           TeardownCase{"DataReportFailsAtOnce", false, true},
                                           TeardownCase{"ProbeStarts", true, false},
                                           TeardownCase{"ProbeFailsAtOnce", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiv
