/*
 * Checks that StatRecord builders emit byte-exact records whose sizes and switch bits agree with a
 * per-type table, and that StatReporter stamps and sends those records. Each record begins with a
 * type byte, then a four-byte stamp and a two-byte code. Builders leave both at zero, and the
 * reporter's send fills them with microseconds since the current epoch and its code argument. The
 * reporter fixture installs a virtual clock and a recording network, so every sent packet can be
 * checked in order. The first record after init is always preceded by an epoch record. Switch
 * masks written into a raw RuntimeSettings buffer decide, through enabled and emit, which record
 * families are built at all.
 */
#include "overlay/StatRecord.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "core/Packet.h"
#include "net/Messages.h"
#include "net/Network.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"
#include "support/RecordingNetwork.h"

namespace kestiv {
namespace {

using StatRecord::Type;

// Keeps only hex digits, so the spaces in expected strings are free layout, and parses them in
// pairs; an odd trailing digit is dropped, so "0A 1" yields the single byte 0x0A.
std::vector<u8> hex(const std::string& text) {
    std::vector<u8> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(u8(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the buffer's whole contents so records compare as plain byte vectors.
std::vector<u8> bytesOf(const Ptr<Buffer>& b) {
    const u8* p = reinterpret_cast<const u8*>(b->data());
    return std::vector<u8>(p, p + b->size());
}

// Wire forms: A = 0A000001 1F40 1F41, B = C0A80102 5678 1234.
const NodeId A(0x0A000001, 8001, 8000);
const NodeId B(0xC0A80102, 0x1234, 0x5678);
// E1 = 0506 01020304, E2 = 0E0F 0A0B0C0D.
const EndPoint E1 = EndPoint::make(0x01020304, 0x0506);
const EndPoint E2 = EndPoint::make(0x0A0B0C0D, 0x0E0F);
// S = 0200 1F90 7F000001 0000000000000000, S2 = 0200 0050 C0A80001 0000000000000000.
const sockaddr_in S = makeSockAddr(0x7F000001, 8080);
const sockaddr_in S2 = makeSockAddr(0xC0A80001, 80);
// Hex for the six header bytes after the type byte: the stamp and code that builders leave zero.
const char* const Zero6 = "000000000000";

// One builder call, a label for failure messages, and the record's expected wire form as spaced
// hex.
struct LayoutCase {
    const char* name;
    Ptr<Buffer> record;
    std::string expected;
};

TEST(StatRecordTest, EveryLayoutIsByteExact) {
    const std::string a = "0A000001 1F40 1F41", b = "C0A80102 5678 1234";
    const std::string e1 = "0506 01020304", e2 = "0E0F 0A0B0C0D";
    const std::string s = "0200 1F90 7F000001 0000000000000000";
    const std::string s2 = "0200 0050 C0A80001 0000000000000000";
    const std::string h = Zero6;
    // Numbers go out big-endian at their field width: 300 becomes 012C in a two-byte field, 63
    // becomes 3F in one byte, and (1 << 32) + 5 spans two four-byte words.
    const LayoutCase cases[] = {
        {"L0", StatRecord::plain(Type::scampHelloSent), "02" + h},
        {"L1", StatRecord::node(Type::scampHeartbeatSent, A), "05" + h + a},
        {"L1 partner", StatRecord::node(Type::donetPartnerSilent, B), "25" + h + b},
        {"L2", StatRecord::scampRootHeartbeatForwarded(A, (u64(1) << 32) + 5),
         "07" + h + a + "00000001 00000005"},
        {"L3", StatRecord::subscription(Type::scampSubscriptionForwarded, A, B, 16),
         "0B" + h + a + b + "10"},
        {"L4", StatRecord::donetFirstId(0x01020304), "1D" + h + "01020304"},
        {"L5", StatRecord::donetBaseTime(0x0102030405060708), "1E" + h + "0102030405060708"},
        {"L6", StatRecord::donetFrameReceived(7, A, 9), "1F" + h + "00000007" + a + "00000009"},
        {"L7", StatRecord::donetFrameServed(9, B), "20" + h + "00000009" + b},
        {"L8", StatRecord::donetChunkNotStored(100, 36), "21" + h + "00000064 00000024"},
        {"L9", StatRecord::donetFallbackRequestSent(5, 0x8000000000000001),
         "26" + h + "00000005 8000000000000001"},
        {"L10", StatRecord::donetRequestSent(B, 5, 0xC000000000000000),
         "27" + h + b + "00000005 C000000000000000"},
        {"L11", StatRecord::donetCandidateFound(A, 0x11223344, 63), "28" + h + a + "11223344 3F"},
        {"L12", StatRecord::ack(Type::donetAckUncounted, B, 0xDEADBEEF), "2A" + h + b + "DEADBEEF"},
        {"L13", StatRecord::donetRequestReceived(A, 70, {1, 2, 3, 4, 5, 6, 0x8000000000000000}),
         "2B" + h + a + "00000046" + "0000000000000001 0000000000000002 0000000000000003" +
             "0000000000000004 0000000000000005 0000000000000006 8000000000000000"},
        {"L4 missed", StatRecord::donetChunkMissed(3), "2C" + h + "00000003"},
        {"L14", StatRecord::bufferMap(Type::donetBufferMapSent, A, 1, 2, 3, 300, 5, 6),
         "2D" + h + a + "00000001 00000002 0003 012C 0000000000000005 0000000000000006"},
        {"L15", StatRecord::endPoint(Type::rendezvousRegistered, E1), "2F" + h + e1},
        {"L16", StatRecord::nattRequestQueued(3, E1, E2), "30" + h + "0003" + e1 + e2},
        {"L17", StatRecord::traversalStarted(Type::nattDataTraversalStarted, E2, 1),
         "31" + h + e2 + "01"},
        {"L18", StatRecord::nattPeerConnected(E1, S, E2, S2), "33" + h + e1 + s + e2 + s2},
        {"L19", StatRecord::nattRequestFailed(E1, E2), "34" + h + e1 + e2},
        {"L15 natt", StatRecord::endPoint(Type::nattDataFailedRequest, E2), "42" + h + e2},
        {"L20", StatRecord::nattAnswerStreamTimeout(), "3D" + h + "000000000000 000000000000"},
        {"L19 timeout", StatRecord::nattRequestStreamTimeout(E2, E1), "3E" + h + e2 + e1},
        {"L21", StatRecord::stream(Type::nattDataStreamRequest, E1, S, E1, E2),
         "46" + h + e1 + s + e1 + e2},
        {"L22", StatRecord::connectionReady(Type::nattCandidateConnectionReady, S2), "4D" + h + s2},
        {"L4 skipped", StatRecord::bufferSkipped(524), "5C" + h + "0000020C"},
        {"epoch", StatRecord::epoch(0x5F000000, 123456), "01" + h + "5F000000 0001E240"},
    };
    for (const LayoutCase& c : cases) {
        EXPECT_EQ(bytesOf(c.record), hex(c.expected)) << c.name;
        // The length must equal the table size for the type in the record's own first byte; for
        // example, 0x2D (45) is 7 header bytes plus 8 + 4 + 4 + 2 + 2 + 8 + 8, which is 43.
        EXPECT_EQ(c.record->size(), StatRecord::sizeOf(Type(u8(c.record->data()[0])))) << c.name;
    }
}

TEST(StatRecordTest, SizesAndSwitchesFollowTheTypeTable) {
    struct Row {
        std::vector<int> types;
        u32 size;
        u16 bit;
    };
    // Each row groups the type numbers that share a record size and switch bit; type 1, the epoch
    // record, has bit 0.
    const Row rows[] = {
        {{1}, 15, 0},
        {{2, 3, 4}, 7, 0x0002},
        {{5, 6, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}, 15, 0x0002},
        {{7}, 23, 0x0002},
        {{11, 12}, 24, 0x0002},
        {{29, 44}, 11, 0x0008},
        {{30, 33}, 15, 0x0008},
        {{31}, 23, 0x0008},
        {{32, 38, 41, 42}, 19, 0x0008},
        {{34, 35, 36, 37}, 15, 0x0004},
        {{39}, 27, 0x0008},
        {{40}, 20, 0x0008},
        {{43}, 75, 0x0008},
        {{45, 46}, 43, 0x0008},
        {{47, 53, 54, 55, 56, 57, 58, 59, 60, 63, 64, 65, 66}, 13, 0x0001},
        {{48}, 21, 0x0001},
        {{49, 50}, 14, 0x0001},
        {{51}, 51, 0x0001},
        {{52, 61, 62}, 19, 0x0001},
        {{67, 68, 69, 70}, 41, 0x0001},
        {{76, 77}, 23, 0x0001},
        {{92}, 11, 0x0010},
    };
    std::vector<bool> known(256, false);
    for (const Row& r : rows)
        for (int t : r.types) {
            known[t] = true;
            EXPECT_EQ(StatRecord::sizeOf(Type(t)), r.size) << "type " << t;
            EXPECT_EQ(StatRecord::switchOf(Type(t)), r.bit) << "type " << t;
        }
    // Every type number missing from the table, such as 71 or 93 through 255, must report size 0.
    for (int t = 0; t < 256; ++t) {
        if (!known[t]) {
            EXPECT_EQ(StatRecord::sizeOf(Type(t)), 0u) << "type " << t;
        }
    }
}

// Builders shared by several types throw when given a type whose layout differs, and also for an
// unknown number like 71.
TEST(StatRecordTest, SharedBuilderRefusesATypeOfAnotherLayout) {
    EXPECT_THROW(StatRecord::node(Type::scampHelloSent, A), Exception);
    EXPECT_THROW(StatRecord::endPoint(Type::nattRequestFailed, E1), Exception);
    EXPECT_THROW(StatRecord::plain(Type(71)), Exception);
}

TEST(StatRecordTest, AddressBlockIgnoresWhateverTheInputCarriesAfterTheAddress) {
    sockaddr_in dirty = S;
    // Filling sin_zero with 0xAB shows that the block's last eight bytes are written as zeros
    // rather than copied from the input.
    std::memset(dirty.sin_zero, 0xAB, sizeof dirty.sin_zero);
    auto block = StatRecord::addressBlock(dirty);
    EXPECT_EQ(std::vector<u8>(block.begin(), block.end()), hex("0200 1F90 7F000001 0000000000000000"));
}

TEST(StatRecordTest, SwitchesDecideWhichFamiliesAreBuilt) {
    // Raw buffer passed to update: the big-endian 16-bit word at offset 23 is the switch mask,
    // here only 0x0002, the bit the type table gives the scamp types.
    u8 settings[RuntimeSettings::Size] = {};
    putBe32(settings + 4, 128);
    putBe16(settings + 23, 0x0002);
    ASSERT_TRUE(RuntimeSettings::instance()->update(settings, RuntimeSettings::Size));
    EXPECT_TRUE(StatRecord::enabled(Type::scampHelloSent));
    EXPECT_TRUE(StatRecord::enabled(Type::scampReplaced));
    EXPECT_FALSE(StatRecord::enabled(Type::rendezvousRegistered));
    EXPECT_FALSE(StatRecord::enabled(Type::nattCandidateConnectionReady));
    EXPECT_FALSE(StatRecord::enabled(Type::donetPeerClosed));
    EXPECT_FALSE(StatRecord::enabled(Type::donetBufferMapReceived));
    EXPECT_FALSE(StatRecord::enabled(Type::bufferSkipped));
    // The epoch type's switch is 0, so it does not read as enabled even while a mask is set.
    EXPECT_FALSE(StatRecord::enabled(Type::epoch));
    // After destroy, the scamp type reads as disabled again, so this mask does not leak into later
    // tests.
    RuntimeSettings::destroy();
    EXPECT_FALSE(StatRecord::enabled(Type::scampHelloSent));
}

using test::RecordingNetwork;

// Time source handed to the reporter through setClock; tests move it by hand with advance or by
// assigning it directly.
TimeOfDay virtualNow{};
void virtualClock(TimeOfDay& out) { out = virtualNow; }

class StatReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        virtualNow = {0x60000000, 500};
        // The clock is installed before init, so the epoch opened by the first record reads
        // 0x60000000 s and 500 µs.
        reporter()->setClock(&virtualClock);
        reporter()->init(root, net);
    }
    // Destroying the singleton drops its network and epoch, so each test starts with a fresh
    // reporter.
    void TearDown() override { StatReporter::destroy(); }

    static StatReporter* reporter() { return StatReporter::instance(); }
    // Carries microseconds into seconds: starting from 500 µs, advance(0, 999700) gives 1000200
    // µs, which is one more second and 200 µs.
    void advance(u32 seconds, u32 micros) {
        u64 us = u64(virtualNow.microseconds) + micros;
        virtualNow.seconds += seconds + u32(us / 1000000);
        virtualNow.microseconds = u32(us % 1000000);
    }
    // The statistics record carried by sent packet i, after checking its 0x6901 envelope.
    std::vector<u8> sentRecord(size_t i) {
        const Ptr<Packet>& p = net->sent.at(i).second;
        EXPECT_EQ(net->sent.at(i).first, root);
        EXPECT_EQ(p->type, 0x6901);
        // The header is four bytes long, with the payload length stored big-endian in its last two
        // bytes.
        EXPECT_EQ(p->headerLength, 4);
        EXPECT_EQ(getBe16(p->header + 2), p->payload()->size());
        return bytesOf(p->payload());
    }
    // The stamp is the big-endian word right after the type byte.
    u32 stampOf(size_t i) { return getBe32(sentRecord(i).data() + 1); }
    // Type byte 1 marks an epoch record.
    bool isEpoch(size_t i) { return sentRecord(i)[0] == 1; }

    const NodeId root{0x7F000002, 7000, 7001};
    // The fixture holds one owner of this network, and the reporter holds another after init.
    std::shared_ptr<RecordingNetwork> net = std::make_shared<RecordingNetwork>();
};

TEST_F(StatReporterTest, FirstRecordOpensAnEpochAndLaterOnesAreStampedFromIt) {
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 2u);
    // Epoch record: stamp and code are zero, then the start time as seconds and microseconds (500
    // = 0x1F4); the hello follows with stamp 0 and the send code 415 = 0x019F.
    EXPECT_EQ(sentRecord(0), hex("01 00000000 0000 60000000 000001F4"));
    EXPECT_EQ(sentRecord(1), hex("02 00000000 019F"));

    advance(0, 250);
    reporter()->send(StatRecord::node(Type::scampHeartbeatSent, A), 358);
    ASSERT_EQ(net->sent.size(), 3u);
    // 250 µs later, the stamp is 0xFA and the code is 358 = 0x166, and no second epoch record is
    // sent.
    EXPECT_EQ(sentRecord(2), hex("05 000000FA 0166 0A000001 1F40 1F41"));
}

TEST_F(StatReporterTest, EpochLastsThirtySixHundredSecondsFromItsStart) {
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    advance(3600, 0);
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 3u);
    // At exactly 3600 s the epoch still holds, and 3,600,000,000 µs still fits in a u32.
    EXPECT_EQ(stampOf(2), 3600u * 1000000u);

    advance(1, 0);  // 3601 s after the epoch's start
    reporter()->send(StatRecord::donetChunkMissed(7), 434);
    ASSERT_EQ(net->sent.size(), 5u);
    EXPECT_TRUE(isEpoch(3));
    // Offset 7 is the epoch record's seconds field, after the type, stamp and code.
    EXPECT_EQ(getBe32(sentRecord(3).data() + 7), 0x60000000u + 3601);
    EXPECT_EQ(stampOf(4), 0u);
}

TEST_F(StatReporterTest, BackwardClockWrapsTheStampWithoutANewEpoch) {
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    virtualNow.seconds -= 10;
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 3u);
    EXPECT_FALSE(isEpoch(2));
    // Moving ten seconds back wraps the stamp to 2^32 - 10,000,000 = 4,284,967,296 instead of
    // opening a new epoch.
    EXPECT_EQ(stampOf(2), u32(0) - 10000000u);
}

TEST_F(StatReporterTest, EpochsWorkPast2038) {
    virtualNow = {0x90000000, 0};
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    advance(5, 7);
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 3u);
    EXPECT_TRUE(isEpoch(0));
    // 0x90000000 is above the signed 32-bit range, yet it travels intact as an unsigned seconds
    // field.
    EXPECT_EQ(getBe32(sentRecord(0).data() + 7), 0x90000000u);
    // 5 s and 7 µs give a stamp of 5,000,007.
    EXPECT_EQ(stampOf(2), 5000007u);
}

TEST_F(StatReporterTest, InitOpensANewEpochAtTheNextRecord) {
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    advance(1, 0);
    // Init to the same destination still forces a fresh epoch record at index 2, and stamps
    // restart at 0.
    reporter()->init(root, net);
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 4u);
    EXPECT_TRUE(isEpoch(2));
    EXPECT_EQ(stampOf(3), 0u);
}

TEST_F(StatReporterTest, WithoutNetworkRecordsAreDroppedAndNoEpochIsOpened) {
    // Calling instance() after destroy yields a reporter that has never been initialised.
    StatReporter::destroy();
    reporter()->setClock(&virtualClock);
    // With no network this record is dropped, and the drop does not open an epoch, as the epoch
    // record at index 0 after init shows.
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    EXPECT_FALSE(reporter()->destination().valid);
    reporter()->init(root, net);
    reporter()->send(StatRecord::plain(Type::scampHelloSent), 415);
    ASSERT_EQ(net->sent.size(), 2u);
    EXPECT_TRUE(isEpoch(0));
}

TEST_F(StatReporterTest, EmitBuildsNothingWhileTheSwitchIsOff) {
    int built = 0;
    auto hello = [&] {
        ++built;
        return StatRecord::plain(Type::scampHelloSent);
    };
    // All switches are off here, so the builder lambda is never called.
    StatReporter::emit(Type::scampHelloSent, 415, hello);
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(net->sent.empty());  // no epoch record on its own either

    u8 settings[RuntimeSettings::Size] = {};
    putBe32(settings + 4, 128);
    putBe16(settings + 23, RuntimeSettings::StatScamp);
    ASSERT_TRUE(RuntimeSettings::instance()->update(settings, RuntimeSettings::Size));
    StatReporter::emit(Type::scampHelloSent, 415, hello);
    // bufferSkipped (92) uses switch 0x0010, which is off under StatScamp, so it is neither built
    // nor sent.
    StatReporter::emit(Type::bufferSkipped, 524, [] { return StatRecord::bufferSkipped(1); });
    // Settings are destroyed before the checks so the scamp switch does not leak into later tests.
    RuntimeSettings::destroy();
    EXPECT_EQ(built, 1);
    ASSERT_EQ(net->sent.size(), 2u);
    EXPECT_EQ(sentRecord(1), hex("02 00000000 019F"));
}

TEST_F(StatReporterTest, DestroyReleasesTheNetwork) {
    // Two owners: the fixture, and the reporter since init.
    EXPECT_EQ(net.use_count(), 2);
    StatReporter::destroy();
    EXPECT_EQ(net.use_count(), 1);
}

TEST(NodeReportTest, ReportTravelsAsVersion4With4446PayloadBytes) {
    RecordingNetwork net;
    NodeStat stat;
    stat.addPeer(A);
    ASSERT_TRUE(sendNodeStatReport(net, B, stat.serialize()));
    ASSERT_EQ(net.sent.size(), 1u);
    const Ptr<Packet>& p = net.sent[0].second;
    // The header's last two bytes, 0x115E, equal the 4446-byte payload length.
    EXPECT_EQ(std::vector<u8>(p->header, p->header + p->headerLength), hex("79 05 00 04 11 5E"));
    EXPECT_EQ(p->payload()->size(), 4446u);
}

}  // namespace
}  // namespace kestiv
