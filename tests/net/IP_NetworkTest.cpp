// Tests of the peer map, the routing of sends and the timed queue over loopback links.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "support/Throws.h"
#include "core/MessageTypes.h"
#include "core/PacketStream.h"
#include "core/SelectReactor.h"
#include "net/IP_Network.h"
#include "net/IP_Peer.h"
#include "net/Messages.h"
#include "support/ClockEvents.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

using test::Fd;

// Me is what TestNetwork::myId reports and the sender packetOf gives each packet it builds; its
// control port is 8001 and its data port 8000, in the order NodeId(ip, control, data).
const NodeId Me(0x0A000001, 8001, 8000);
const NodeId PeerA(0x7F000002, 5001, 5002);
const NodeId PeerB(0x7F000003, 6001, 6002);

// IP_Network with the two operations the client network supplies.
class TestNetwork : public IP_Network {
public:
    // Does nothing, so a send to an unknown peer cannot start a link and only the map's own
    // handling of unknown ids is tested.
    void connectPeer(const NodeId&) override {}
    NodeId myId() const override { return Me; }

    // Counts every entry in the timed queue, including those not yet due, which hasEvent and
    // nextEvent leave in place.
    size_t queuedEntries() const { return events_.size(); }
    // Reads the first entry's key, the time the queue gives its earliest entry; at least one entry
    // must be queued before this is called.
    TimeValue firstDue() const { return events_.begin()->first; }
};

// The first two header bytes, big-endian, are the packet's type, so {0x79, 0x08} gives type
// 0x7908.
Ptr<Packet> packetOf(std::vector<u8> header, Ptr<Buffer> payload = nullptr) {
    return Ptr<Packet>(new Packet(Me, int(header.size()), header.data(), payload));
}

// Builds the string from the byte list so that embedded zero bytes are kept.
std::string bytesOf(std::initializer_list<u8> b) { return std::string(b.begin(), b.end()); }

SelectReactor& reactor() { return *SelectReactor::instance(); }

// A peer in the network's map whose streams are loopback links; the far ends stay in the test.
struct LinkedPeer {
    Fd farControl, farData;
    std::shared_ptr<IP_Peer> peer;
};

// release() hands the descriptor to the stream, so the Fd no longer closes it when it goes out of
// scope.
std::shared_ptr<PacketStream> streamOn(Fd& ours) {
    return std::make_shared<PacketStream>(&reactor(), ours.release(), PacketStream::PacketCallback(),
                                          PacketStream::CloseCallback(), TimeValue(0));
}

// Adds the peer first, then attaches the data and then the control stream on the client ends,
// keeping the server ends for the test to read, write or close.
LinkedPeer link(TestNetwork& net, const NodeId& id) {
    LinkedPeer l;
    test::SocketPair control = test::connectedPair(), data = test::connectedPair();
    l.peer = net.addPeer(id)->second;
    EXPECT_TRUE(l.peer->attachData(streamOn(data.client)));
    EXPECT_TRUE(l.peer->attachControl(streamOn(control.client)));
    l.farControl = std::move(control.server);
    l.farData = std::move(data.server);
    return l;
}

// Stops at the first null, so only due events are taken and later ones stay queued.
std::vector<Ptr<Packet>> takeAll(TestNetwork& net) {
    std::vector<Ptr<Packet>> out;
    while (Ptr<Packet> p = net.nextEvent()) out.push_back(p);
    return out;
}

// An event 60000 ahead is kept, so one entry is queued, but it is neither reported nor returned.
TEST(IP_NetworkTest, EmptyOrFutureQueueGivesNothing) {
    TestNetwork net;
    EXPECT_FALSE(net.hasEvent());
    EXPECT_FALSE(net.nextEvent());
    scheduleHeartbeatEvent(net, 60000);
    EXPECT_FALSE(net.hasEvent());
    EXPECT_FALSE(net.nextEvent());
    EXPECT_EQ(net.queuedEntries(), 1u);
}

// Due entries come in the order they entered: the received packet, then the heartbeat, then the
// root check; of four entries three are taken and the tick stays.
TEST(IP_NetworkTest, QueueOrder) {
    TestNetwork net;
    scheduleDonetTickEvent(net, 60000);  // far enough never to fall due while the test runs
    net.queueEvent(packetOf({0x79, 0x08}));   // received from a link
    scheduleHeartbeatEvent(net, 0);
    scheduleRootCheckEvent(net, 0);
    EXPECT_TRUE(net.hasEvent());

    std::vector<int> types;
    for (Ptr<Packet> p : takeAll(net)) types.push_back(p->type());
    EXPECT_EQ(types, (std::vector<int>{0x7908, 0x2001, 0x2004}));
    EXPECT_FALSE(net.hasEvent());
    EXPECT_EQ(net.queuedEntries(), 1u);
}

// Type 0x2007 is what scheduleDonetTickEvent queues.
TEST(IP_NetworkTest, LaterEventArmsAReactorTimerAndFallsDue) {
    TestNetwork net;
    const size_t timers = reactor().timer_count();
    scheduleDonetTickEvent(net, 200);
    // A handler-less timer, so that the reactor's wait ends by the event's due time.
    EXPECT_EQ(reactor().timer_count(), timers + 1);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return net.hasEvent(); }));
    Ptr<Packet> late = net.nextEvent();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->type(), 0x2007);
    EXPECT_EQ(net.queuedEntries(), 0u);
}

// Runs once for each clock event that KESTIV_FOR_EVERY_CLOCK_EVENT lists.
class NetworkClockTest : public test::ClockEventTest<> {};

// The timed queue and the reactor's wait for it keep time on the same steady clock: a wall step
// moves no event, and after a suspend the events that fell due during it come at once, in order.
TEST_P(NetworkClockTest, QueuedEventsKeepTheirTimeThroughTheEvent) {
    TestNetwork net;
    scheduleHeartbeatEvent(net, 200);
    scheduleRootCheckEvent(net, 30000);     // falls due within the suspend
    scheduleResubscribeEvent(net, 120000);  // after it
    // On a suspend the heartbeat and root check both fall due and come first, in schedule order,
    // before the packet queued afterwards; only the resubscribe remains. On a wall step only the
    // packet and then the heartbeat come out within the wait, and the root check and resubscribe
    // remain.
    clockEvent().happen();
    net.queueEvent(packetOf({0x79, 0x08}));  // received after the event: due at once
    std::vector<int> types;
    ASSERT_TRUE(test::runUntil(reactor(), [&] {
        while (Ptr<Packet> p = net.nextEvent()) types.push_back(p->type());
        return types.size() >= 2;
    }));
    // The extra wait shows that no further event falls due early.
    test::runFor(reactor(), TimeValue::fromMilliseconds(100));
    while (Ptr<Packet> p = net.nextEvent()) types.push_back(p->type());
    if (clockEvent().isSuspend()) EXPECT_EQ(types, (std::vector<int>{0x2001, 0x2004, 0x7908}));
    else EXPECT_EQ(types, (std::vector<int>{0x7908, 0x2001}));
    EXPECT_EQ(net.queuedEntries(), clockEvent().isSuspend() ? 1u : 2u);
}

KESTIV_FOR_EVERY_CLOCK_EVENT(NetworkClockTest);

TEST(IP_NetworkTest, DueHttpPacketIsTakenOffAndThrown) {
    // These headers are the first two bytes of "GET" and "HTTP".
    for (std::vector<u8> header : {std::vector<u8>{0x47, 0x45}, std::vector<u8>{0x48, 0x54}}) {
        TestNetwork net;
        Ptr<Packet> http = packetOf(header);
        net.queueEvent(http);
        scheduleHeartbeatEvent(net, 0);
        try {
            // nextEvent throws the due packet itself and removes it from the queue, so the next
            // call returns the heartbeat behind it.
            net.nextEvent();
            ADD_FAILURE() << "nothing thrown for " << http->type();
        } catch (const Ptr<Packet>& thrown) {
            EXPECT_EQ(thrown.get(), http.get());
        }
        Ptr<Packet> next = net.nextEvent();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->type(), msg::EventHeartbeat);
    }
}

TEST(IP_NetworkTest, OverflowingDelayIsNeverDueAndArmsNoTimer) {
    // Neither delay gives a finite due time: the entry is kept with due time Never, no timer is
    // armed and nothing is ever due.
    for (u64 delay : {std::numeric_limits<u64>::max(), std::numeric_limits<u64>::max() / 1000}) {
        TestNetwork net;
        const size_t timers = reactor().timer_count();
        scheduleKeepAliveEvent(net, delay);
        EXPECT_EQ(net.firstDue(), TimeValue::Never) << delay;
        EXPECT_EQ(reactor().timer_count(), timers) << delay;
        EXPECT_FALSE(net.hasEvent()) << delay;
    }
}

// An invalid or unknown id is ignored and posts nothing. A known peer, even one with no streams,
// is removed and posts one EventPeerDropped that carries its id.
TEST(IP_NetworkTest, DropPeer) {
    TestNetwork net;
    net.dropPeer(NodeId());  // invalid id
    net.dropPeer(PeerB);     // unknown id
    EXPECT_EQ(net.queuedEntries(), 0u);

    net.addPeer(PeerA);
    EXPECT_TRUE(net.hasPeer(PeerA));  // before any stream is attached
    net.dropPeer(PeerA);
    EXPECT_FALSE(net.hasPeer(PeerA));
    std::vector<Ptr<Packet>> events = takeAll(net);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type(), msg::EventPeerDropped);
    EXPECT_EQ(msg::nodeIdAt(*events[0], msg::PeerEventLayout::Peer), PeerA);
}

// Unlike dropPeer, adding an id twice or closing an unknown peer throws.
TEST(IP_NetworkTest, PeerMapMisuseThrowsBadState) {
    TestNetwork net;
    net.addPeer(PeerA);
    EXPECT_TRUE(test::throwsException([&] { net.addPeer(PeerA); }, "bad state"));
    EXPECT_TRUE(test::throwsException([&] { net.onPeerClosed(PeerB); }, "bad state"));
}

TEST(IP_NetworkTest, ClassesThatMayNotBeSentThrow) {
    struct Case {
        std::vector<u8> header;
        const char* text;
    } cases[] = {
        {{0x7A, 0x00}, "Unknown packet class in IP_Network::newPacket()"},
        {{0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, "Net packet class in IP_Network::newPacket()"},
        {{0x20, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0}, "Events should not enter the system here in IP_Network::newPacket()"},
        {{0x30, 0x01, 0, 0, 0, 0, 0, 0}, "Natt packet class in IP_Network::newPacket()"},
        {{0x47, 0x45}, "Http packet class in IP_Network::newPacket()"},
        {{0x48, 0x54}, "Http packet class in IP_Network::newPacket()"},
    };
    TestNetwork net;
    // The peer exists, so each rejection comes from the packet's class and not from an unknown
    // destination.
    net.addPeer(PeerA);
    for (const Case& c : cases)
        EXPECT_TRUE(test::throwsException([&] { net.newPacket(PeerA, packetOf(c.header)); }, c.text))
            << c.text;
}

// The send neither adds the peer nor queues any event.
TEST(IP_NetworkTest, SendToUnknownPeerIsDropped) {
    TestNetwork net;
    sendDonetHello(net, PeerB);
    EXPECT_FALSE(net.hasPeer(PeerB));
    EXPECT_EQ(net.queuedEntries(), 0u);
}

TEST(IP_NetworkTest, RoutesByClassOntoDataOrControlLink) {
    TestNetwork net;
    LinkedPeer l = link(net, PeerA);

    // Type 0x7909 goes to the data link with its payload, although the 0x7901 buffer map below
    // goes to control.
    std::vector<u8> start = {0x79, 0x09, 0, 0, 0, 7, 0, 2, 0, 3};
    net.newPacket(PeerA, packetOf(start, Ptr<Buffer>(new Buffer(3, "abc"))));
    // Traced in expectControl: 3 and 4 are written as 32-bit values, 5 and 6 as 16-bit values, and
    // 1 and 2 as the trailing 64-bit values.
    sendBufferMap(1, 2, net, PeerA, 3, 4, 5, 6);
    sendMpegFrame(PeerA, 9, 0, 1, 0, 0, Ptr<Buffer>(new Buffer(2, "xy")), net);
    sendStatRecord(net, PeerA, Ptr<Buffer>(new Buffer(1, "r")));
    sendSubscribe(net, PeerA);

    const std::string expectData = std::string(start.begin(), start.end()) + "abc" +
                                   bytesOf({0x50, 0x00, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}) + "xy";
    // The subscribe carries Me on the wire: address 0x0A000001, then 0x1F40 (8000, the data port),
    // then 0x1F41 (8001, the control port).
    const std::string expectControl =
        bytesOf({0x79, 0x01, 0, 0, 0, 3, 0, 0, 0, 4, 0, 5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}) +
        bytesOf({0x69, 0x01, 0, 1}) + "r" + bytesOf({0x78, 0x06, 0x0A, 0, 0, 1, 0x1F, 0x40, 0x1F, 0x41});
    EXPECT_EQ(test::recvExactly(l.farData.get(), expectData.size()), expectData);
    EXPECT_EQ(test::recvExactly(l.farControl.get(), expectControl.size()), expectControl);
    // Nothing else reached the data link, so no control packet went there.
    EXPECT_EQ(test::readAvailable(l.farData.get()), "");
}

// Packets sent before any stream is attached are held, and the peer is kept. Once control is
// attached they go out in order ahead of the leave: 0x7908, 0x7907, 0x790A.
TEST(IP_NetworkTest, PacketsWaitForTheirStream) {
    TestNetwork net;
    std::shared_ptr<IP_Peer> peer = net.addPeer(PeerA)->second;
    sendDonetHello(net, PeerA);
    sendPong(net, PeerA);
    EXPECT_TRUE(net.hasPeer(PeerA));

    test::SocketPair control = test::connectedPair();
    ASSERT_TRUE(peer->attachControl(streamOn(control.client)));
    sendDonetLeave(net, PeerA);
    EXPECT_EQ(test::recvExactly(control.server.get(), 6), bytesOf({0x79, 0x08, 0x79, 0x07, 0x79, 0x0A}));
}

TEST(IP_NetworkTest, FailedSendForgetsPeerSilently) {
    struct Case {
        const char* name;
        bool closeDataFirst;  // else the frame is more than the data stream may queue
        u32 payloadSize;
    } cases[] = {
        {"stream no longer open", true, 1},
        {"frame too large to queue", false, u32(PacketStream::MaxQueuedBytes) + 1},
    };
    for (const Case& c : cases) {
        TestNetwork net;
        LinkedPeer l = link(net, PeerA);
        if (c.closeDataFirst) l.peer->dataStream()->close();

        sendMpegFrame(PeerA, 1, 0, 0, 0, 0, Ptr<Buffer>(new Buffer(c.payloadSize)), net);
        EXPECT_FALSE(net.hasPeer(PeerA)) << c.name;
        // Close returns -1 because the failed send already closed the control stream.
        EXPECT_EQ(l.peer->controlStream()->close(), -1) << c.name;  // closed already, silently
        sendSubscribe(net, PeerA);  // later sends are dropped
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(l.farControl.get()); })) << c.name;
        // The removal after a failed send posts no peer event.
        EXPECT_EQ(net.queuedEntries(), 0u) << c.name;  // neither 0x200A nor 0x200B
    }
}

// Packets read from the control link are queued in arrival order, each with PeerA as sender.
TEST(IP_NetworkTest, ReceivedPacketsAreQueuedFromThePeer) {
    TestNetwork net;
    LinkedPeer l = link(net, PeerA);
    ASSERT_TRUE(test::sendAll(l.farControl.get(), bytesOf({0x79, 0x08, 0x79, 0x06})));
    std::vector<Ptr<Packet>> got;
    ASSERT_TRUE(test::runUntil(reactor(), [&] {
        for (Ptr<Packet> p : takeAll(net)) got.push_back(p);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[0]->type(), 0x7908);
    EXPECT_EQ(got[1]->type(), 0x7906);
    EXPECT_EQ(got[0]->sender(), PeerA);
}

TEST(IP_NetworkTest, ClosedLinkPostsOnePeerClosed) {
    TestNetwork net;
    LinkedPeer a = link(net, PeerA);
    LinkedPeer b = link(net, PeerB);
    a.farData.reset();
    a.farControl.reset();
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !net.hasPeer(PeerA); }));
    // The extra wait shows that closing the second link posts no second event.
    test::runFor(reactor(), TimeValue::fromMilliseconds(50));
    std::vector<Ptr<Packet>> events = takeAll(net);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->type(), msg::EventPeerClosed);
    // The event is posted by the network itself, so its sender is Me and the closed peer's id sits
    // in the body.
    EXPECT_EQ(events[0]->sender(), Me);
    EXPECT_EQ(msg::nodeIdAt(*events[0], msg::PeerEventLayout::Peer), PeerA);
    EXPECT_TRUE(net.hasPeer(PeerB));
}

// HTTP text arriving on a link closes only that peer and posts EventPeerClosed. Taking events does
// not throw here, unlike the queued Http packet above, and the data link's far end also sees the
// close.
TEST(IP_NetworkTest, HttpLineFromALinkEndsOnlyThatLink) {
    for (const char* line : {"GET /channel HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}) {
        TestNetwork net;
        LinkedPeer a = link(net, PeerA);
        LinkedPeer b = link(net, PeerB);
        ASSERT_TRUE(test::sendAll(a.farControl.get(), line));
        ASSERT_TRUE(test::runUntil(reactor(), [&] { return !net.hasPeer(PeerA); })) << line;
        std::vector<Ptr<Packet>> events;
        EXPECT_NO_THROW(events = takeAll(net)) << line;
        ASSERT_EQ(events.size(), 1u) << line;
        EXPECT_EQ(events[0]->type(), msg::EventPeerClosed) << line;
        EXPECT_TRUE(test::runUntil(reactor(), [&] { return test::peerClosed(a.farData.get()); })) << line;
        EXPECT_TRUE(net.hasPeer(PeerB)) << line;
    }
}

}  // namespace
}  // namespace kestiv
