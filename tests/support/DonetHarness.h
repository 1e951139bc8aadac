// DonetHarness: one DonetNode and its ScampNode on a VirtualNetwork, driven tick by tick.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "overlay/BufferPool.h"
#include "overlay/DonetConfig.h"
#include "overlay/DonetNode.h"
#include "overlay/ScampNode.h"
#include "support/ScriptedRandom.h"
#include "support/VirtualNetwork.h"

namespace kestiv::test {

// A valid 25-byte runtime settings record.
std::vector<u8> settingsRecord(u32 lateFetch = 128, u16 statSwitches = 0, u8 reportSwitch = 0,
                               u16 queueLimit = 0);
// A 0x5000 frame sent by `sender` with `size` payload bytes (byte k is (id + k) mod 256).
Ptr<Packet> makeFrame(u32 id, u16 hops = 0, u32 size = 16, const NodeId& sender = NodeId());
// The start message 0x7909 as the root `sender` sends it.
Ptr<Packet> startMessage(const NodeId& sender, u32 position, u16 mode, const std::vector<u8>& payload);
// The CDN host announcement 0x790C as the root `sender` sends it (host cut at 64 bytes).
Ptr<Packet> cdnHostMessage(const NodeId& sender, const std::string& host, u8 flag = 0);
// A metadata frame 0x5001 whose length field says `statedLength` (the item's size when -1).
Ptr<Packet> metadataFrame(const NodeId& sender, u32 id, const std::string& item, i64 statedLength = -1);
// A map with bit 63 - i set for each offset i.
u64 offsets(std::initializer_list<u32> list);
// The offsets whose bits are set in `map`, ascending.
std::vector<u32> offsetsOf(u64 map);

// The node under test has id VirtualNetwork::me, its root is RootId (linked), and every
// statistics switch is off unless a test sets one. Ticks are driven directly with the clock moved
// by one period, so the other queued events (membership timers) stay queued.
class DonetHarness {
public:
    explicit DonetHarness(const DonetConfig& config = DonetConfig::defaults(), Ptr<BufferPool> pool = nullptr);
    // Releases the node (which leaves when joined) and the process-wide statistics objects.
    ~DonetHarness();

    // Both nodes join RootId; what they sent is forgotten.
    void join();
    // The root's start message with a settings record, dispatched; the sent log is cleared.
    void start(u32 position, const std::vector<u8>& settings = settingsRecord());
    // Links `p` and enters it in the PartialView (or the InView).
    void addPartner(const NodeId& p, bool inView = false);
    // `p`'s buffer map, dispatched.
    void mapFrom(const NodeId& p, u32 base, u64 map, u16 credit = 6, u16 queueLength = 0);
    // A chunk in the ring (as it would be held after receipt).
    void hold(u32 id, u16 hops = 1);
    void holdRange(u32 first, u32 count, u16 hops = 1);
    void receive(Ptr<Packet> p) { node->dispatchPacket(p); }
    // Moves the clock one tick period on and runs one tick.
    void tick();
    // The sent packets of `type` (to `to` when given); clearSent() forgets them.
    std::vector<VirtualNetwork::Sent> sent(int type, const NodeId& to = NodeId()) const { return net->sentOf(type, to); }
    void clearSent() { net->sent.clear(); }

    // The node's metadata callback: what it delivered, in order.
    void onMetadata(u32 id, Ptr<Buffer> item);
    std::vector<std::pair<u32, std::string>> metadata;

    std::shared_ptr<VirtualNetwork> net;
    Ptr<ScriptedRandom> rnd;
    Ptr<ScampNode> scamp;
    Ptr<DonetNode> node;
};

}  // namespace kestiv::test
