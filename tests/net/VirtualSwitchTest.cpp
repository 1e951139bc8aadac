// The virtual switch the swarm tests and the swarm simulation run on: arrival times from its link
// model, links coming up, closes reaching the far end, members vanishing.
#include "support/VirtualSwitch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MessageTypes.h"
#include "net/Messages.h"

namespace kestiv {
namespace {

using test::peer;
using test::VirtualNetwork;
using test::VirtualStart;

// Packets take 10 ms plus 1 ms per byte; links come up after 50 ms; a close after 5 ms.
class ByteDelay : public test::LinkModel {
public:
    u64 arrival(u64 now, const NodeId&, const NodeId&, const Packet& p) override {
        ++packets;
        return now + 10 + u64(p.headerLength) + (p.payload() ? p.payload()->size() : 0);
    }
    u64 closeArrival(u64 now, const NodeId&, const NodeId&) override { return now + 5; }
    u64 linkUp(u64 now, const NodeId&, const NodeId&) override { return now + 50; }
    int packets = 0;
};

// A member that logs "<ms since start> <type> <from>" for everything it takes.
struct Member {
    explicit Member(u32 n) { net.me = peer(n); }
    void poll() {
        Ptr<Packet> p = net.nextEvent();
        const NodeId about = (p->type >> 8) == 0x20 && p->headerLength >= 10 ? msg::nodeIdAt(*p, 2) : p->sender;
        log.push_back(std::to_string(net.clock - VirtualStart) + " " + std::to_string(p->type) + " " +
                      std::to_string(about.ip & 0xFF));
    }
    VirtualNetwork net;
    std::vector<std::string> log;
};

TEST(VirtualSwitchTest, ModelTimesPacketsLinksAndCloses) {
    test::VirtualSwitch sw;
    ByteDelay model;
    sw.setModel(&model);
    Member a(1), b(2);
    sw.add(a.net, [&] { a.poll(); });
    sw.add(b.net, [&] { b.poll(); });

    sendHeartbeat(a.net, b.net.me);  // not linked yet: never leaves a
    a.net.connectPeer(b.net.me);
    sw.run(49);
    EXPECT_TRUE(b.log.empty());
    sw.run(1);  // both ends learn of the link at 50 ms
    EXPECT_EQ(a.log, (std::vector<std::string>{"50 8194 2"}));
    EXPECT_EQ(b.log, (std::vector<std::string>{"50 8194 1"}));

    sendBufferAck(a.net, b.net.me, 7);  // 6 header bytes: 16 ms
    sendHeartbeat(a.net, b.net.me);     // 2 bytes: 12 ms, so it arrives first
    a.net.dropPeer(b.net.me);           // the close follows 5 ms later
    sw.run(100);
    EXPECT_EQ(model.packets, 2);
    EXPECT_EQ(b.log, (std::vector<std::string>{"50 8194 1", "55 8202 1", "62 30730 1", "66 30980 1"}));
    EXPECT_EQ(b.net.linked.count(a.net.me), 0u);
    EXPECT_EQ(a.log.back(), "50 8203 2");  // a's own dropped notice, due at once
}

TEST(VirtualSwitchTest, RemovedMemberHearsNothingAndItsPeersKeepTheirLinks) {
    test::VirtualSwitch sw(20);
    Member a(1), b(2);
    sw.add(a.net, [&] { a.poll(); });
    sw.add(b.net, [&] { b.poll(); });
    a.net.connectPeer(b.net.me);
    sw.run(20);
    sw.remove(b.net.me);
    sendHeartbeat(a.net, b.net.me);
    a.net.dropPeer(b.net.me);
    scheduleBareEvent(b.net, msg::EventDonetTick, 0);  // b is no longer polled
    sw.run(100);
    EXPECT_EQ(b.log.size(), 1u);
    EXPECT_FALSE(sw.has(b.net.me));
    EXPECT_EQ(b.net.linked.count(a.net.me), 1u);  // nothing told b
}

}  // namespace
}  // namespace kestiv
