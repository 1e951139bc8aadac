// Membership and chunk exchange together: clients and a scripted root on one virtual switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/ScampNode.h"
#include "overlay/StatReporter.h"
#include "support/DonetHarness.h"
#include "support/ScriptedRandom.h"
#include "support/VirtualSwitch.h"

namespace kestiv {
namespace {

using test::peer;
using test::RootId;
using test::VirtualNetwork;

// The channel's root as far as these nodes need it: it names the previous joiner as contact,
// answers the exchange hello with a start message, beats every 3 s, makes chunks 2p and 2p + 1
// during position p and pushes each to the first client only, and answers late requests
// (sequence all ones) with the frames it still has.
class ScriptedRoot {
public:
    static constexpr u32 StartPosition = 5000;

    ScriptedRoot() {
        net.me = RootId;
        scheduleBareEvent(net, msg::EventDonetTick, 0);
    }
    void poll() {
        Ptr<Packet> p = net.nextEvent();
        switch (p->type) {
        case msg::EventDonetTick: return produce();
        case msg::ScampHello: return nameContact(p->sender);
        case msg::DonetHello:
            return net.newPacket(p->sender, test::startMessage(RootId, position(), 2, test::settingsRecord()));
        case msg::DonetRequest:
            if (msg::u32At(*p, 2) == DonetNode::RootRequestSeq) answerLate(*p);
            return;
        default: return;
        }
    }
    u32 position() const { return StartPosition + u32((net.clock - test::VirtualStart) / 1000); }
    u32 framesSent() const { return pushed + late; }

    VirtualNetwork net;
    std::vector<NodeId> clients;
    u32 nextId = 2 * StartPosition;
    u32 pushed = 0, late = 0;
    u64 beats = 0;

private:
    void produce() {
        for (; nextId < 2 * position() + 2; ++nextId) {
            if (!clients.empty()) sendFrame(clients.front(), nextId);
            ++pushed;
        }
        if ((net.clock - test::VirtualStart) % 3000 == 0)
            for (const NodeId& c : clients) sendRootHeartbeat(++beats, net, c);
        scheduleBareEvent(net, msg::EventDonetTick, 500);
    }
    void nameContact(const NodeId& joiner) {
        u8 h[msg::ContactLayout::Length] = {};
        putBe16(h, msg::ScampContact);
        const NodeId contact = clients.empty() || clients.back() == joiner ? joiner : clients.back();
        contact.toWire(h + msg::ContactLayout::Contact);
        net.newPacket(joiner, new Packet(RootId, sizeof h, h, nullptr));
        if (std::find(clients.begin(), clients.end(), joiner) == clients.end()) clients.push_back(joiner);
    }
    void answerLate(const Packet& request) {
        const u32 base = msg::u32At(request, 6);
        const u64 map = msg::u64At(request, 10);
        for (u32 i = 0; i < 64; ++i)
            if ((map >> (63 - i)) & 1 && base + i < nextId) {
                sendFrame(request.sender, base + i);
                ++late;
            }
    }
    void sendFrame(const NodeId& to, u32 id) {
        Ptr<Packet> f = test::makeFrame(id, 0, 1000);
        sendMpegFrame(to, id, 0, id / 20, 0, 0, f->payload(), net);
    }
};

struct Client {
    explicit Client(u32 n) : net(std::make_shared<VirtualNetwork>()) {
        net->me = peer(n);
        net->record = false;
        net->linked.insert(RootId);
        scamp = new ScampNode(net, ScampConfig());
        scamp->random = Ptr<Random>(new test::ScriptedRandom(n));
        node = new DonetNode(scamp, DonetConfig::defaults(), nullptr, {});
    }
    std::shared_ptr<VirtualNetwork> net;
    Ptr<ScampNode> scamp;
    Ptr<DonetNode> node;
};

class DonetSwarmTest : public testing::Test {
protected:
    void TearDown() override {
        for (auto& c : clients) c->net->fabric = nullptr;  // leave messages go nowhere
        clients.clear();
        StatReporter::destroy();
        NodeStat::destroy();
        RuntimeSettings::destroy();
    }
    void addClient(u32 n) {
        auto c = std::make_unique<Client>(n);
        root.net.linked.insert(c->net->me);
        DonetNode* node = c->node.get();
        fabric.add(*c->net, [node] { node->pollNetwork(); });
        c->scamp->join(RootId);
        c->node->join(RootId);
        clients.push_back(std::move(c));
    }

    test::VirtualSwitch fabric{20};
    ScriptedRoot root;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(DonetSwarmTest, ChunksPushedToOneClientReachEveryClient) {
    fabric.add(root.net, [this] { root.poll(); });
    for (u32 n = 1; n <= 3; ++n) {
        addClient(n);
        fabric.run(1000);
    }
    fabric.run(90000);

    // A client takes part in the exchange once its window has reached its first chunk, about 30 s
    // after it joined. Fifteen seconds of chunks well after that, and behind every window: each
    // client holds all of them, the first straight from the root, the others partly from their
    // partners and partly through the late route from the root.
    const u32 from = 2 * (ScriptedRoot::StartPosition + 45), to = 2 * (ScriptedRoot::StartPosition + 60);
    for (size_t k = 0; k < clients.size(); ++k) {
        const DonetNode& node = *clients[k]->node;
        ASSERT_EQ(node.position(), ScriptedRoot::StartPosition + 92);
        ASSERT_LE(to, node.windowStart());
        u32 fromPartners = 0;
        for (u32 id = from; id < to; ++id) {
            BufferPool::Chunk c = node.pool()->get(id);
            ASSERT_TRUE(c) << "client " << k + 1 << " misses " << id;
            if (k == 0) {
                EXPECT_EQ(c->hops(), 1);
            }
            if (c->hops() >= 2) ++fromPartners;
        }
        if (k > 0) {
            EXPECT_GE(fromPartners, (to - from) * 2 / 5) << "client " << k + 1;
        }
    }
    // Late chunks go to the root only for what the partners could not supply.
    EXPECT_LT(root.late, root.pushed);
}

}  // namespace
}  // namespace kestiv
