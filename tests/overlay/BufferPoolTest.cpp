#include "overlay/BufferPool.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "overlay/IdWindow.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"
#include "support/DonetHarness.h"
#include "support/Throws.h"

namespace kestiv {
namespace {

using test::makeFrame;
using test::offsets;

// A ring that remembers every notification.
class RecordingPool : public BufferPool {
public:
    using BufferPool::BufferPool;
    void onBufferInserted(const Chunk& chunk) override { inserted.push_back(chunk->id()); }
    std::vector<u32> inserted;
};

class BufferPoolTest : public testing::Test {
protected:
    void TearDown() override {
        StatReporter::destroy();
        RuntimeSettings::destroy();
    }
    BufferPool::Chunk chunk(u32 id, u16 hops = 0) { return pool->makeBuffer(makeFrame(id, hops)); }

    Ptr<RecordingPool> pool{new RecordingPool(&DonetConfig::defaults())};
};

TEST_F(BufferPoolTest, IdsSharingASlotKeepTheNewestAndAlwaysNotify) {
    ASSERT_EQ(pool->slotCount(), 136u);
    EXPECT_EQ(pool->firstId(), BufferPool::NoId);
    pool->insert(chunk(141));
    EXPECT_FALSE(pool->get(5));
    EXPECT_EQ(pool->get(141)->id(), 141u);

    BufferPool::Chunk older = chunk(5);
    pool->insert(older);  // 5 is older than 141: not stored
    EXPECT_EQ(pool->get(141)->id(), 141u);
    EXPECT_FALSE(pool->get(5));
    EXPECT_EQ(pool->lastId(), 5u);
    EXPECT_EQ(pool->firstId(), 141u);

    BufferPool::Chunk first = chunk(7), again = chunk(7);
    pool->insert(first);
    pool->insert(again);  // an equal id keeps the chunk already held
    EXPECT_EQ(pool->get(7), first);
    EXPECT_EQ(pool->inserted, (std::vector<u32>{141, 5, 7, 7}));

    pool->clear();
    EXPECT_FALSE(pool->get(141));
    EXPECT_EQ(pool->firstId(), 141u);  // clear keeps both ids
    EXPECT_EQ(pool->lastId(), 7u);
}

TEST_F(BufferPoolTest, BufferMapPutsTheStartInTheTopBit) {
    u64 map = 1;
    pool->bufferMap(map, 1000);
    EXPECT_EQ(map, 0u);
    pool->insert(chunk(1000));
    pool->bufferMap(map, 1000);
    EXPECT_EQ(map, offsets({0}));
    pool->clear();
    pool->insert(chunk(1063));
    pool->bufferMap(map, 1000);
    EXPECT_EQ(map, 1u);
    pool->bufferMap(map, 1064);  // a start beyond every stored id
    EXPECT_EQ(map, 0u);
    pool->insert(chunk(1063 + 136));  // the same slot, a newer id: 1063 is gone from the map
    pool->bufferMap(map, 1000);
    EXPECT_EQ(map, 0u);
}

TEST_F(BufferPoolTest, ChunkReadsTheFrameHeader) {
    u8 h[msg::FrameLayout::Length] = {};
    putBe16(h, msg::MpegFrame);
    putBe32(h + 2, 77);
    putBe32(h + 6, 9);
    putBe16(h + 10, 1);
    putBe32(h + 12, 3);
    putBe16(h + 16, 3);
    putBe32(h + 18, 0xFFFFFFFF);
    Ptr<Buffer> payload(new Buffer(3, "abc"));
    DonetBuffer c(new Packet(NodeId(), sizeof h, h, payload));
    EXPECT_EQ(c.id(), 77u);
    EXPECT_EQ(c.metadataId(), 9u);
    EXPECT_EQ(c.flags(), 1);
    EXPECT_EQ(c.startOffset(), 0xFFFFFFFFu);
    EXPECT_EQ(c.payloadSize(), 3u);
    EXPECT_EQ(c.payload(), payload);  // shared, not copied
    EXPECT_EQ(c.hops(), 3);
    c.addHops(1);
    EXPECT_EQ(c.hops(), 4);

    u8 meta[msg::MetadataLayout::Length] = {0x50, 0x01};
    Ptr<Packet> metadata(new Packet(NodeId(), sizeof meta, meta, nullptr));
    EXPECT_NO_THROW(DonetBuffer{metadata});  // the class is checked, not the type
    EXPECT_TRUE(test::throwsException([&] { pool->makeBuffer(metadata); }, "0x5000"));
    u8 ack[6] = {0x79, 0x04};
    EXPECT_TRUE(test::throwsException([&] { DonetBuffer{Ptr<Packet>(new Packet(NodeId(), 6, ack, nullptr))}; },
                                      "pkt->packetClass() != Packet::MpegFrame"));
}

TEST_F(BufferPoolTest, AChunkNotStoredIsRecordedUnderTheSchedulingSwitch) {
    std::vector<u8> settings = test::settingsRecord(128, RuntimeSettings::StatScheduling);
    ASSERT_TRUE(RuntimeSettings::instance()->update(settings.data(), int(settings.size())));
    auto net = std::make_shared<test::VirtualNetwork>();
    net->linked.insert(test::RootId);
    StatReporter::instance()->init(test::RootId, net);
    pool->insert(chunk(141));
    pool->insert(chunk(5));
    auto records = net->sentOf(msg::StatRecord);
    ASSERT_EQ(records.size(), 2u);  // the epoch record first
    const u8* r = reinterpret_cast<const u8*>(records[1].packet->payload()->data());
    EXPECT_EQ(r[0], 33);
    EXPECT_EQ(getBe16(r + 5), 85);
    EXPECT_EQ(getBe32(r + 7), 5u);
    EXPECT_EQ(getBe32(r + 11), 141u);
}

TEST(IdWindowTest, SlotsBelongToTheNewestIdWritten) {
    IdWindow<5, int> w;
    EXPECT_EQ(w.find(0), nullptr);  // no slot holds its own index before first use
    EXPECT_EQ(w.find(5), nullptr);
    w[12] = 7;
    EXPECT_EQ(*w.find(12), 7);
    w[7] = 3;  // older id of the same slot: a scratch value, the write is lost
    EXPECT_EQ(w[12], 7);
    EXPECT_EQ(w.find(7), nullptr);
    EXPECT_EQ(w[17], 0);  // newer id: the slot is taken over, cleared
    EXPECT_EQ(w.find(12), nullptr);
    w[17] = 4;
    w.reset();
    EXPECT_EQ(w.find(17), nullptr);
    EXPECT_EQ(w[0], 0);
}

TEST(IdWindowTest, ForEachAccessesARangeAsIndexingDoes) {
    // Twin windows: one walked by index, one by forEach; each run adds one to every value it
    // reaches. Ranges wrap the ring and meet slots holding newer, older and the same ids.
    IdWindow<5, int> byIndex, byRange;
    const std::pair<u32, u32> runs[] = {{3, 4}, {4, 3}, {1, 2}, {9, 5}, {6, 2}, {9, 5}, {0, 5}, {20, 3}};
    for (auto [first, count] : runs) {
        std::vector<int> seen, seenByIndex;
        byRange.forEach(first, count, [&](int& v) { seen.push_back(++v); });
        for (u32 id = first; id < first + count; ++id) seenByIndex.push_back(++byIndex[id]);
        EXPECT_EQ(seen, seenByIndex) << "run from " << first;
        for (u32 id = 0; id < 30; ++id) {
            const int* a = byIndex.find(id);
            const int* b = byRange.find(id);
            ASSERT_EQ(a == nullptr, b == nullptr) << id;
            if (a) {
                EXPECT_EQ(*a, *b) << id;
            }
        }
    }
}

}  // namespace
}  // namespace kestiv
