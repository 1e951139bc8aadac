#include "engine/MpegStreamer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MessageTypes.h"
#include "core/Packet.h"
#include "overlay/NodeStat.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

using test::runUntil;
using Chunk = BufferPool::Chunk;

constexpr u32 NoOffset = 0xFFFFFFFF;

void putU32(u8* p, u32 v) {
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}

// A received chunk as the exchange node hands it over: a 0x5000 frame made into a DonetBuffer.
Chunk chunk(u32 id, const std::string& payload, u32 metadataId = 1, u16 flags = 0, u32 startOffset = 0) {
    u8 h[msg::FrameLayout::Length] = {};
    h[0] = 0x50;
    putU32(h + msg::FrameLayout::Id, id);
    putU32(h + msg::FrameLayout::MetadataId, metadataId);
    h[msg::FrameLayout::Flags] = u8(flags >> 8), h[msg::FrameLayout::Flags + 1] = u8(flags);
    putU32(h + msg::FrameLayout::PayloadLength, u32(payload.size()));
    putU32(h + msg::FrameLayout::StartOffset, startOffset);
    Ptr<Packet> frame = new Packet(NodeId(), msg::FrameLayout::Length, h, new Buffer(u32(payload.size()), payload.data()));
    return std::make_shared<DonetBuffer>(frame);
}

Ptr<Buffer> item(const std::string& text) { return new Buffer(u32(text.size()), text.data()); }

// The streamer writes to one end of a loopback connection; the test reads the other end, the
// player's, while driving the reactor.
class MpegStreamerTest : public ::testing::Test {
protected:
    void make(int prebuffer) {
        streamer = new MpegStreamer(prebuffer, &reactor, 0);
        streamer->addMetadata(1, item("<meta1>"));
    }
    void startPlayer() {
        received.clear();
        pair = test::connectedPair();
        playerFd = pair.server.get();
        streamer->start(makeCallback<&MpegStreamerTest::onStopped>(this), "10.0.0.1:1,2,3", pair.server.release());
    }
    void onStopped() { ++stops; }
    void insert(const Chunk& c) { streamer->insert(c); }
    // One reactor pass, without waiting when there is nothing to do.
    void pass() {
        if (reactor.work_pending(TimeValue(0))) reactor.perform_work();
    }
    // What the player has received so far.
    std::string player() { return received += test::readAvailable(pair.client.get()); }
    bool playerGets(const std::string& expected) {
        return runUntil(reactor, [&] { return player().size() >= expected.size(); }) && received == expected;
    }
    // Chunks lo..hi present, window end at `position`, buffering: streaming starts at `lo`.
    void streamFrom(u32 lo, u32 hi, const std::string& prefix = "c") {
        streamer->startBuffering();
        streamer->setWindowPosition(hi + 64);
        for (u32 id = lo; id <= hi; ++id) insert(chunk(id, prefix + std::to_string(id)));
    }

    SelectReactor reactor;
    Ptr<MpegStreamer> streamer;
    test::SocketPair pair;
    int playerFd = -1;
    std::string received;
    int stops = 0;
};

TEST_F(MpegStreamerTest, StartSearchFindsTheFirstLongEnoughRunBehindTheWindowTail) {
    struct Case {
        const char* name;
        int prebuffer;
        std::vector<u32> positions;  // reported before the chunks, in order
        std::vector<u32> ids;        // inserted in order; the search runs after each
        u32 expected;
    } cases[] = {
        {"lowest id still inside the window", 4, {73}, {10, 11, 12, 13}, MpegStreamer::NoId},
        {"lowest id at the tail", 4, {74}, {10, 11, 12, 13}, 10},
        {"a smaller position is ignored", 4, {74, 70}, {10, 11, 12, 13}, 10},
        {"short run skipped", 4, {80}, {10, 11, 13, 14, 15, 16}, 13},
        {"no run long enough", 4, {80}, {10, 11, 13, 14, 15, 17}, MpegStreamer::NoId},
        {"run ending at the window end counts it", 3, {74}, {10, 72, 73, 74}, 72},
        {"prebuffer 0 acts as 1", 0, {74}, {10}, 10},
        {"prebuffer above the window acts as 64", 100, {74}, {10, 11}, MpegStreamer::NoId},
        {"no position", 1, {}, {10}, MpegStreamer::NoId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.prebuffer);
        startPlayer();
        streamer->startBuffering();
        for (u32 p : c.positions) streamer->setWindowPosition(p);
        for (u32 id : c.ids) insert(chunk(id, "x"));
        EXPECT_EQ(streamer->state() == MpegStreamer::Streaming ? streamer->startId() : MpegStreamer::NoId, c.expected);
    }
}

TEST_F(MpegStreamerTest, PrebufferOf64NeedsAFullWindow) {
    make(100);
    streamer->startBuffering();
    streamer->setWindowPosition(74);
    for (u32 id = 10; id < 73; ++id) insert(chunk(id, "x"));
    EXPECT_EQ(streamer->state(), MpegStreamer::Buffering);
    insert(chunk(73, "x"));
    EXPECT_EQ(streamer->state(), MpegStreamer::Streaming);
    EXPECT_EQ(streamer->startId(), 10u);
}

TEST_F(MpegStreamerTest, WritesMetadataThenChunksInIdOrderTheFirstFromItsStartOffset) {
    make(2);
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(100);
    insert(chunk(37, "XXabc", 1, 0, 2));
    EXPECT_EQ(streamer->state(), MpegStreamer::Buffering);  // one chunk is not a run of two
    insert(chunk(36, "..skipped-run-start", 1, 0, 2));      // lower id arrives later: the run is 36-37
    ASSERT_EQ(streamer->state(), MpegStreamer::Streaming);
    EXPECT_EQ(streamer->startId(), 36u);
    insert(chunk(38, "YYdef", 1, 0, 2));  // later chunks go whole, whatever their offset
    EXPECT_TRUE(playerGets("<meta1>skipped-run-startXXabcYYdef"));
    EXPECT_EQ(streamer->bytesSent(), int(received.size()));
    EXPECT_EQ(streamer->chunksWritten(), 3);
}

TEST_F(MpegStreamerTest, StartOffsetOutsideThePayloadIsIgnored) {
    for (u32 offset : {NoOffset, 5u, 6u}) {
        SCOPED_TRACE(offset);
        make(1);
        startPlayer();
        streamer->startBuffering();
        streamer->setWindowPosition(104);
        insert(chunk(40, "whole", 1, 0, offset));
        EXPECT_TRUE(playerGets("<meta1>whole"));
    }
}

TEST_F(MpegStreamerTest, MetadataGoesBeforeChunksThatChangeItUnlessFlagged) {
    make(1);
    streamer->addMetadata(2, item("<meta2>"));
    streamer->addMetadata(3, item("<meta3>"));
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    // The first chunk always gets its metadata, flags or not.
    insert(chunk(100, "a", 1, 7));
    insert(chunk(101, "b", 1));
    insert(chunk(102, "c", 2, 1));  // new id, flagged: no metadata, but it becomes the last id
    insert(chunk(103, "d", 2));
    insert(chunk(104, "e", 3));     // new id, flags 0: metadata first
    EXPECT_TRUE(playerGets("<meta1>abcd<meta3>e"));
}

TEST_F(MpegStreamerTest, OutputPausesForMissingMetadataAndResumesWhenItArrives) {
    make(1);
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    insert(chunk(100, "a", 9));
    insert(chunk(101, "b", 9));
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(player(), "");
    streamer->addMetadata(9, item("<meta9>"));
    EXPECT_TRUE(playerGets("<meta9>ab"));
}

TEST_F(MpegStreamerTest, MetadataKeepsTheNewest32Ids) {
    make(1);
    for (u32 id = 2; id <= 33; ++id) streamer->addMetadata(id, item("m" + std::to_string(id)));
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    // Item 1 was dropped for the 33rd: the chunk waits for it.
    insert(chunk(100, "a", 1));
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(player(), "");
    insert(chunk(101, "b", 2, 1));
    streamer->addMetadata(1, item("<m1>"));  // now item 2, the lowest, goes
    EXPECT_TRUE(playerGets("<m1>ab"));
}

TEST_F(MpegStreamerTest, DueTimesAndALateChunkWrittenAtOnce) {
    make(3);
    startPlayer();
    streamFrom(50, 52);
    ASSERT_EQ(streamer->state(), MpegStreamer::Streaming);
    const TimeValue start = streamer->dueTime(50);
    EXPECT_EQ(streamer->dueTime(52), start);
    EXPECT_EQ(streamer->dueTime(53), start + TimeValue(3 * 500000));
    EXPECT_EQ(streamer->dueTime(60), start + TimeValue(10 * 500000));
    EXPECT_EQ(streamer->dueTime(49), start + TimeValue(u64(0xFFFFFFFF) * 500000));
    // Chunk 53 is missing and not due yet: a timer waits for it, and its arrival cancels it.
    ASSERT_TRUE(playerGets("<meta1>c50c51c52"));
    EXPECT_TRUE(streamer->waitingForBuffer());
    const size_t timers = reactor.timer_count();
    insert(chunk(53, "c53"));
    EXPECT_TRUE(playerGets("<meta1>c50c51c52c53"));
    // The timer now waits for chunk 54 instead: one timer, not two.
    EXPECT_EQ(streamer->sendId(), 54u);
    EXPECT_EQ(reactor.timer_count(), timers);
    EXPECT_EQ(streamer->bufsMissing(), 0);
}

TEST_F(MpegStreamerTest, AChunkMissingWhenDueIsSkippedAndCounted) {
    make(1);
    startPlayer();
    const u32 skippedBefore = NodeStat::instance()->word(NodeStat::SkippedChunks);
    streamFrom(50, 50);
    insert(chunk(52, "c52"));
    // Chunk 51 is due half a second after the start; then 52 follows at once.
    ASSERT_TRUE(runUntil(reactor, [&] { return streamer->bufsMissing() == 1; }));
    EXPECT_TRUE(playerGets("<meta1>c50c52"));
    EXPECT_EQ(NodeStat::instance()->word(NodeStat::SkippedChunks), skippedBefore + 1);
    EXPECT_EQ(streamer->sendId(), 53u);
}

TEST_F(MpegStreamerTest, UnsubscribeStopsAtTheNextStepAndCallsTheOwnerOnce) {
    make(1);
    startPlayer();
    streamFrom(50, 50);
    ASSERT_TRUE(playerGets("<meta1>c50"));
    const int counted = streamer->bufsReceived();
    streamer->unsubscribe();
    insert(chunk(51, "c51"));
    streamer->setWindowPosition(200);
    insert(chunk(52, "c52"));
    EXPECT_EQ(streamer->bufsReceived(), counted);  // not counted once unsubscribed
    ASSERT_TRUE(runUntil(reactor, [&] { return stops > 0; }));
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(streamer->state(), MpegStreamer::Stopped);
    EXPECT_EQ(player(), "<meta1>c50");
    EXPECT_TRUE(test::peerClosed(pair.client.get()));
    EXPECT_FALSE(streamer->get(50));
    // Buffering again clears the request.
    startPlayer();
    streamFrom(60, 60);
    EXPECT_EQ(streamer->state(), MpegStreamer::Streaming);
    EXPECT_EQ(stops, 1);
}

TEST_F(MpegStreamerTest, PlayerGoneStopsTheStreamerOnceAndAnExplicitStopNeverCallsTheOwner) {
    make(1);
    startPlayer();
    streamFrom(50, 50);
    ASSERT_TRUE(playerGets("<meta1>c50"));
    pair.client.reset();
    for (u32 id = 51; stops == 0 && id < 200; ++id) {
        insert(chunk(id, std::string(100000, 'x')));
        pass();
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(streamer->state(), MpegStreamer::Stopped);

    startPlayer();
    streamFrom(300, 300);
    streamer->stop();
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(test::peerClosed(pair.client.get()));
}

TEST_F(MpegStreamerTest, ASecondStartClosesTheFirstPlayerAndStartsOver) {
    make(1);
    startPlayer();
    streamFrom(50, 51);
    ASSERT_TRUE(playerGets("<meta1>c50c51"));
    test::SocketPair first = std::move(pair);
    const int receivedBefore = streamer->bufsReceived();
    startPlayer();
    EXPECT_TRUE(test::peerClosed(first.client.get()));
    EXPECT_EQ(streamer->bytesSent(), 0);
    EXPECT_FALSE(streamer->get(51));
    EXPECT_EQ(streamer->state(), MpegStreamer::Started);
    insert(chunk(52, "c52"));  // Started: counted only
    EXPECT_EQ(streamer->bufsReceived(), receivedBefore + 1);
    EXPECT_EQ(player(), "");
}

TEST_F(MpegStreamerTest, LargeChunksWaitForThePlayerToRead) {
    make(1);
    startPlayer();
    const std::string big(4 << 20, 'b');
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    insert(chunk(100, big));
    insert(chunk(101, "tail"));
    ASSERT_TRUE(runUntil(reactor, [&] { return player().size() >= 7 + big.size() + 4; }, TimeValue::fromSeconds(20)));
    EXPECT_EQ(received.size(), 7 + big.size() + 4);
    EXPECT_EQ(received.substr(received.size() - 4), "tail");
    EXPECT_EQ(reactor.registered_mask(playerFd), 0);
}

}  // namespace
}  // namespace kestiv
