#include "engine/MpegStreamer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MessageTypes.h"
#include "core/Packet.h"
#include "overlay/NodeStat.h"
#include "support/ClockEvents.h"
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
    // Inserts chunks first..first+count-1 ("c<id>", naming `metadataId`); returns their payloads.
    std::string insertRun(u32 first, u32 count, u32 metadataId) {
        std::string payloads;
        for (u32 id = first; id < first + count; ++id) {
            insert(chunk(id, "c" + std::to_string(id), metadataId));
            payloads += "c" + std::to_string(id);
        }
        return payloads;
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

// Every u32 is a metadata id, 0xFFFFFFFF too: the item goes once, then the chunks, and a flagged
// chunk that switches to an id is written bare whatever that id is.
TEST_F(MpegStreamerTest, TheMetadataItemGoesOnceWhateverItsId) {
    constexpr u32 Last = 0xFFFFFFFF;
    struct Frame {
        u32 metadataId;
        u16 flags;
    };
    struct Case {
        const char* name;
        u32 rootId;                 // the item held, written first
        std::vector<Frame> chunks;  // ids 100, 101, ... with payloads a, b, ...
        std::string expected;
    } cases[] = {
        {"id 0xFFFFFFFF", Last, {{Last, 0}, {Last, 0}, {Last, 0}}, "<root>abc"},
        {"id 0", 0, {{0, 0}, {0, 0}, {0, 0}}, "<root>abc"},
        {"ordinary id", 5, {{5, 0}, {5, 0}, {5, 0}}, "<root>abc"},
        {"flagged switch to 0xFFFFFFFF", 5, {{5, 0}, {Last, 1}, {Last, 0}, {Last, 1}}, "<root>abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(1);
        streamer->addMetadata(c.rootId, item("<root>"));
        streamer->addMetadata(Last == c.rootId ? 5 : Last, item("<other>"));
        startPlayer();
        streamer->startBuffering();
        streamer->setWindowPosition(200);
        for (u32 k = 0; k < c.chunks.size(); ++k)
            insert(chunk(100 + k, std::string(1, char('a' + k)), c.chunks[k].metadataId, c.chunks[k].flags));
        EXPECT_TRUE(playerGets(c.expected));
        test::runFor(reactor, TimeValue::fromMilliseconds(20));
        EXPECT_EQ(player(), c.expected);
        EXPECT_EQ(streamer->sendId(), 100 + c.chunks.size());
        EXPECT_EQ(streamer->bytesSent(), int(c.expected.size()));
    }
}

// The prebuffered chunks are due at once, yet an item that comes after streaming started still
// finds them all; so does a later chunk whose new item comes before it is due.
TEST_F(MpegStreamerTest, OutputPausesForMissingMetadataAndResumesWhenItArrives) {
    make(20);  // the prebuffer waits up to 10 s for its item
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    const std::string chunks = insertRun(100, 20, 9);
    ASSERT_EQ(streamer->state(), MpegStreamer::Streaming);
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(player(), "");
    EXPECT_TRUE(streamer->waitingForBuffer());  // the wait is bounded
    streamer->addMetadata(9, item("<meta9>"));
    EXPECT_TRUE(playerGets("<meta9>" + chunks));
    insert(chunk(120, "c120", 10));  // due 10 s after the start
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(player(), "<meta9>" + chunks);
    streamer->addMetadata(10, item("<meta10>"));
    EXPECT_TRUE(playerGets("<meta9>" + chunks + "<meta10>c120"));
    EXPECT_EQ(streamer->bufsMissing(), 0);
}

// A partner's frame may name a metadata id the root never sends. The chunk waits for its item no
// longer than it would wait for itself, and is then skipped as a missing chunk is; the prebuffered
// chunks wait until the first chunk after the prebuffer is due.
TEST_F(MpegStreamerTest, AChunkWhoseMetadataNeverComesIsSkippedAtItsDueTime) {
    constexpr u32 Unknown = 0xDEAD;
    struct Case {
        const char* name;
        std::vector<u32> metadataIds;  // of chunks 50, 51, ...; 50 to 52 are the prebuffer
        u32 waitsUntilDueOf;           // the unknown item is waited for until this id is due
        std::string expected;
    } cases[] = {
        {"after the prebuffer", {1, 1, 1, Unknown, 1, 1}, 53, "<meta1>c50c51c52c54c55"},
        {"in the prebuffer", {1, Unknown, 1, 1}, 53, "<meta1>c50c52c53"},
        {"first of the prebuffer", {Unknown, 1, 1, 1}, 53, "<meta1>c51c52c53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(3);
        startPlayer();
        const u32 skippedBefore = NodeStat::instance()->word(NodeStat::SkippedChunks);
        streamer->startBuffering();
        streamer->setWindowPosition(200);
        for (u32 k = 0; k < c.metadataIds.size(); ++k)
            insert(chunk(50 + k, "c" + std::to_string(50 + k), c.metadataIds[k]));
        ASSERT_EQ(streamer->state(), MpegStreamer::Streaming);
        EXPECT_EQ(streamer->bufsMissing(), 0);
        EXPECT_TRUE(streamer->waitingForBuffer());
        ASSERT_TRUE(runUntil(reactor, [&] { return streamer->bufsMissing() == 1; }));
        EXPECT_GE(TimeValue::steadyNow(), streamer->dueTime(c.waitsUntilDueOf));
        EXPECT_TRUE(playerGets(c.expected));
        EXPECT_EQ(NodeStat::instance()->word(NodeStat::SkippedChunks), skippedBefore + 1);
        EXPECT_EQ(streamer->sendId(), 50 + c.metadataIds.size());
    }
}

TEST_F(MpegStreamerTest, MetadataKeepsTheNewest32Ids) {
    make(20);
    for (u32 id = 2; id <= 33; ++id) streamer->addMetadata(id, item("m" + std::to_string(id)));
    startPlayer();
    streamer->startBuffering();
    streamer->setWindowPosition(200);
    // Item 1 was dropped for the 33rd: the prebuffer waits for it.
    const std::string chunks = insertRun(100, 20, 1);
    test::runFor(reactor, TimeValue::fromMilliseconds(20));
    EXPECT_EQ(player(), "");
    streamer->addMetadata(1, item("<m1>"));  // now item 2, the lowest, goes
    EXPECT_TRUE(playerGets("<m1>" + chunks));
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

class MpegStreamerClockTest : public test::ClockEventTest<MpegStreamerTest> {};

// Due times follow the steady clock. After a wall step the writer goes on skipping missing chunks
// at its pace: it neither waits for the step nor rushes ahead. After a suspend the chunks that fell
// due during it are dealt with at once, each once (written if present, else skipped), and the
// pace goes on from there.
TEST_P(MpegStreamerClockTest, PacingFollowsTheSteadyClock) {
    make(1);
    startPlayer();
    const TimeValue before = TimeValue::steadyNow();
    streamFrom(50, 50);
    insert(chunk(52, "c52"));
    insert(chunk(60, "c60"));  // due 5 s after the start: within the suspend
    clockEvent().happen();
    const bool suspended = clockEvent().isSuspend();
    const u32 fellDue = suspended ? 50 + u32(test::SuspendMicros / MpegStreamer::ChunkPeriodMicros) : 52;

    // Each id up to sendId was written or skipped once, and no more ids were skipped than the
    // steady time since the start made due.
    auto dealtWithOnceAndInPace = [&] {
        const int dueSoFar = int((TimeValue::steadyNow() - before).micros() / MpegStreamer::ChunkPeriodMicros);
        EXPECT_EQ(streamer->bufsMissing() + streamer->chunksWritten(), int(streamer->sendId() - 50));
        EXPECT_LE(streamer->bufsMissing(), dueSoFar);
    };
    ASSERT_TRUE(runUntil(reactor, [&] { return streamer->sendId() > fellDue; }));
    dealtWithOnceAndInPace();
    const std::string written = suspended ? "<meta1>c50c52c60" : "<meta1>c50c52";
    EXPECT_TRUE(playerGets(written));

    // The next missing chunk is skipped when due and the one after it follows.
    const u32 next = streamer->sendId() + 1;
    insert(chunk(next, "next"));
    ASSERT_TRUE(runUntil(reactor, [&] { return streamer->sendId() > next; }));
    EXPECT_TRUE(playerGets(written + "next"));
    dealtWithOnceAndInPace();
}

KESTIV_FOR_EVERY_CLOCK_EVENT(MpegStreamerClockTest);

}  // namespace
}  // namespace kestiv
