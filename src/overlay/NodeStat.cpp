/*
 * Keeps per-peer traffic counters and NAT lists in maps, and the rest of the 4446-byte report as
 * big-endian bytes in one array. The count methods and word setters update the maps and the array
 * in place. serialize() copies the maps into their areas of the array and returns a copy.
 * deserialize() checks a received record and rebuilds the maps from it.
 */
#include "overlay/NodeStat.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"
#include "core/Exception.h"

namespace kestiv {

namespace {

NodeStat* theNodeStat = nullptr;

// Layout: a u16 peer count at 0, then 64 peer entries of 32 bytes, ending at 2050.
constexpr u32 PeerCountAt = 0;
constexpr u32 PeersAt = 2;
constexpr u32 PeerEntrySize = 32;
// Each NAT list is a u16 count plus 64 items of 18 bytes: 2050+2+1152 = 3204, then 3204+2+1152 =
// 4358.
constexpr u32 FirstNattAt = 2050;
constexpr u32 SecondNattAt = 3204;
constexpr u32 NattItemSize = 18;
// Positions are the four words from 4358 to 4373; bytes 4374 to 4389 are reserved before the
// counter words.
constexpr u32 PositionsAt = NodeStat::PeriodStart;
constexpr u32 PositionsEnd = NodeStat::LeavePosition + 4;
constexpr u32 BucketsAt = 4402;

// These checks pin the layout: 22 two-byte buckets from 4402 end at exactly 4446, and the second
// NAT list ends where the positions begin.
static_assert(BucketsAt + 2 * NodeStat::HopBuckets == NodeStat::RecordSize);
static_assert(SecondNattAt + 2 + NodeStat::MaxNattItems * NattItemSize == PositionsAt);

}  // namespace

// memcmp orders bytes 4 to 7 and then bytes 2 and 3 as big-endian numbers. Two addresses that are
// equal in those six bytes form one map key.
bool NattStat::AddressOrder::operator()(const Address& a, const Address& b) const {
    int byIp = std::memcmp(a.data() + 4, b.data() + 4, 4);
    if (byIp != 0) return byIp < 0;
    return std::memcmp(a.data() + 2, b.data() + 2, 2) < 0;
}

NodeStat* NodeStat::instance() {
    if (!theNodeStat) theNodeStat = new NodeStat();
    return theNodeStat;
}

void NodeStat::destroy() {
    delete theNodeStat;
    theNodeStat = nullptr;
}

// operator[] inserts an empty pointer for an unknown peer, and it is filled here, so later calls
// reach the same PeerStat.
NodeStat::PeerStat& NodeStat::entryFor(const NodeId& peer) {
    std::shared_ptr<PeerStat>& entry = peers_[peer];
    if (!entry) {
        entry = std::make_shared<PeerStat>();
        entry->peer = peer;
    }
    return *entry;
}

void NodeStat::addPeer(const NodeId& peer) { entryFor(peer); }

void NodeStat::erasePeer(const NodeId& peer) { peers_.erase(peer); }

void NodeStat::countReceived(const NodeId& peer, u32 bytes, u16 hops, bool late) {
    PeerStat& s = entryFor(peer);
    s.receivedBytes += bytes;
    s.receivedFrames += 1;
    if (late) {
        s.lateReceivedBytes += bytes;
        s.lateReceivedFrames += 1;
    }
    // Hop counts above 21 share the last bucket; for example, hops 30 uses offset 4402 + 2*21 =
    // 4444. The u16 count wraps from 65535 to 0.
    u8* bucket = record_.data() + BucketsAt + 2 * std::min<u32>(hops, HopBuckets - 1);
    putBe16(bucket, u16(getBe16(bucket) + 1));
}

void NodeStat::countSent(const NodeId& peer, u32 bytes) {
    PeerStat& s = entryFor(peer);
    s.sentBytes += bytes;
    s.sentFrames += 1;
}

void NodeStat::reset() {
    // Writing 0xFF into every byte makes all four position words, report and leave included, read
    // 0xFFFFFFFF.
    std::fill(record_.begin() + PositionsAt, record_.begin() + PositionsEnd, 0xFF);
    std::fill(record_.begin() + PositionsEnd, record_.end(), 0);  // reserved, counters, buckets
    natt_[0] = std::make_shared<NattStat>();
    natt_[1] = std::make_shared<NattStat>();
}

void NodeStat::zeroPeerCounters() {
    for (auto& [id, s] : peers_) {
        // Each object is reset in place, so anyone holding its shared PeerStat sees the zeros. The
        // id is put back after the default assignment.
        const NodeId peer = s->peer;
        *s = PeerStat();
        s->peer = peer;
    }
}

void NodeStat::resetWithStart(u32 position) {
    reset();
    peers_.clear();
    setWord(StartPosition, position);
    setWord(PeriodStart, position);
}

void NodeStat::setNattLists(std::shared_ptr<NattStat> first, std::shared_ptr<NattStat> second) {
    if (first) natt_[0] = std::move(first);
    if (second) natt_[1] = std::move(second);
}

u32 NodeStat::word(Word w) const { return getBe32(record_.data() + w); }

void NodeStat::setWord(Word w, u32 value) { putBe32(record_.data() + w, value); }

void NodeStat::incrementWord(Word w) { setWord(w, word(w) + 1); }

u16 NodeStat::hopBucket(int k) const {
    if (k < 0 || k >= HopBuckets) return 0;
    return getBe16(record_.data() + BucketsAt + 2 * k);
}

void NodeStat::writePeers() {
    u8* area = record_.data() + PeersAt;
    // The whole area is cleared first, so entries left from an earlier, larger peer map do not
    // stay in the record.
    std::memset(area, 0, MaxPeers * PeerEntrySize);
    u16 n = 0;
    // Entries follow NodeId map order, and peers past the 64th are left out. n ends as the number
    // written, which becomes the count.
    for (auto it = peers_.begin(); it != peers_.end() && n < MaxPeers; ++it, ++n) {
        const PeerStat& s = *it->second;
        u8* e = area + n * PeerEntrySize;
        s.peer.toWire(e);
        putBe32(e + 8, s.receivedBytes);
        putBe32(e + 12, s.receivedFrames);
        putBe32(e + 16, s.sentBytes);
        putBe32(e + 20, s.sentFrames);
        putBe32(e + 24, s.lateReceivedBytes);
        putBe32(e + 28, s.lateReceivedFrames);
    }
    putBe16(record_.data() + PeerCountAt, n);
}

void NodeStat::writeNattList(u32 offset, const std::shared_ptr<NattStat>& list) {
    u8* items = record_.data() + offset + 2;
    std::memset(items, 0, MaxNattItems * NattItemSize);
    u16 n = 0;
    if (list) {
        for (auto it = list->items.begin(); it != list->items.end() && n < MaxNattItems; ++it, ++n) {
            u8* item = items + n * NattItemSize;
            std::memcpy(item, it->first.data(), it->first.size());
            // A null value pointer writes 0 for both value bytes.
            item[16] = it->second ? it->second->first : 0;
            item[17] = it->second ? it->second->second : 0;
        }
    }
    putBe16(record_.data() + offset, n);
}

Ptr<Buffer> NodeStat::serialize() {
    writePeers();
    writeNattList(FirstNattAt, natt_[0]);
    writeNattList(SecondNattAt, natt_[1]);
    // The written peer and NAT areas also stay in record_, so record() shows them afterwards.
    return Ptr<Buffer>(new Buffer(RecordSize, reinterpret_cast<const char*>(record_.data())));
}

void NodeStat::readPeers() {
    const u16 n = getBe16(record_.data() + PeerCountAt);
    // The count is checked before any entry is read, so no more than 64 entries are ever read.
    if (n > MaxPeers)
        throw Exception("Encountered stat containing peer list whose size exceeds the max. IGNORED.",
                        __FILE__, __LINE__);
    ByteReader r(record_.data() + PeersAt, n * PeerEntrySize);
    for (u16 i = 0; i < n; ++i) {
        auto s = std::make_shared<PeerStat>();
        const u8* wire = r.skip(NodeId::WireSize);
        s->peer = NodeId::fromWire(wire);
        s->receivedBytes = r.be32();
        s->receivedFrames = r.be32();
        s->sentBytes = r.be32();
        s->sentFrames = r.be32();
        s->lateReceivedBytes = r.be32();
        s->lateReceivedFrames = r.be32();
        // A repeated id in the record replaces the earlier entry.
        peers_[s->peer] = std::move(s);
    }
}

std::shared_ptr<NattStat> NodeStat::readNattList(u32 offset) const {
    const u16 n = getBe16(record_.data() + offset);
    if (n > MaxNattItems)
        throw Exception(
            "Encountered data natt stat containing peer list whose size exceeds the max. IGNORED.",
            __FILE__, __LINE__);
    auto list = std::make_shared<NattStat>();
    ByteReader r(record_.data() + offset + 2, n * NattItemSize);
    for (u16 i = 0; i < n; ++i) {
        NattStat::Address key;
        r.bytes(key.data(), key.size());
        auto value = std::make_shared<NattStat::EndPointNattStat>();
        value->first = r.u8_();
        value->second = r.u8_();
        // Keys that are equal under AddressOrder overwrite each other, so the list can hold fewer
        // items than the count.
        list->items[key] = std::move(value);
    }
    return list;
}

NodeStat NodeStat::deserialize(const NodeId& from, u16 version, Ptr<Buffer> buffer) {
    NodeStat result;
    result.id_ = from;
    if (version != Version)
        throw Exception("Incompatible version number in stat report, report ignored. ", __FILE__,
                        __LINE__);
    if (!buffer || buffer->size() != RecordSize)
        throw Exception("Trying to deserialize NULL or invalid-sized stats buffer!", __FILE__,
                        __LINE__);
    // Peers are read before the NAT lists; a count above 64 in any of the three areas throws.
    std::memcpy(result.record_.data(), buffer->data(), RecordSize);
    result.readPeers();
    result.natt_[0] = result.readNattList(FirstNattAt);
    result.natt_[1] = result.readNattList(SecondNattAt);
    return result;
}

}  // namespace kestiv
