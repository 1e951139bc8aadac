// Fuzzes a joined DonetNode with exchange messages (0x7901 to 0x790C), frames (0x5000, 0x5001),
// CDN replies and ticks whose bytes come from the input.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "core/Resolver.h"
#include "net/Messages.h"
#include "overlay/CdnProxy.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/ScampNode.h"
#include "overlay/StatReporter.h"
#include "support/VirtualNetwork.h"

using namespace kestiv;
using test::peer;
using test::RootId;

namespace {

// Announced host names never leave the machine: the resolver asks a closed loopback port.
const char* const HostNames[] = {"", "cdn-a.invalid", "cdn-b.invalid",
                                 "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"};

// selector % 7 picks the sender: 0 is the root, 1 to 4 are the partners, 5 is a linked peer that
// is in no view, and 6 is a default id.
NodeId senderFor(u8 selector) {
    switch (selector % 7) {
    case 0: return RootId;
    case 5: return peer(9);  // linked, in no view
    case 6: return NodeId();
    default: return peer(selector % 7);
    }
}

// One joined node at position 1000 with partners 1 to 4, half its window held, and every
// statistics switch on.
struct JoinedNode {
    JoinedNode() : net(std::make_shared<test::VirtualNetwork>()) {
        net->record = false;
        net->linked.insert(RootId);
        for (u32 p = 1; p <= 9; ++p) net->linked.insert(peer(p));
        scamp = new ScampNode(net, ScampConfig());
        donet = new DonetNode(scamp, DonetConfig::defaults(), nullptr, {});
        scamp->join(RootId);
        donet->join(RootId);
        // Odd partners go into PartialView and even partners into InView.
        for (u32 p = 1; p <= 4; ++p) (p % 2 ? scamp->PartialView : scamp->InView).append(peer(p), net->clock);
        u8 settings[RuntimeSettings::Size] = {};
        putBe32(settings + 4, 128);
        settings[22] = 1;
        putBe16(settings + 23, 0x1F);
        u8 h[msg::StartLayout::Length] = {0x79, 0x09};
        putBe32(h + msg::StartLayout::Position, 1000);
        putBe16(h + msg::StartLayout::Mode, 2);
        putBe16(h + msg::StartLayout::PayloadLength, sizeof settings);
        donet->dispatchPacket(new Packet(RootId, sizeof h, h, new Buffer(sizeof settings, reinterpret_cast<char*>(settings))));
        // Even ids from 1936 to 1998 give 32 chunks, half of the 64 ids below 2000. Their hop
        // counts vary with id % 4.
        for (u32 id = 1936; id < 2000; id += 2) {
            u8 f[msg::FrameLayout::Length] = {0x50, 0x00};
            putBe32(f + msg::FrameLayout::Id, id);
            putBe16(f + msg::FrameLayout::Hops, u16(id % 4));
            donet->pool()->insert(donet->pool()->makeBuffer(new Packet(NodeId(), sizeof f, f, nullptr)));
        }
    }
    ~JoinedNode() {
        // The nodes are released before the singletons are destroyed, so each input starts with
        // singletons of its own.
        donet = nullptr;
        scamp = nullptr;
        StatReporter::destroy();
        NodeStat::destroy();
        RuntimeSettings::destroy();
    }

    std::shared_ptr<test::VirtualNetwork> net;
    Ptr<ScampNode> scamp;
    Ptr<DonetNode> donet;
};

u16 typeFor(u8 op) {
    const u8 k = op % 16;
    // k 0 to 11 map onto consecutive types from DonetBufferMap, 12 to a frame and 13 to metadata.
    // For example, op 0x83 gives DonetBufferMap + 3 and carries a payload because bit 7 is set.
    // Ops 14 and 15 are handled before this function is called.
    if (k < 12) return u16(msg::DonetBufferMap + k);
    return k == 12 ? msg::MpegFrame : msg::MpegMetadata;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Resolver::setServersForTesting("127.0.0.1:9", 50, 1);
    return 0;
}

// Each step: op, sender, header length, header bytes, u16 payload length, payload bytes.
// Ops 14 and 15 run a tick (after moving the clock) and hand the proxy a reply instead.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    JoinedNode node;
    ByteReader in(data, size);
    // Each step needs at least an op byte and a sender byte, so a single leftover byte is ignored.
    while (in.remaining() >= 2) {
        const u8 op = in.u8_();
        const u8 sender = in.u8_();
        if (op % 16 == 14) {
            // The clock moves forward by 0 to 1750 ms, in 250 ms steps chosen by sender % 8.
            node.net->clock += 250 * (sender % 8);
            node.donet->parseEvent(test::event(msg::EventDonetTick));
            continue;
        }
        // The length is clamped to the largest header. If the input runs out, the remaining header
        // bytes stay zero.
        const u8 headerLength = std::min<u8>(in.u8_(), Packet::MaxHeaderLength);
        u8 header[Packet::MaxHeaderLength] = {};
        const size_t taken = std::min<size_t>(headerLength, in.remaining());
        in.bytes(header, taken);
        // The length is clamped to what is left of the input, so the payload buffer is always
        // filled entirely from input.
        const u16 payloadLength = u16(std::min<size_t>(in.be16(), in.remaining()));
        Ptr<Buffer> payload(new Buffer(payloadLength));
        in.bytes(payload->data(), payloadLength);
        if (op % 16 == 15) {
            // The parity of the sender byte picks status 200 or 404.
            node.donet->cdn().onReply("", sender % 2 ? 200 : 404, "", payload);
            continue;
        }
        // The op alone chooses the type: it overwrites whatever the input put in the first two
        // header bytes.
        putBe16(header, typeFor(op));
        if (typeFor(op) == msg::DonetCdnHost) {
            std::memset(header + msg::CdnHostLayout::Host, 0, msg::CdnHostLayout::HostSize);
            // The host field is cleared, then filled with one of four names, chosen by the byte
            // after the flag.
            const char* name = HostNames[header[msg::CdnHostLayout::Flag + 1] % 4];
            std::memcpy(header + msg::CdnHostLayout::Host, name, std::strlen(name));
        }
        const bool withPayload = (op & 0x80) != 0;
        // A header length of at least 2 keeps the type in the packet, and the payload rides along
        // only when bit 7 of op is set.
        node.donet->dispatchPacket(new Packet(senderFor(sender), std::max<int>(headerLength, 2), header,
                                              withPayload ? payload : nullptr));
        // Bounds that no input may break.
        if (node.donet->requestQueueSize() > RuntimeSettings::DefaultServingQueueLimit ||
            node.donet->cdn().pendingCount() > DonetNode::CdnProxy::MaxPending)
            abort();
        // The scan covers the held chunks and every id up to FutureLimit past 2000. A chunk
        // returned under another id aborts.
        for (u32 id = 1936; id < 2000 + DonetNode::FutureLimit + 1; ++id) {
            BufferPool::Chunk c = node.donet->pool()->get(id);
            if (c && c->id() != id) abort();
        }
    }
    return 0;
}
