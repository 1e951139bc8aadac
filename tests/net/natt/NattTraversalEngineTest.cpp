// Tests of the traversal engine: real traversals through the loopback service, scripted
// candidates for the greeting checks and the retries.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/CrossPlatform.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "net/natt/NattTiming.h"
#include "net/natt/NattTraversalEngine.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"

namespace kestiv {
namespace {

using Service = test::RendezvousService;

SelectReactor& reactor() { return *SelectReactor::instance(); }

struct Owner {
    bool registered = false;
    std::vector<std::string> events;
    std::shared_ptr<PacketStream> stream;
    EndPoint streamPeer;
    bool streamAnswer = false;
    void onRegistered(NattTraversalEngine*) { registered = true; }
    void onStream(EndPoint p, std::shared_ptr<PacketStream> s, bool answer) {
        events.push_back(answer ? "stream answer" : "stream request");
        s->setPacketCallback({});
        s->setCloseCallback({});
        stream = s, streamPeer = p, streamAnswer = answer;
    }
    void onConnecting(EndPoint, bool answer) { events.push_back(answer ? "connecting answer" : "connecting request"); }
    void onFailed(EndPoint, bool answer) { events.push_back(answer ? "failed answer" : "failed request"); }
    void onRefused(EndPoint, bool answer) { events.push_back(answer ? "refused answer" : "refused request"); }
    NattTraversalEngine::Callbacks callbacks() {
        return {makeCallback<&Owner::onRegistered>(this), makeCallback<&Owner::onStream>(this),
                makeCallback<&Owner::onConnecting>(this), makeCallback<&Owner::onFailed>(this),
                makeCallback<&Owner::onRefused>(this)};
    }
    bool saw(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

class NattTraversalEngineTest : public ::testing::Test {
protected:
    NattTraversalEngineTest() : service(reactor(), test::processLoopbackAddress(10)) {}
    ~NattTraversalEngineTest() override {
        engines.clear();
        NattTiming::restore();
    }
    Ptr<NattTraversalEngine> engine(Owner& owner) {
        engines.push_back(new NattTraversalEngine(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0),
                                                  service.address(), owner.callbacks()));
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return owner.registered; }));
        return engines.back();
    }
    // Checks that the two handed-over streams are the two ends of one connection.
    static void expectLinked(Owner& a, Owner& b) {
        ASSERT_TRUE(a.stream && b.stream);
        EXPECT_EQ(EndPoint::fromSockAddr(a.stream->localAddress()), EndPoint::fromSockAddr(b.stream->peerAddress()));
        EXPECT_EQ(EndPoint::fromSockAddr(a.stream->peerAddress()), EndPoint::fromSockAddr(b.stream->localAddress()));
    }

    Service service;
    Ptr<NattMutex> mutex{new NattMutex(&reactor())};
    std::vector<Ptr<NattTraversalEngine>> engines;
};

TEST_F(NattTraversalEngineTest, RequestedTraversalHandsBothEndsOneGreetedStream) {
    Owner a, b;
    auto ea = engine(a), eb = engine(b);
    ea->requestTraversal(eb->proxy()->publicEndPoint());
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.stream && b.stream; }, TimeValue::fromSeconds(20)));
    EXPECT_TRUE(a.saw("connecting request"));
    EXPECT_EQ(a.streamPeer, eb->proxy()->publicEndPoint());
    EXPECT_EQ(b.streamPeer, ea->proxy()->publicEndPoint());
    EXPECT_FALSE(a.streamAnswer);
    EXPECT_TRUE(b.streamAnswer);
    expectLinked(a, b);
    // The sides stay taken until the owners reset them.
    EXPECT_EQ(ea->proxy()->requestState(), RendezvousProxy::Connected);
    ea->resetRequestSide();
    eb->resetAnswerSide();
    EXPECT_EQ(ea->proxy()->requestState(), RendezvousProxy::Idle);
    EXPECT_EQ(eb->proxy()->answerState(), RendezvousProxy::Idle);
    EXPECT_FALSE(mutex->held());
}

TEST_F(NattTraversalEngineTest, ReverseTraversalIsStartedByThePeer) {
    Owner a, b;
    auto ea = engine(a), eb = engine(b);
    ea->requestReverseTraversal(eb->proxy()->publicEndPoint());
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.stream && b.stream; }, TimeValue::fromSeconds(20)));
    EXPECT_FALSE(a.streamAnswer);
    EXPECT_TRUE(b.streamAnswer);
    expectLinked(a, b);
}

TEST_F(NattTraversalEngineTest, RequestWhileBusyIsRefusedAndUnknownPeerIsRefusedByTheService) {
    Owner a;
    auto ea = engine(a);
    ea->requestTraversal(EndPoint::make(0x0A000009, 9));  // no such session: the service says 0x3013
    ea->requestTraversal(EndPoint::make(0x0A000008, 8));  // the request side is still busy
    EXPECT_EQ(a.events, std::vector<std::string>{"refused request"});
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.events.size() == 2; }));
    EXPECT_EQ(a.events[1], "refused request");
    EXPECT_EQ(ea->proxy()->requestState(), RendezvousProxy::Idle);
}

TEST_F(NattTraversalEngineTest, TraversalWithoutAnswerEndsAtTheTimeLimit) {
    NattTiming::current().traversalLimit = TimeValue::fromMilliseconds(200);
    service.automatic = false;
    service.answerRegister = false;
    Owner a;
    engines.push_back(new NattTraversalEngine(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0),
                                              service.address(), a.callbacks()));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3002) == 1; }));
    const EndPoint session = service.received().back().session;
    service.send(session, Service::addressMessage(0x3003, session));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return a.registered; }));
    engines.back()->requestTraversal(EndPoint::make(0x0A000009, 9));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !a.events.empty(); }));
    EXPECT_EQ(a.events, std::vector<std::string>{"failed request"});
    EXPECT_EQ(engines.back()->proxy()->requestState(), RendezvousProxy::Idle);
}

// One engine against a scripted service; the test plays the peer's candidates.
class ScriptedCandidatesTest : public NattTraversalEngineTest {
protected:
    void SetUp() override {
        service.automatic = false;
        eng = new NattTraversalEngine(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0), service.address(),
                                      owner.callbacks());
        engines.push_back(eng);
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3002) == 1; }));
        session = service.received().back().session;
        service.send(session, Service::addressMessage(0x3003, session));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.registered; }));
    }
    // Runs a forward request to `peer` with candidates `a` and `b`; the engine connects at once.
    void rendezvous(const EndPoint& peer, const EndPoint& a, EndPoint b = EndPoint()) {
        if (b.isZero()) b = a;
        eng->requestTraversal(peer);
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == 1; }));
        service.send(session, Service::endPoints(0x3016, {peer, EndPoint(), service.reportTarget()}));
        service.send(session, Service::endPoints(0x3018, {peer, b, a}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("connecting request"); }));
    }
    // The peer starts a traversal towards this engine: its answer side agrees and makes its report
    // connect at once, holding the turn for it.
    void answerSideReports(const EndPoint& peer) {
        service.send(session, Service::endPoints(0x3011, {peer, session}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == 1; }));
        service.send(session, Service::endPoints(0x3016, {peer, EndPoint(), service.reportTarget()}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
        EXPECT_TRUE(mutex->held());
    }
    // A connection to the answer side's listener.
    test::Fd connectIn() {
        test::Fd conn(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to = test::loopbackAddress(ntohs(eng->proxy()->answerPool()->address().sin_port));
        EXPECT_EQ(::connect(conn.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return conn;
    }
    // Connects to the answer side's listener as the peer would and greets with `peer`.
    test::Fd peerConnectsIn(const EndPoint& peer) {
        test::Fd conn = connectIn();
        test::sendAll(conn.get(), hello(peer));
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return owner.stream != nullptr; }));
        EXPECT_TRUE(owner.streamAnswer);
        return conn;
    }
    static std::string hello(const EndPoint& e) { return Service::addressMessage(0x3001, e); }
    // Accepts the engine's connect and reads its greeting, running the reactor meanwhile.
    test::Fd acceptGreeted(int listenFd, std::string& greeting) {
        test::Fd conn;
        test::runUntil(reactor(), [&] {
            if (!conn) conn = test::acceptWithin(listenFd, TimeValue(0));
            if (conn) greeting += test::readAvailable(conn.get());
            return greeting.size() >= 8;
        });
        return conn;
    }

    Owner owner;
    Ptr<NattTraversalEngine> eng;
    EndPoint session;
};

TEST_F(ScriptedCandidatesTest, OnlyAGreetingWithThePeersAddressAndPortIsTaken) {
    test::LoopbackListener a = test::listenOnLoopback(), b = test::listenOnLoopback();
    const EndPoint peer = test::loopbackEndPoint(40000);
    rendezvous(peer, test::loopbackEndPoint(a.port), test::loopbackEndPoint(b.port));
    std::string greetingA, greetingB;
    test::Fd first = acceptGreeted(a.fd.get(), greetingA), second = acceptGreeted(b.fd.get(), greetingB);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(greetingA, hello(session));  // it greets with its own public address
    EXPECT_EQ(greetingB, hello(session));
    // Right address, wrong port: that stream is closed and the traversal goes on.
    test::sendAll(first.get(), hello(test::loopbackEndPoint(40001)));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(first.get()); }));
    EXPECT_FALSE(owner.stream);
    // The right greeting on the other candidate wins.
    test::sendAll(second.get(), hello(peer));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.stream != nullptr; }));
    EXPECT_EQ(owner.streamPeer, peer);
    EXPECT_EQ(ntohs(owner.stream->peerAddress().sin_port), b.port);
    EXPECT_FALSE(mutex->held());  // the side's turn ended when the candidate connects started
    EXPECT_EQ(eng->proxy()->requestState(), RendezvousProxy::Connected);
}

// The side's turn ends as soon as the side has its stream, so that the next report connect (the
// data link's, typically) need not wait for the turn's lease to run out.
TEST_F(ScriptedCandidatesTest, PeerConnectBeforeTheCandidatesEndsTheTurnAndNoConnectsStart) {
    NattTiming::current().candidateStartDelay = TimeValue::fromMilliseconds(20);
    const EndPoint peer = test::loopbackEndPoint(40000);
    answerSideReports(peer);
    test::Fd conn = peerConnectsIn(peer);
    EXPECT_FALSE(mutex->held());
    // The candidates that come afterwards start nothing.
    test::LoopbackListener a = test::listenOnLoopback();
    service.send(session, Service::endPoints(0x3018, {peer, test::loopbackEndPoint(a.port),
                                                      test::loopbackEndPoint(a.port)}));
    test::runFor(reactor(), TimeValue::fromMilliseconds(200));
    EXPECT_FALSE(test::acceptWithin(a.fd.get(), TimeValue(0)));
    // No connect was started, so none is reported; the owner bounds the handed-over stream's wait
    // for its partner itself, from the stream's arrival.
    EXPECT_TRUE(owner.saw("stream answer"));
    EXPECT_FALSE(owner.saw("connecting answer"));
    EXPECT_FALSE(mutex->held());
}

TEST_F(ScriptedCandidatesTest, PeerConnectWhileTheCandidatesWaitToStartEndsTheTurn) {
    NattTiming::current().candidateStartDelay = TimeValue::fromSeconds(30);
    const EndPoint peer = test::loopbackEndPoint(40000);
    answerSideReports(peer);
    service.send(session, Service::endPoints(0x3018, {peer, peer, peer}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return eng->proxy()->answerState() == RendezvousProxy::Connected; }));
    EXPECT_TRUE(mutex->held());
    test::Fd conn = peerConnectsIn(peer);
    EXPECT_FALSE(mutex->held());
}

// Every connection taken in during a traversal is remembered by its remote address; connections
// that come and go (here each closed at its wrong first message) must not grow that set past the
// side's stream cap.
TEST_F(ScriptedCandidatesTest, AcceptedAddressesStayWithinTheStreamCap) {
    const EndPoint peer = test::loopbackEndPoint(40000);
    answerSideReports(peer);
    for (size_t i = 0; i < NattTraversalEngine::MaxCandidateStreams + 8; ++i) {
        test::Fd conn = connectIn();
        test::sendAll(conn.get(), Service::addressMessage(0x3003, peer));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(conn.get()); }));
    }
    EXPECT_LE(eng->acceptedAddresses(true), NattTraversalEngine::MaxCandidateStreams);
    // The traversal itself goes on: the peer's greeting is still taken.
    test::Fd conn = peerConnectsIn(peer);
    EXPECT_EQ(owner.streamPeer, peer);
}

TEST_F(ScriptedCandidatesTest, OwnRequestForThePeerTheAnswerSideHoldsIsRefusedAtOnce) {
    const EndPoint peer = test::loopbackEndPoint(40000);
    service.send(session, Service::endPoints(0x3011, {peer, session}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3015) == 1; }));
    ASSERT_EQ(eng->proxy()->answerState(), RendezvousProxy::InProgress);
    NattTiming::current().traversalLimit = TimeValue::fromMilliseconds(50);  // for the request only
    eng->requestTraversal(peer);
    EXPECT_EQ(owner.events, std::vector<std::string>{"refused request"});
    EXPECT_EQ(eng->proxy()->requestState(), RendezvousProxy::Idle);
    // The request side's limit went with the refusal: nothing more is reported for it.
    test::runFor(reactor(), TimeValue::fromMilliseconds(150));
    EXPECT_EQ(owner.events, std::vector<std::string>{"refused request"});
}

TEST_F(ScriptedCandidatesTest, AnotherMessageFirstClosesTheCandidateStream) {
    test::LoopbackListener a = test::listenOnLoopback();
    const EndPoint peer = test::loopbackEndPoint(40000);
    rendezvous(peer, test::loopbackEndPoint(a.port));
    std::string greeting;
    test::Fd conn = acceptGreeted(a.fd.get(), greeting);
    ASSERT_TRUE(conn);
    test::sendAll(conn.get(), Service::addressMessage(0x3003, peer));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(conn.get()); }));
    EXPECT_FALSE(owner.stream);
}

TEST_F(ScriptedCandidatesTest, FailedCandidateConnectIsRetriedAfterTheDelay) {
    NattTiming::current().candidateRetryDelay = TimeValue::fromMilliseconds(50);
    const u16 port = test::unusedPort();
    const EndPoint peer = test::loopbackEndPoint(40000);
    rendezvous(peer, test::loopbackEndPoint(port));
    test::runFor(reactor(), TimeValue::fromMilliseconds(120));  // a failed attempt or two
    // Now something listens there: a later attempt gets through and greets.
    test::Fd late(bindTcpSocket(makeSockAddr(0x7F000001, port)));
    ASSERT_TRUE(late);
    ASSERT_EQ(::listen(late.get(), 4), 0);
    test::Fd conn;
    for (TimeValue end = TimeValue::steadyNow() + TimeValue::fromSeconds(5); !conn && TimeValue::steadyNow() < end;) {
        test::runFor(reactor(), TimeValue::fromMilliseconds(20));
        conn = test::acceptWithin(late.get(), TimeValue(0));
    }
    ASSERT_TRUE(conn);
    std::string greeting;
    test::runUntil(reactor(), [&] { return (greeting += test::readAvailable(conn.get())).size() >= 8; });
    EXPECT_EQ(greeting, hello(session));
}

}  // namespace
}  // namespace kestiv
