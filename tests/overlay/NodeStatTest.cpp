/*
 * Checks how NodeStat collects per-peer traffic counters, hop buckets, numbered words and two NAT
 * lists, and how it packs them into a fixed record of NodeStat::RecordSize bytes and reads such a
 * record back. Each test builds a fresh NodeStat, feeds it through countReceived, countSent,
 * addPeer, setNattLists or the word setters, then checks exact byte offsets of serialize() or the
 * state kept after reset. The offsets used throughout follow one layout: peer area at 0, NAT lists
 * at 2050 and 3204, words from 4358, hop buckets from 4402. The last test checks the process-wide
 * instance that destroy() replaces.
 */
#include "overlay/NodeStat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "overlay/StatRecord.h"

namespace kestiv {
namespace {

// Offsets the tests rely on: a 2-byte count plus 64 entries of 32 bytes end at 2 + 64 * 32 = 2050;
// each NAT list is a 2-byte count plus 64 entries of 18 bytes (1154 bytes), at 2050 and 3204;
// eleven 32-bit words run from 4358 to 4402; 22 two-byte hop buckets end at 4402 + 44 = 4446.
constexpr u32 Size = NodeStat::RecordSize;

const u8* bytes(const Ptr<Buffer>& b) { return reinterpret_cast<const u8*>(b->data()); }

bool allZero(const u8* p, size_t n) { return std::all_of(p, p + n, [](u8 v) { return v == 0; }); }

// Address and both ports grow with i, so the ids of peer(1) to peer(70) are distinct and, as the
// ordering test expects, sort in the order of i.
NodeId peer(u32 i) { return NodeId(0x0A000000 + i, u16(9000 + i), u16(9100 + i)); }

NattStat::Address address(u32 ip, u16 port) { return StatRecord::addressBlock(makeSockAddr(ip, port)); }

// Each value v is stored as the pair (v, v + 1), which is why an entry made from 7 ends in the
// bytes 0x07, 0x08.
std::shared_ptr<NattStat> nattList(const std::vector<std::pair<NattStat::Address, u8>>& items) {
    auto list = std::make_shared<NattStat>();
    for (const auto& [key, v] : items)
        list->items[key] = std::make_shared<NattStat::EndPointNattStat>(NattStat::EndPointNattStat{v, u8(v + 1)});
    return list;
}

TEST(NodeStatTest, EmptyStatSerializesToAZeroRecordOf4446Bytes) {
    NodeStat stat;
    Ptr<Buffer> r = stat.serialize();
    // The size is fixed even with no peers: empty areas are zero-filled rather than left out.
    ASSERT_EQ(r->size(), 4446u);
    EXPECT_TRUE(allZero(bytes(r), Size));
}

TEST(NodeStatTest, PeerEntriesCarryTheCountersInWireOrder) {
    NodeStat stat;
    const NodeId a(0x0A000001, 8001, 8000);
    // Received bytes add up across calls (1000 + 500), while only the call passing true also
    // counts toward the late bytes and frames.
    stat.countReceived(a, 1000, 0, false);
    stat.countReceived(a, 500, 3, true);
    stat.countSent(a, 200);
    // countSent on an unknown peer creates its entry rather than ignoring the frame.
    stat.countSent(peer(1), 7);  // unknown peer: entry created with one sent frame
    ASSERT_EQ(stat.peers().size(), 2u);
    EXPECT_EQ(stat.peers().at(peer(1))->sentFrames, 1u);
    EXPECT_EQ(stat.peers().at(peer(1))->receivedFrames, 0u);

    Ptr<Buffer> r = stat.serialize();
    const u8 expected[] = {
        0x00, 0x02,                                      // peer count
        0x0A, 0x00, 0x00, 0x01, 0x1F, 0x40, 0x1F, 0x41,  // 10.0.0.1, dPort 8000, cPort 8001
        0x00, 0x00, 0x05, 0xDC, 0x00, 0x00, 0x00, 0x02,  // received bytes, frames
        0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x01,  // sent bytes, frames
        0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x01,  // late bytes, frames
        0x0A, 0x00, 0x00, 0x01, 0x23, 0x8D, 0x23, 0x29,  // peer(1): 10.0.0.1 sorts after by cPort
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,
    };
    // Only 58 bytes are compared because the second entry's late counters are zero and are covered
    // by the zero check that follows.
    EXPECT_EQ(std::vector<u8>(bytes(r), bytes(r) + 58), std::vector<u8>(expected, expected + 58));
    // The rest of the 64-entry peer area, up to offset 2050, stays zero.
    EXPECT_TRUE(allZero(bytes(r) + 58, 2050 - 58));
}

TEST(NodeStatTest, ReportCarriesTheFirst64PeersInIdOrder) {
    NodeStat stat;
    // Inserting in descending order shows that the report order comes from the ids, not from the
    // order of addPeer calls.
    for (u32 i = 70; i >= 1; --i) stat.addPeer(peer(i));
    stat.addPeer(peer(5));  // already known: no second entry, counters kept
    ASSERT_EQ(stat.peers().size(), 70u);

    Ptr<Buffer> r = stat.serialize();
    // 70 peers are known but the count field is capped at 64, the size of the peer area.
    EXPECT_EQ(getBe16(bytes(r)), 64);
    for (u32 i = 0; i < 64; ++i) EXPECT_EQ(NodeId::fromWire(bytes(r) + 2 + 32 * i), peer(i + 1)) << i;
}

TEST(NodeStatTest, HopCountsLandInTheirBucketsAndLargeOnesInTheLast) {
    NodeStat stat;
    // Hop counts 21, 300 and 65535 all go to the last bucket, 21, which therefore reads 3.
    for (u16 hops : {0, 20, 21, 300, 65535}) stat.countReceived(peer(1), 1, hops, false);
    EXPECT_EQ(stat.hopBucket(0), 1);
    EXPECT_EQ(stat.hopBucket(20), 1);
    EXPECT_EQ(stat.hopBucket(21), 3);
    Ptr<Buffer> r = stat.serialize();
    EXPECT_EQ(getBe16(bytes(r) + 4402), 1);
    // Bucket 20 sits at 4402 + 20 * 2 = 4442; bucket 21 at 4444 is the last two bytes of the
    // record.
    EXPECT_EQ(getBe16(bytes(r) + 4402 + 40), 1);
    EXPECT_EQ(getBe16(bytes(r) + 4444), 3);
}

TEST(NodeStatTest, ResetKeepsPeersAndTheirLastSerialisedEntries) {
    NodeStat stat;
    stat.countReceived(peer(1), 10, 2, false);
    stat.incrementWord(NodeStat::MissedChunks);
    stat.setNattLists(nattList({{address(0x0A000001, 80), 1}}), nullptr);
    Ptr<Buffer> before = stat.serialize();
    // Snapshot of the first peer entry, taken before the second countReceived call changes the
    // live counters.
    const std::vector<u8> entry(bytes(before) + 2, bytes(before) + 34);

    stat.countReceived(peer(1), 10, 2, false);
    // Plain reset sets the four words at 4358 to 4370 to 0xFFFFFFFF and zeroes everything from
    // 4374, but leaves the peer area of the record untouched.
    stat.reset();
    const auto& rec = stat.record();
    for (u32 w : {4358, 4362, 4366, 4370}) EXPECT_EQ(getBe32(rec.data() + w), 0xFFFFFFFFu) << w;
    EXPECT_TRUE(allZero(rec.data() + 4374, Size - 4374));
    // The record still holds the serialised entry, not the newer counters, since reset does not
    // write peers back.
    EXPECT_EQ(std::vector<u8>(rec.data() + 2, rec.data() + 34), entry);
    // The live counters were not cleared: two countReceived calls give two frames.
    EXPECT_EQ(stat.peers().at(peer(1))->receivedFrames, 2u);
    // After reset both NAT lists exist, the first now empty, although only the first was ever set.
    ASSERT_TRUE(stat.firstNattList() && stat.secondNattList());
    EXPECT_TRUE(stat.firstNattList()->items.empty());

    // zeroPeerCounters clears the counts but keeps each entry and its peer id.
    stat.zeroPeerCounters();
    EXPECT_EQ(stat.peers().at(peer(1))->receivedFrames, 0u);
    EXPECT_EQ(stat.peers().at(peer(1))->peer, peer(1));
    stat.incrementWord(NodeStat::LateFetches);
    EXPECT_EQ(stat.word(NodeStat::LateFetches), 1u);
}

TEST(NodeStatTest, ResetWithStartEmptiesPeersAndSetsBothStartWords) {
    NodeStat stat;
    stat.addPeer(peer(1));
    stat.addPeer(peer(2));
    stat.setNattLists(nattList({{address(0x0A000001, 80), 1}}), nattList({{address(0x0A000002, 81), 2}}));
    // Serialising first puts entries into the record so the test can show that resetWithStart
    // clears them from the record too.
    stat.serialize();  // the record's peer and NAT areas now hold entries
    stat.resetWithStart(1234);
    EXPECT_TRUE(stat.peers().empty());
    EXPECT_EQ(stat.word(NodeStat::StartPosition), 1234u);
    EXPECT_EQ(stat.word(NodeStat::PeriodStart), 1234u);
    EXPECT_EQ(stat.word(NodeStat::ReportPosition), 0xFFFFFFFFu);
    EXPECT_EQ(stat.word(NodeStat::LeavePosition), 0xFFFFFFFFu);

    // The next report leaves nothing of the earlier entries behind its zero counts.
    Ptr<Buffer> r = stat.serialize();
    // Everything up to the words at 4358, peer area and both NAT lists, must be zero after
    // resetWithStart.
    EXPECT_TRUE(allZero(bytes(r), 4358));
}

TEST(NodeStatTest, NattListsAreWrittenInAddressOrderAndEmptyPointersKeepTheList) {
    NodeStat stat;
    stat.setNattLists(nattList({{address(0x0A000002, 80), 5}, {address(0x0A000001, 9000), 7}}),
                      nattList({}));
    // Null pointers leave the lists from the previous call in place.
    stat.setNattLists(nullptr, nullptr);
    ASSERT_EQ(stat.firstNattList()->items.size(), 2u);

    Ptr<Buffer> r = stat.serialize();
    const u8 first[] = {0x00, 0x02,                                      // count
                        0x02, 0x00, 0x23, 0x28, 0x0A, 0x00, 0x00, 0x01,  // 10.0.0.1:9000
                        0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x08,
                        0x02, 0x00, 0x00, 0x50, 0x0A, 0x00, 0x00, 0x02,  // 10.0.0.2:80
                        0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x06};
    // The two entries appear in ascending address order, the reverse of the order they were given
    // in.
    EXPECT_EQ(std::vector<u8>(bytes(r) + 2050, bytes(r) + 2050 + sizeof first),
              std::vector<u8>(first, first + sizeof first));
    // Unused slots of the first list and the whole empty second list stay zero.
    EXPECT_TRUE(allZero(bytes(r) + 2050 + sizeof first, 3204 - 2050 - sizeof first));
    EXPECT_TRUE(allZero(bytes(r) + 3204, 4358 - 3204));
}

TEST(NodeStatTest, RoundTripKeepsEveryField) {
    NodeStat stat;
    stat.resetWithStart(77);
    for (u32 i = 1; i <= 3; ++i) stat.countReceived(peer(i), 100 * i, u16(i), i == 2);
    stat.countSent(peer(2), 55);
    stat.setWord(NodeStat::ReportPosition, 90);
    stat.incrementWord(NodeStat::SkippedChunks);
    stat.setNattLists(nattList({{address(0x0A000001, 1), 1}}), nattList({{address(0x0A000003, 3), 3}}));
    Ptr<Buffer> r = stat.serialize();

    const NodeId from(0x7F000001, 1, 2);
    // The id comes from the caller, not from the buffer; 4 is the version accepted, 3 is rejected
    // below.
    NodeStat back = NodeStat::deserialize(from, 4, r);
    EXPECT_EQ(back.id(), from);
    EXPECT_EQ(back.record(), stat.record());
    ASSERT_EQ(back.peers().size(), 3u);
    for (const auto& [id, s] : stat.peers()) {
        const NodeStat::PeerStat& b = *back.peers().at(id);
        EXPECT_EQ(b.peer, id);
        EXPECT_TRUE(b.peer.valid);
        EXPECT_EQ(std::tie(b.receivedBytes, b.receivedFrames, b.sentBytes, b.sentFrames,
                           b.lateReceivedBytes, b.lateReceivedFrames),
                  std::tie(s->receivedBytes, s->receivedFrames, s->sentBytes, s->sentFrames,
                           s->lateReceivedBytes, s->lateReceivedFrames));
    }
    ASSERT_EQ(back.secondNattList()->items.size(), 1u);
    const auto& [key, value] = *back.secondNattList()->items.begin();
    EXPECT_EQ(key, address(0x0A000003, 3));
    EXPECT_EQ(value->first, 3);
    EXPECT_EQ(value->second, 4);
    // Re-serialising the rebuilt object reproduces the original buffer byte for byte.
    EXPECT_EQ(back.serialize()->equals(r), true);
}

TEST(NodeStatTest, DeserializeTakesOnlyTheCountedPeers) {
    NodeStat stat;
    for (u32 i = 1; i <= 5; ++i) stat.addPeer(peer(i));
    Ptr<Buffer> r = stat.serialize();
    // Lowering the count to 2 leaves entries 3 to 5 as bytes in the buffer; deserialize must stop
    // at the count.
    putBe16(reinterpret_cast<u8*>(r->data()), 2);  // entries 3 to 5 are left behind the count
    NodeStat back = NodeStat::deserialize(NodeId(), 4, r);
    ASSERT_EQ(back.peers().size(), 2u);
    EXPECT_TRUE(back.peers().count(peer(1)) && back.peers().count(peer(2)));
}

TEST(NodeStatTest, DeserializeTakesFullLists) {
    NodeStat stat;
    std::vector<std::pair<NattStat::Address, u8>> first, second;
    for (u32 i = 1; i <= 64; ++i) {
        stat.addPeer(peer(i));
        first.push_back({address(0x0A000000 + i, u16(i)), u8(i)});
        second.push_back({address(0x0B000000 + i, u16(i)), u8(i)});
    }
    stat.setNattLists(nattList(first), nattList(second));
    Ptr<Buffer> r = stat.serialize();
    ASSERT_EQ(getBe16(bytes(r)), 64);
    NodeStat back = NodeStat::deserialize(NodeId(), 4, r);
    // 64 is the largest count accepted for peers and for each NAT list.
    EXPECT_EQ(back.peers().size(), 64u);
    ASSERT_TRUE(back.firstNattList() && back.secondNattList());
    EXPECT_EQ(back.firstNattList()->items.size(), 64u);
    EXPECT_EQ(back.secondNattList()->items.size(), 64u);
}

TEST(NodeStatTest, DeserializeRejectsMalformedInput) {
    // Builds a zeroed buffer of the given size and, when it fits, writes a big-endian count at
    // countAt, so each case breaks exactly one rule.
    auto record = [](u32 size, u32 countAt = 0, u16 count = 0) {
        Ptr<Buffer> b(new Buffer(size));
        std::fill(b->data(), b->data() + size, 0);
        if (countAt + 2 <= size) putBe16(reinterpret_cast<u8*>(b->data()) + countAt, count);
        return b;
    };
    struct Case {
        const char* name;
        u16 version;
        Ptr<Buffer> buffer;
        std::string message;
    };
    const std::string badSize = "Trying to deserialize NULL or invalid-sized stats buffer!";
    const std::string peers = "Encountered stat containing peer list whose size exceeds the max. IGNORED.";
    const std::string natt =
        "Encountered data natt stat containing peer list whose size exceeds the max. IGNORED.";
    const Case cases[] = {
        {"version 3", 3, record(Size), "Incompatible version number in stat report, report ignored. "},
        {"no buffer", 4, nullptr, badSize},
        {"empty", 4, record(0), badSize},
        {"4445 bytes", 4, record(Size - 1), badSize},
        {"4447 bytes", 4, record(Size + 1), badSize},
        {"65 peers", 4, record(Size, 0, 65), peers},
        {"65535 peers", 4, record(Size, 0, 0xFFFF), peers},
        {"65 first natt", 4, record(Size, 2050, 65), natt},
        {"65 second natt", 4, record(Size, 3204, 65), natt},
    };
    for (const Case& c : cases) {
        try {
            NodeStat::deserialize(NodeId(), c.version, c.buffer);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Exception& e) {
            // The exception text must contain the message between ": " and a newline, so a case
            // passes only when the expected check fires.
            EXPECT_NE(std::string(e.what()).find(": " + c.message + "\n"), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(NodeStatTest, InstanceLivesUntilDestroyed) {
    NodeStat::instance()->setId(peer(1));
    NodeStat::instance()->addPeer(peer(2));
    EXPECT_EQ(NodeStat::instance()->id(), peer(1));
    // destroy drops the instance; the next instance() call makes a fresh one with an invalid id
    // and no peers.
    NodeStat::destroy();
    EXPECT_FALSE(NodeStat::instance()->id().valid);
    EXPECT_TRUE(NodeStat::instance()->peers().empty());
    // Destroying again at the end keeps the instance from leaking into later tests.
    NodeStat::destroy();
}

}  // namespace
}  // namespace kestiv
