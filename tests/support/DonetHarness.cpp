/*
 * Builds wire messages for a DonetNode under test and drives that node on a VirtualNetwork. The
 * free functions encode media frames, start messages, CDN host announcements, metadata items and
 * offset bitmaps. DonetHarness owns the network, a scripted random source, the ScampNode and the
 * DonetNode built on it. Tests call join() and start() first, then feed packets through receive()
 * or mapFrom(), pre-fill the pool with hold(), and step time with tick(). The destructor drops the
 * nodes before tearing down the process-wide statistics objects.
 */
#include "support/DonetHarness.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"

namespace kestiv::test {

// Bytes not named here stay zero: lateFetch goes at byte 4, queueLimit at 8, reportSwitch at 22,
// and statSwitches big-endian in the last two bytes, 23 and 24.
std::vector<u8> settingsRecord(u32 lateFetch, u16 statSwitches, u8 reportSwitch, u16 queueLimit) {
    std::vector<u8> r(RuntimeSettings::Size, 0);
    putBe32(r.data() + 4, lateFetch);
    putBe16(r.data() + 8, queueLimit);
    r[22] = reportSwitch;
    putBe16(r.data() + 23, statSwitches);
    return r;
}

Ptr<Packet> makeFrame(u32 id, u16 hops, u32 size, const NodeId& sender) {
    Ptr<Buffer> payload(new Buffer(size));
    // Only the low byte of id + k is kept, so for id 300 the first payload byte is 44.
    for (u32 k = 0; k < size; ++k) payload->data()[k] = char(id + k);
    // The frame comes from the real sendMpegFrame run inside from() for `sender`; its fourth
    // argument is id / 20, which is 2 for every id from 40 to 59.
    Ptr<Packet> p = from(sender, [&](Network& n) { sendMpegFrame(RootId, id, hops, id / 20, 0, 0, payload, n); });
    return p;
}

Ptr<Packet> startMessage(const NodeId& sender, u32 position, u16 mode, const std::vector<u8>& payload) {
    // The header is zero-filled, so layout fields set by nobody read as 0. The payload length
    // field holds the size modulo 65536.
    u8 h[msg::StartLayout::Length] = {};
    putBe16(h, msg::DonetStart);
    putBe32(h + msg::StartLayout::Position, position);
    putBe16(h + msg::StartLayout::Mode, mode);
    putBe16(h + msg::StartLayout::PayloadLength, u16(payload.size()));
    Ptr<Buffer> body(new Buffer(u32(payload.size()), reinterpret_cast<const char*>(payload.data())));
    return new Packet(sender, sizeof h, h, body);
}

Ptr<Packet> cdnHostMessage(const NodeId& sender, const std::string& host, u8 flag) {
    u8 h[msg::CdnHostLayout::Length] = {};
    putBe16(h, msg::DonetCdnHost);
    // At most HostSize bytes are copied and no terminator is added; a shorter host leaves the rest
    // of the field zero.
    std::memcpy(h + msg::CdnHostLayout::Host, host.data(), std::min<size_t>(host.size(), msg::CdnHostLayout::HostSize));
    h[msg::CdnHostLayout::Flag] = flag;
    sender.toWire(h + msg::CdnHostLayout::Node);
    // No body: the whole announcement lives in its header.
    return new Packet(sender, sizeof h, h, nullptr);
}

Ptr<Packet> metadataFrame(const NodeId& sender, u32 id, const std::string& item, i64 statedLength) {
    u8 h[msg::MetadataLayout::Length] = {};
    putBe16(h, msg::MpegMetadata);
    putBe32(h + msg::MetadataLayout::MetadataId, id);
    // A negative statedLength means the item's real size. Any other value lets the field disagree
    // with the body: item "abc" with statedLength 10 gives a field of 10 and 3 body bytes.
    putBe32(h + msg::MetadataLayout::PayloadLength, u32(statedLength < 0 ? i64(item.size()) : statedLength));
    return new Packet(sender, sizeof h, h, Ptr<Buffer>(new Buffer(u32(item.size()), item.data())));
}

u64 offsets(std::initializer_list<u32> list) {
    u64 map = 0;
    // Offset 0 is the most significant bit, so {0, 2} gives 0xA000000000000000; offsets must lie
    // in 0 to 63.
    for (u32 i : list) map |= u64(1) << (63 - i);
    return map;
}

std::vector<u32> offsetsOf(u64 map) {
    std::vector<u32> out;
    // Scans from offset 0 upward, so offsetsOf(offsets({5, 1, 5})) gives {1, 5}: sorted, each
    // once.
    for (u32 i = 0; i < 64; ++i)
        if (map & (u64(1) << (63 - i))) out.push_back(i);
    return out;
}

DonetHarness::DonetHarness(const DonetConfig& config, Ptr<BufferPool> pool)
    : net(std::make_shared<VirtualNetwork>()), rnd(new ScriptedRandom) {
    // The root is linked from the outset; other peers are linked only through addPartner().
    net->linked.insert(RootId);
    scamp = new ScampNode(net, ScampConfig());
    // The membership node draws from the scripted source, so a test fixes its random choices.
    scamp->random = rnd;
    // The metadata callback is bound to this harness, so the destructor releases the harness's
    // reference to the node first.
    node = new DonetNode(scamp, config, pool, makeCallback<&DonetHarness::onMetadata>(this));
}

DonetHarness::~DonetHarness() {
    node = nullptr;
    scamp = nullptr;
    // Dropped so that the next harness starts with fresh process-wide statistics objects.
    StatReporter::destroy();
    NodeStat::destroy();
    RuntimeSettings::destroy();
}

void DonetHarness::onMetadata(u32 id, Ptr<Buffer> item) {
    // A null item is kept as an empty string, so the list still shows every delivery in order.
    metadata.emplace_back(id, item ? std::string(item->data(), item->size()) : std::string());
}

void DonetHarness::join() {
    scamp->join(RootId);
    node->join(RootId);
    // Traffic from joining is forgotten, so assertions see only what comes later.
    clearSent();
}

void DonetHarness::start(u32 position, const std::vector<u8>& settings) {
    receive(startMessage(RootId, position, msg::StartLayout::ModeWithSettings, settings));
    clearSent();
}

void DonetHarness::addPartner(const NodeId& p, bool inView) {
    net->linked.insert(p);
    NodeList& view = inView ? scamp->InView : scamp->PartialView;
    // A repeated addPartner enters the peer once; the entry is stamped with the current virtual
    // clock.
    if (!view.contains(p)) view.append(p, net->clock);
}

void DonetHarness::mapFrom(const NodeId& p, u32 base, u64 map, u16 credit, u16 queueLength) {
    // credit and queueLength are cut to 8 bits, so 300 becomes 44.
    receive(from(p, [&](Network& n) { sendBufferMap(map, 0, n, RootId, 0, base, u8(credit), u8(queueLength)); }));
}

void DonetHarness::hold(u32 id, u16 hops) {
    // The chunk goes straight into the node's pool and bypasses dispatchPacket.
    BufferPool::Chunk chunk = node->pool()->makeBuffer(makeFrame(id, hops));
    node->pool()->insert(chunk);
}

void DonetHarness::holdRange(u32 first, u32 count, u16 hops) {
    for (u32 k = 0; k < count; ++k) hold(first + k, hops);
}

void DonetHarness::tick() {
    // The clock moves first, so the tick sees a full period gone. Parsing the event directly
    // leaves every other queued event where it is.
    net->clock += node->config().tickPeriod;
    node->parseEvent(event(msg::EventDonetTick));
}

}  // namespace kestiv::test
