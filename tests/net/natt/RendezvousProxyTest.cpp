// Tests of the rendezvous session against a scripted service that writes exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CrossPlatform.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "net/natt/NattHooks.h"
#include "net/natt/NattTiming.h"
#include "net/natt/RendezvousProxy.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

using Service = test::RendezvousService;
using State = RendezvousProxy::State;

// All tests share the process-wide reactor singleton, so every wait below drives the one event
// loop on which both the proxy and the scripted service run.
SelectReactor& reactor() { return *SelectReactor::instance(); }

std::string text(const EndPoint& e) { return ipToString(e.ip()) + ":" + std::to_string(e.port()); }

// The proxy's owner: every report as one line.
struct Owner {
    // Reports in arrival order, each as "kind ip:port side", where side is "answer" or "request"
    // according to the bool the proxy passes.
    std::vector<std::string> events;
    std::vector<test::Fd> accepted;
    void registered(RendezvousProxy*) { events.push_back("registered"); }
    void started(EndPoint p, bool answer) { add("started", p, answer); }
    // Keeps the candidates in the order the proxy hands them over; the service sends 0x3018 as
    // {peer, CandB, CandA}, yet the tests expect a to be CandA.
    void done(EndPoint p, EndPoint a, EndPoint b, bool answer) {
        add("done", p, answer);
        candidateA = a, candidateB = b;
    }
    void aborted(EndPoint p, bool answer) { add("aborted", p, answer); }
    void failed(EndPoint p, bool answer) { add("failed", p, answer); }
    void accept(int fd, sockaddr_in) { accepted.emplace_back(fd); }
    void add(const char* what, const EndPoint& p, bool answer) {
        events.push_back(std::string(what) + " " + text(p) + (answer ? " answer" : " request"));
    }
    // Exact, whole-string match against every report so far, so the side word and port must be
    // spelled out in full.
    bool saw(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

    // Brace initialization is positional, so this order has to follow the field order of
    // RendezvousProxy::Callbacks; the two trailing slots both route to accept.
    RendezvousProxy::Callbacks callbacks() {
        return {makeCallback<&Owner::registered>(this), makeCallback<&Owner::started>(this),
                makeCallback<&Owner::done>(this),       makeCallback<&Owner::aborted>(this),
                makeCallback<&Owner::failed>(this),     makeCallback<&Owner::accept>(this),
                makeCallback<&Owner::accept>(this)};
    }
    // Default-constructed until the first done report overwrites them.
    EndPoint candidateA, candidateB;
};

// Counts record 47 through the statistics hooks.
struct RecordingHooks : NattHooks {
    // Peers from every statistics event that passes the type and code filter, in order; the first
    // test expects one entry for each 0x3003 the proxy takes, the refresh included.
    std::vector<EndPoint> registered;
    void endPoint(u8 type, u16 code, const EndPoint& peer) override {
        if (type == nattstat::RendezvousRegistered && code == 699) registered.push_back(peer);
    }
};

const EndPoint PeerA = EndPoint::make(0x0A000001, 4001);
const EndPoint PeerB = EndPoint::make(0x0A000002, 4002);
const EndPoint Echo = EndPoint::make(0x0A0000FF, 9);
const EndPoint CandA = EndPoint::make(0x0A000001, 5000);
const EndPoint CandB = EndPoint::make(0xC0A80001, 5001);

class RendezvousProxyTest : public ::testing::Test {
protected:
    RendezvousProxyTest() : service(reactor(), test::processLoopbackAddress(9)) { service.automatic = false; }
    // Tests change NattTiming::current() and install hooks; restoring both here keeps one test's
    // settings from reaching the next.
    ~RendezvousProxyTest() override {
        proxy.reset();
        NattTiming::restore();
        NattHooks::install(nullptr);
    }

    void start() {
        // Construction alone starts the session: every test waits for the first 0x3002 right after
        // this, with no further call on the proxy.
        proxy = new RendezvousProxy(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0), service.address(),
                                    owner.callbacks());
    }
    // Starts the proxy and registers it; returns its session as the service sees it.
    EndPoint registered() {
        start();
        // Waits for the proxy's first 0x3002, then answers on that same session with 0x3003
        // carrying the session's own endpoint, so the proxy learns the address the service saw.
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3002) == 1; }));
        // The service keys each session by the endpoint it saw, which is why this value later
        // equals proxy->publicEndPoint().
        session = service.received().back().session;
        service.send(session, Service::addressMessage(0x3003, session));
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("registered"); }));
        return session;
    }
    // An ASSERT inside a helper only returns from the helper, so a failed send is recorded while
    // the calling test keeps running.
    void tell(const std::string& bytes) { ASSERT_TRUE(service.send(session, bytes)); }
    // Waits for the next message of `type` from the session and returns it.
    Service::Message next(u16 type, size_t index = 0) {
        // index counts from zero over messages of that type, so next(0x3002, 1) waits for a second
        // registration after a reconnect; on timeout an empty Message is returned and the failure
        // names the type in hex.
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return service.count(type) > index; })) << std::hex << type;
        auto all = service.receivedOfType(type);
        return all.size() > index ? all[index] : Service::Message{};
    }
    // Runs the loop a fixed 100 ms so that messages expected to cause nothing have had time to
    // arrive before a negative check.
    void settle() { test::runFor(reactor(), TimeValue::fromMilliseconds(100)); }
    // Drives the answer side to Connected through a peer's 0x3011.
    void answerSideConnected(const EndPoint& peer) {
        // The peer's 0x3011 makes the proxy accept with 0x3015 as the non-initiating side; 0x3016
        // names the report target, the report is awaited, then 0x3018 brings the candidates that
        // finish it.
        tell(Service::endPoints(0x3011, {peer, session}));
        next(0x3015);
        tell(Service::endPoints(0x3016, {peer, Echo, service.reportTarget()}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
        tell(Service::endPoints(0x3018, {peer, CandB, CandA}));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == State::Connected; }));
    }

    Service service;
    Owner owner;
    // Declared ahead of proxy so the mutex is destroyed after it; the destruction test checks that
    // the proxy gives back its turns.
    Ptr<NattMutex> mutex{new NattMutex(&reactor())};
    // Null until start() is called.
    Ptr<RendezvousProxy> proxy;
    // The service's key for the proxy's current connection, which is also the proxy's public
    // endpoint inside every message.
    EndPoint session;
};

TEST_F(RendezvousProxyTest, RegistersLearnsItsAddressAndKeepsItAcrossAReconnect) {
    RecordingHooks hooks;
    NattHooks::install(&hooks);
    // Periods of 100 ms let both a 0x3001 keep-alive and the re-registration after the drop fall
    // within next()'s wait.
    NattTiming::current().keepAlive = TimeValue::fromMilliseconds(100);
    NattTiming::current().reconnect = TimeValue::fromMilliseconds(100);
    start();
    EXPECT_EQ(next(0x3002).bytes, Service::addressMessage(0x3002, EndPoint()));  // nothing learned yet
    EXPECT_EQ(proxy->answerState(), State::NoSession);
    session = service.received().back().session;
    tell(Service::addressMessage(0x3003, session));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("registered"); }));
    EXPECT_EQ(proxy->publicEndPoint(), session);
    EXPECT_EQ(proxy->answerState(), State::Idle);
    EXPECT_EQ(proxy->requestState(), State::Idle);

    // Keep-alives carry the learned address; a second 0x3003 refreshes it without re-registering.
    EXPECT_EQ(next(0x3001).bytes, Service::addressMessage(0x3001, session));
    const EndPoint moved = EndPoint::make(0x01020304, 999);
    tell(Service::addressMessage(0x3003, moved));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->publicEndPoint() == moved; }));
    // Two 0x3003 arrived, yet the owner hears "registered" only once, while the hook sees both
    // addresses.
    EXPECT_EQ(std::count(owner.events.begin(), owner.events.end(), "registered"), 1);
    EXPECT_EQ(hooks.registered, (std::vector<EndPoint>{session, moved}));

    // After a loss the new session registers with the address it had learned.
    service.dropAllSessions();
    // Index 1 is the second 0x3002 overall, sent on the new session, and it carries moved instead
    // of the empty endpoint the first one had.
    EXPECT_EQ(next(0x3002, 1).bytes, Service::addressMessage(0x3002, moved));
}

TEST_F(RendezvousProxyTest, AnythingBeforeRegistrationLosesTheSessionQuietly) {
    NattTiming::current().reconnect = TimeValue::fromMilliseconds(100);
    start();
    next(0x3002);
    session = service.received().back().session;
    // A 0x3010 before any 0x3003 takes the session to Lost without a single report to the owner.
    tell(Service::endPoints(0x3010, {PeerA, session}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == State::Lost; }));
    EXPECT_TRUE(owner.events.empty());
    next(0x3002, 1);  // connected again after the reconnect period
}

TEST_F(RendezvousProxyTest, TypesTheClientNeverTakesAreIgnoredAndAnotherClassLosesTheSession) {
    registered();
    // Each type is paired with a byte length; substr trims the three-endpoint message to that
    // length before it is sent.
    const std::pair<u16, size_t> ignored[] = {{0x3004, 8},  {0x3005, 16}, {0x3014, 14},
                                              {0x3015, 14}, {0x3017, 20}, {0x3019, 16}};
    for (auto [type, length] : ignored) tell(Service::endPoints(type, {PeerA, PeerB, Echo}).substr(0, length));
    settle();
    EXPECT_TRUE(proxy->sessionUp());
    EXPECT_EQ(owner.events, std::vector<std::string>{"registered"});
    EXPECT_EQ(service.received().size(), 1u);  // nothing answered
    tell(std::string("\x78\x02", 2));  // a membership message on the rendezvous session
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == State::Lost; }));
    EXPECT_FALSE(proxy->sessionUp());
}

TEST_F(RendezvousProxyTest, AddressClashIsRetriedSoonAFewTimesBeforeTheNormalLoss) {
    // Static so that the capture-free lambda given to bindSessionSocket can reach them.
    static int calls = 0;
    static u16 blockedPort = 0;
    // Statics keep their values across repeated runs of the test, hence the reset.
    calls = 0;
    // A connection from one fixed port to the service is already up: connecting from the same
    // port again clashes, until the fifth socket takes a free port.
    test::Fd blocker(bindTcpSocket(makeSockAddr(0x7F000001, 0)));
    blockedPort = test::localPort(blocker.get());
    sockaddr_in target = service.address();
    // With the blocker connected, its local port and the service address form a live pair, so a
    // later socket bound to that same port and dialing the same target clashes.
    ASSERT_EQ(::connect(blocker.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    NattTiming::current().addressClashRetry = TimeValue::fromMilliseconds(20);
    NattTiming::current().reconnect = TimeValue::fromMilliseconds(300);
    // Calls 1 to 4 bind to the blocked port; call 5 passes port 0 and gets a free one from the
    // system.
    NattTiming::current().bindSessionSocket = [](sockaddr_in local) {
        local.sin_port = htons(++calls <= 4 ? blockedPort : 0);
        return bindTcpSocket(local);
    };
    start();
    // Call 1 is the first attempt and calls 2 to 4 are the three 20 ms retries; once call 4 fails
    // the proxy is Lost.
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return calls == 4; }));
    EXPECT_EQ(proxy->answerState(), State::Lost);  // three quick retries, then the loss
    // Call 5 comes only after the 300 ms reconnect period and succeeds, so exactly one 0x3002
    // reaches the service.
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.count(0x3002) == 1; }));
    EXPECT_EQ(calls, 5);
}

TEST_F(RendezvousProxyTest, PeersReverseRequestMakesTheAnswerSideTheInitiator) {
    session = registered();
    // A peer's 0x3010 makes the answer side reply with 0x3011 and then 0x3015, each naming its own
    // session first and the peer second.
    tell(Service::endPoints(0x3010, {PeerA, session}));
    EXPECT_EQ(next(0x3011).bytes, Service::endPoints(0x3011, {session, PeerA}));
    EXPECT_EQ(next(0x3015).bytes, Service::endPoints(0x3015, {session, PeerA}));
    EXPECT_TRUE(owner.saw("started 10.0.0.1:4001 answer"));
    EXPECT_EQ(proxy->answerState(), State::InProgress);
    // Initiator is 1 here, against 0 when the peer sends 0x3011 itself.
    EXPECT_EQ(proxy->answerInitiator(), 1);

    // The initiator holds its report back until the candidates are known.
    tell(Service::endPoints(0x3016, {PeerA, Echo, service.reportTarget()}));
    settle();
    EXPECT_TRUE(service.reports().empty());
    // 0x3018 lists CandB before CandA, yet done delivers CandA as the first candidate.
    tell(Service::endPoints(0x3018, {PeerA, CandB, CandA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    EXPECT_TRUE(owner.saw("done 10.0.0.1:4001 answer"));
    EXPECT_EQ(owner.candidateA, CandA);
    EXPECT_EQ(owner.candidateB, CandB);
    EXPECT_EQ(proxy->answerState(), State::Connected);
    const Service::Message& report = service.reports()[0];
    // The report's third endpoint is the source address of the report connection as the service
    // recorded it.
    EXPECT_EQ(report.bytes, Service::endPoints(0x3017, {PeerA, session, report.session}));
    // The report left from the side's pooled port, on which the side now listens.
    ASSERT_TRUE(proxy->answerPool() && proxy->answerListener());
    EXPECT_EQ(report.session.port(), ntohs(proxy->answerPool()->address().sin_port));
    EXPECT_EQ(ntohs(proxy->answerListener()->localAddress().sin_port), report.session.port());
}

TEST_F(RendezvousProxyTest, PeersTraversalRequestIsAcceptedAndReportedAtOnce) {
    session = registered();
    tell(Service::endPoints(0x3011, {PeerA, session}));
    EXPECT_EQ(next(0x3015).bytes, Service::endPoints(0x3015, {session, PeerA}));
    // Accepting the peer's own 0x3011 leaves this side as the non-initiator.
    EXPECT_EQ(proxy->answerInitiator(), 0);
    // Candidates first: stored only; the report connect at 0x3016 completes the rendezvous.
    tell(Service::endPoints(0x3018, {PeerA, CandB, CandA}));
    settle();
    EXPECT_FALSE(owner.saw("done 10.0.0.1:4001 answer"));
    tell(Service::endPoints(0x3016, {PeerA, Echo, service.reportTarget()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("done 10.0.0.1:4001 answer"); }));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));

    // Repeated 0x3016 and 0x3018 for the steps already taken are ignored.
    tell(Service::endPoints(0x3016, {PeerA, Echo, service.reportTarget()}));
    tell(Service::endPoints(0x3018, {PeerA, CandB, CandA}));
    settle();
    // The repeats draw no 0x3014 refusal, and both the report and the done event stay single.
    EXPECT_EQ(service.count(0x3014), 0u);
    EXPECT_EQ(service.reports().size(), 1u);
    EXPECT_EQ(std::count(owner.events.begin(), owner.events.end(), "done 10.0.0.1:4001 answer"), 1);
}

TEST_F(RendezvousProxyTest, OwnForwardRequestSendsBothMessagesAndWaitsForCandidates) {
    session = registered();
    // A forward request sends 0x3011 and 0x3015 at once, with no 0x3010 first.
    proxy->RequestTraversal(PeerB);
    EXPECT_EQ(next(0x3011).bytes, Service::endPoints(0x3011, {session, PeerB}));
    EXPECT_EQ(next(0x3015).bytes, Service::endPoints(0x3015, {session, PeerB}));
    EXPECT_EQ(proxy->requestState(), State::InProgress);
    // A second request while the side is InProgress throws instead of replacing the first.
    EXPECT_TRUE(test::throwsException([&] { proxy->RequestTraversal(PeerA); },
                                      "Tried to call RequestTraversal when not Idle"));
    tell(Service::endPoints(0x3016, {PeerB, Echo, service.reportTarget()}));
    tell(Service::endPoints(0x3018, {PeerB, CandB, CandA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("done 10.0.0.2:4002 request"); }));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    EXPECT_EQ(proxy->requestState(), State::Connected);
    // Aborting returns a Connected side straight to Idle, synchronously.
    proxy->abortRequestSide();
    EXPECT_EQ(proxy->requestState(), State::Idle);
}

TEST_F(RendezvousProxyTest, OwnReverseRequestWaitsForThePeersTraversalRequest) {
    session = registered();
    // A reverse request sends only 0x3010 and waits in ReverseRequested; the peer's 0x3011 is what
    // starts the side.
    proxy->RequestReverseTraversal(PeerB);
    EXPECT_EQ(next(0x3010).bytes, Service::endPoints(0x3010, {session, PeerB}));
    EXPECT_EQ(proxy->requestState(), State::ReverseRequested);
    EXPECT_TRUE(test::throwsException([&] { proxy->RequestReverseTraversal(PeerA); },
                                      "Tried to call RequestReverseTraversal when not Idle"));
    tell(Service::endPoints(0x3011, {PeerB, session}));
    EXPECT_EQ(next(0x3015).bytes, Service::endPoints(0x3015, {session, PeerB}));
    EXPECT_TRUE(owner.saw("started 10.0.0.2:4002 request"));
    EXPECT_EQ(proxy->requestState(), State::InProgress);
    EXPECT_EQ(proxy->requestInitiator(), 0);
    tell(Service::endPoints(0x3016, {PeerB, Echo, service.reportTarget()}));
    // As non-initiator this side reports at 0x3016, before any candidates, unlike the initiating
    // answer side that holds its report back.
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    tell(Service::endPoints(0x3018, {PeerB, CandB, CandA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("done 10.0.0.2:4002 request"); }));
}

TEST_F(RendezvousProxyTest, RequestsThatCannotBeTakenAreRefusedWithTheirOwnEndPoints) {
    session = registered();
    answerSideConnected(PeerA);
    // Answer side busy: another peer's 0x3010 is refused, its 0x3011 dropped.
    tell(Service::endPoints(0x3010, {PeerB, session}));
    // The refusal 0x3014 echoes the request's own two endpoints, peer first and session second.
    EXPECT_EQ(next(0x3014).bytes, Service::endPoints(0x3014, {PeerB, session}));
    // While busy, this 0x3011 gets no reply at all; the count checks below confirm it.
    tell(Service::endPoints(0x3011, {PeerB, session}));
    // A 0x3016 for nobody is refused with its first two endpoints.
    tell(Service::endPoints(0x3016, {PeerB, Echo, service.reportTarget()}));
    EXPECT_EQ(next(0x3014, 1).bytes, Service::endPoints(0x3014, {PeerB, Echo}));
    settle();
    EXPECT_EQ(service.count(0x3014), 2u);
    // The only 0x3015 is the one sent while PeerA was being connected.
    EXPECT_EQ(service.count(0x3015), 1u);

    // Our own request for the peer the answer side holds fails at once and sends nothing.
    const size_t before = service.received().size();
    proxy->RequestTraversal(PeerA);
    // The failure is reported from within RequestTraversal itself, before it returns.
    EXPECT_EQ(owner.events.back(), "failed 10.0.0.1:4001 request");
    EXPECT_EQ(proxy->requestState(), State::Idle);
    settle();
    EXPECT_EQ(service.received().size(), before);
}

TEST_F(RendezvousProxyTest, CrossedTraversalRequestsAreRefusedByTheSideAlreadyUnderWay) {
    session = registered();
    proxy->RequestTraversal(PeerB);
    next(0x3015);
    // With the request side already under way for PeerB, PeerB's 0x3011 is refused, and so is the
    // 0x3010 that follows.
    tell(Service::endPoints(0x3011, {PeerB, session}));
    EXPECT_EQ(next(0x3014).bytes, Service::endPoints(0x3014, {PeerB, session}));
    tell(Service::endPoints(0x3010, {PeerB, session}));
    EXPECT_EQ(next(0x3014, 1).bytes, Service::endPoints(0x3014, {PeerB, session}));
}

TEST_F(RendezvousProxyTest, AbortAndFailEndTheSideThatNamesThePeer) {
    session = registered();
    answerSideConnected(PeerA);
    // 0x3013 naming the connected peer ends the side with "failed" and returns it to Idle.
    tell(Service::endPoints(0x3013, {PeerA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("failed 10.0.0.1:4001 answer"); }));
    EXPECT_EQ(proxy->answerState(), State::Idle);
    // Even an idle side hears about its previous peer.
    tell(Service::endPoints(0x3012, {PeerA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("aborted 10.0.0.1:4001 answer"); }));
    // Unknown peers change nothing.
    tell(Service::endPoints(0x3012, {Echo}));
    settle();
    EXPECT_EQ(owner.events.back(), "aborted 10.0.0.1:4001 answer");
}

TEST_F(RendezvousProxyTest, LosingTheSessionAbortsBusySidesRequestFirst) {
    NattTiming::current().reconnect = TimeValue::fromMilliseconds(100);
    session = registered();
    answerSideConnected(PeerA);
    proxy->RequestReverseTraversal(PeerB);
    next(0x3010);
    // With the answer side Connected and the request side ReverseRequested, dropping the session
    // ends both as Lost, and the request side is reported first.
    service.dropSession(session);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->answerState() == State::Lost; }));
    EXPECT_EQ(proxy->requestState(), State::Lost);
    const std::vector<std::string> tail(owner.events.end() - 2, owner.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"aborted 10.0.0.2:4002 request", "aborted 10.0.0.1:4001 answer"}));
    // The proxy registers again after the 100 ms reconnect period.
    next(0x3002, 1);
}

TEST_F(RendezvousProxyTest, DestroyedWhileOneSideHoldsTheTurnAndTheOtherWaitsForIt) {
    session = registered();
    tell(Service::endPoints(0x3011, {PeerA, session}));
    next(0x3015);
    tell(Service::endPoints(0x3016, {PeerA, Echo, service.reportTarget()}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.reports().size() == 1; }));
    ASSERT_TRUE(mutex->held());  // the answer side's turn lasts until its candidates start
    // The request side's steps arrive while the answer side holds the mutex; the wait below ends
    // once requestTicket reads 2, with the request side waiting for that turn.
    proxy->RequestTraversal(PeerB);
    tell(Service::endPoints(0x3016, {PeerB, Echo, service.reportTarget()}));
    tell(Service::endPoints(0x3018, {PeerB, CandB, CandA}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return proxy->requestTicket() == 2; }));
    proxy.reset();  // gives both tickets back without granting itself the waiting one
    EXPECT_FALSE(mutex->held());
    settle();
    // No second report arrives after destruction, so the waiting request side never got its turn.
    EXPECT_EQ(service.reports().size(), 1u);
}

TEST_F(RendezvousProxyTest, ReportConnectThatFailsEndsTheSideAsFailed) {
    session = registered();
    tell(Service::endPoints(0x3011, {PeerA, session}));
    next(0x3015);
    // The report target is a loopback port with nothing listening, so the report connection fails.
    tell(Service::endPoints(0x3016, {PeerA, Echo, test::loopbackEndPoint(test::unusedPort())}));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return owner.saw("failed 10.0.0.1:4001 answer"); }));
    // A failed report brings the side back to Idle and gives up its turn on the mutex.
    EXPECT_EQ(proxy->answerState(), State::Idle);
    EXPECT_FALSE(mutex->held());
}

}  // namespace
}  // namespace kestiv
