// Tests of the client network: root links and their hello, NAT-linked peers, events, closes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/CrossPlatform.h"
#include "core/MessageTypes.h"
#include "core/SelectReactor.h"
#include "net/IP_ClientNetwork.h"
#include "net/Messages.h"
#include "net/natt/NattTiming.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"

namespace kestiv {
namespace {

using test::Fd;

SelectReactor& reactor() { return *SelectReactor::instance(); }

// A root on its own loopback address: data and control listeners and the rendezvous service.
struct FakeRoot {
    explicit FakeRoot(u32 address) : ip(address), nat(reactor(), address) {
        data = listenOn(dataPort);
        control = listenOn(controlPort);
    }
    Fd listenOn(u16& port) {
        Fd fd(bindTcpSocket(makeSockAddr(ip, 0)));
        EXPECT_EQ(::listen(fd.get(), 16), 0);
        port = test::localPort(fd.get());
        return fd;
    }
    NodeId id() const { return NodeId(ip, controlPort, dataPort); }
    // Accepts one link on each listener while the reactor runs.
    bool acceptLinks(Fd& dataLink, Fd& controlLink) {
        return test::runUntil(reactor(), [&] {
            if (!dataLink) dataLink = test::acceptWithin(data.get(), TimeValue(0));
            if (!controlLink) controlLink = test::acceptWithin(control.get(), TimeValue(0));
            return dataLink && controlLink;
        });
    }
    u32 ip;
    test::RendezvousService nat;
    u16 dataPort = 0, controlPort = 0;
    Fd data, control;
};

std::string helloOf(const NodeId& id) {
    std::string s(10, '\0');
    u8* p = reinterpret_cast<u8*>(s.data());
    putBe16(p, 0x1001);
    id.toWire(p + 2);
    return s;
}

// Reads `n` bytes from a far end while the reactor runs.
std::string readWhileRunning(int fd, size_t n) {
    std::string got;
    test::runUntil(reactor(), [&] {
        got += test::readAvailable(fd);
        return got.size() >= n;
    });
    return got;
}

struct States {
    std::vector<int> seen;
    void onState(int s) { seen.push_back(s); }
    Callback<void(int)> callback() { return makeCallback<&States::onState>(this); }
};

std::vector<Ptr<Packet>> drain(IP_Network& net) {
    std::vector<Ptr<Packet>> out;
    while (Ptr<Packet> p = net.nextEvent()) out.push_back(p);
    return out;
}

// A connected client: the network, its root links' far ends and its state reports.
struct Client {
    Client() : net(NodeId(), 0, 0) {}
    bool connect(FakeRoot& root) {
        if (net.connectRoot(states.callback(), root.id(), root.nat.port()) != 0) return false;
        if (!root.acceptLinks(data, control)) return false;
        return test::runUntil(reactor(), [&] { return !states.seen.empty(); }, TimeValue::fromSeconds(10));
    }
    IP_ClientNetwork net;
    States states;
    Fd data, control;
};

class IP_ClientNetworkTest : public ::testing::Test {
protected:
    ~IP_ClientNetworkTest() override { NattTiming::restore(); }
    FakeRoot root{test::processLoopbackAddress(12)};
};

TEST_F(IP_ClientNetworkTest, RootLinksAreGreetedOnceTraversalIsReady) {
    Client c;
    // No NAT client yet: nothing happens, and nothing is kept for later.
    const NodeId early(0x0A000001, 1, 2);
    c.net.connectPeer(early);
    EXPECT_FALSE(c.net.hasPeer(early));
    EXPECT_FALSE(c.net.hasEvent());
    EXPECT_FALSE(c.net.nattClient());
    // Both links come up before the sessions register: no hello yet.
    root.nat.answerRegister = false;
    ASSERT_EQ(c.net.connectRoot(c.states.callback(), root.id(), root.nat.port()), 0);
    ASSERT_TRUE(root.acceptLinks(c.data, c.control));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return root.nat.count(0x3002) == 2; }));
    test::runFor(reactor(), TimeValue::fromMilliseconds(100));
    EXPECT_TRUE(test::readAvailable(c.data.get()).empty());
    EXPECT_TRUE(c.states.seen.empty());
    EXPECT_FALSE(c.net.myId().valid);
    for (const auto& m : root.nat.receivedOfType(0x3002))
        root.nat.send(m.session, test::RendezvousService::addressMessage(0x3003, m.session));
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !c.states.seen.empty(); }));
    EXPECT_EQ(c.states.seen, std::vector<int>{1});
    const NodeId me = c.net.myId();
    ASSERT_TRUE(me.valid);
    EXPECT_EQ(me, c.net.nattClient()->nodeId());
    EXPECT_TRUE(c.net.nattClient()->queue().empty());
    EXPECT_TRUE(c.net.nattClient()->currentRequest().none());
    EXPECT_EQ(root.nat.count(0x3010) + root.nat.count(0x3011), 0u);
    EXPECT_EQ(readWhileRunning(c.data.get(), 10), helloOf(me));
    EXPECT_EQ(readWhileRunning(c.control.get(), 10), helloOf(me));
    EXPECT_TRUE(c.net.hasPeer(root.id()));

    // The root's hello is not queued; its other packets are, with the root as sender.
    std::string heartbeat(10, '\0');
    putBe16(reinterpret_cast<u8*>(heartbeat.data()), msg::ScampRootHeartbeat);
    putBe64(reinterpret_cast<u8*>(heartbeat.data()) + 2, 7);
    test::sendAll(c.control.get(), helloOf(root.id()) + heartbeat);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return c.net.hasEvent(); }));
    std::vector<Ptr<Packet>> events = drain(c.net);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type(), msg::ScampRootHeartbeat);
    EXPECT_EQ(events[0]->sender(), root.id());

    // Losing a root link ends the root: state 2 once, nothing left queued or linked.
    scheduleHeartbeatEvent(c.net, 0);
    c.control.reset();
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return c.states.seen.size() == 2; }));
    EXPECT_EQ(c.states.seen.back(), 2);
    EXPECT_EQ(c.net.rootState(), 0);
    EXPECT_FALSE(c.net.hasPeer(root.id()));
    EXPECT_FALSE(c.net.hasEvent());
    EXPECT_FALSE(c.net.nattClient());
    EXPECT_FALSE(c.net.myId().valid);
    EXPECT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(c.data.get()); }));
    test::runFor(reactor(), TimeValue::fromMilliseconds(50));
    EXPECT_EQ(c.states.seen.size(), 2u);
}

TEST_F(IP_ClientNetworkTest, FailedDataLinkIsReportedOnceAndReleasesEverything) {
    Client c;
    NodeId broken = root.id();
    broken.dPort = test::unusedPort();
    ASSERT_EQ(c.net.connectRoot(c.states.callback(), broken, root.nat.port()), 0);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !c.states.seen.empty(); }));
    test::runFor(reactor(), TimeValue::fromMilliseconds(100));
    EXPECT_EQ(c.states.seen, std::vector<int>{2});
    EXPECT_FALSE(c.net.nattClient());
    // A new root connection can start at once.
    c.states.seen.clear();
    ASSERT_TRUE(c.connect(root));
    EXPECT_EQ(c.states.seen, std::vector<int>{1});
}

TEST_F(IP_ClientNetworkTest, PeersLinkThroughTraversalAndSeeEachOthersClose) {
    Client a, b;
    ASSERT_TRUE(a.connect(root));
    ASSERT_TRUE(b.connect(root));
    drain(a.net), drain(b.net);
    const NodeId idA = a.net.myId(), idB = b.net.myId();
    a.net.connectPeer(idB);
    auto linked = [](IP_ClientNetwork& net, const NodeId& peer) {
        return test::runUntil(reactor(), [&] {
            for (const Ptr<Packet>& p : drain(net))
                if (p->type() == msg::EventPeerLinked && msg::nodeIdAt(*p, 2) == peer) return true;
            return false;
        }, TimeValue::fromSeconds(20));
    };
    ASSERT_TRUE(linked(a.net, idB));
    ASSERT_TRUE(linked(b.net, idA));
    EXPECT_TRUE(a.net.hasPeer(idB));
    a.net.connectPeer(idB);  // already linked: nothing queued
    EXPECT_TRUE(a.net.nattClient()->queue().empty());

    // Control and data messages reach the peer with the sender's id.
    sendHeartbeat(a.net, idB);
    sendDonetHello(b.net, idA);
    std::vector<Ptr<Packet>> atA, atB;
    ASSERT_TRUE(test::runUntil(reactor(), [&] {
        for (auto& p : drain(a.net)) atA.push_back(p);
        for (auto& p : drain(b.net)) atB.push_back(p);
        return !atA.empty() && !atB.empty();
    }));
    EXPECT_EQ(atB[0]->type(), msg::ScampHeartbeat);
    EXPECT_EQ(atB[0]->sender(), idA);
    EXPECT_EQ(atA[0]->type(), msg::DonetHello);
    EXPECT_EQ(atA[0]->sender(), idB);

    // B drops A: B posts 0x200B, A sees its link close (0x200A).
    b.net.dropPeer(idA);
    std::vector<Ptr<Packet>> dropped = drain(b.net);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]->type(), msg::EventPeerDropped);
    bool closed = test::runUntil(reactor(), [&] {
        for (auto& p : drain(a.net))
            if (p->type() == msg::EventPeerClosed && msg::nodeIdAt(*p, 2) == idB) return true;
        return false;
    });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(a.net.hasPeer(idB));
    EXPECT_TRUE(a.net.hasPeer(root.id()));  // the root stays
}

}  // namespace
}  // namespace kestiv
