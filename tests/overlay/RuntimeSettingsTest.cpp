/*
 * Checks RuntimeSettings, the process-wide record of tunables that arrives as 25 big-endian bytes.
 * update() accepts a record only if its length is Size and every field is inside its range;
 * otherwise nothing changes, flags included. An all-zero record reads as defaults through the
 * accessors, and destroy() gives the next instance() call a fresh all-zero record. The fixture
 * destroys the instance after each test so a record accepted in one test cannot reach another.
 */
#include "overlay/RuntimeSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/Bytes.h"

namespace kestiv {
namespace {

using Record = std::array<u8, RuntimeSettings::Size>;

// A valid record: every field 0 (its default) except the late-fetch setting.
Record validRecord() {
    Record r{};
    // The late-fetch field at offset 4 rejects 0, so a record is valid only once it is set; 128 is
    // the value the accessor reports as the default.
    putBe32(r.data() + 4, 128);
    return r;
}

// Writes value big-endian at offset with width 1, 2 or 4; any other width returns the record
// unchanged.
Record with(Record r, int offset, int width, u32 value) {
    if (width == 1) r[offset] = u8(value);
    if (width == 2) putBe16(r.data() + offset, u16(value));
    if (width == 4) putBe32(r.data() + offset, value);
    return r;
}

class RuntimeSettingsTest : public ::testing::Test {
protected:
    void TearDown() override { RuntimeSettings::destroy(); }
    RuntimeSettings& settings() { return *RuntimeSettings::instance(); }
};

struct FieldCase {
    const char* field;
    int offset;
    int width;
    u32 value;
    bool accepted;
};

// Each field is probed just inside and just outside its bounds: partial view 0 or 5 to 256, NAT
// pacing up to 300, late fetch 1 to 1024, serving queue 2 to 6, membership 5000 to 120000, stall
// 5000 to 60000, expiry 10000 to 600000, report switch 0 or 1, stat switches any value.
const FieldCase fieldCases[] = {
    {"partial view", 0, 2, 0, true},        {"partial view", 0, 2, 4, false},
    {"partial view", 0, 2, 5, true},        {"partial view", 0, 2, 256, true},
    {"partial view", 0, 2, 257, false},     {"nat pacing", 2, 2, 300, true},
    {"nat pacing", 2, 2, 301, false},       {"late fetch", 4, 4, 0, false},
    {"late fetch", 4, 4, 1, true},          {"late fetch", 4, 4, 1024, true},
    {"late fetch", 4, 4, 1025, false},      {"late fetch", 4, 4, 0x10001, false},
    {"serving queue", 8, 2, 1, false},      {"serving queue", 8, 2, 2, true},
    {"serving queue", 8, 2, 6, true},       {"serving queue", 8, 2, 7, false},
    {"membership", 10, 4, 4999, false},     {"membership", 10, 4, 5000, true},
    {"membership", 10, 4, 120000, true},    {"membership", 10, 4, 120001, false},
    {"membership", 10, 4, 0x20000 + 5000, false},
    {"stall", 14, 4, 4999, false},          {"stall", 14, 4, 5000, true},
    {"stall", 14, 4, 60000, true},          {"stall", 14, 4, 60001, false},
    {"expiry", 18, 4, 9999, false},         {"expiry", 18, 4, 10000, true},
    {"expiry", 18, 4, 600000, true},        {"expiry", 18, 4, 600001, false},
    {"report switch", 22, 1, 1, true},      {"report switch", 22, 1, 2, false},
    {"stat switches", 23, 2, 0xFFFF, true},
};

TEST_F(RuntimeSettingsTest, ValidatesEveryFieldRange) {
    for (const FieldCase& c : fieldCases) {
        Record r = with(validRecord(), c.offset, c.width, c.value);
        EXPECT_EQ(RuntimeSettings::instance()->update(r.data(), RuntimeSettings::Size), c.accepted)
            << c.field << " = " << c.value;
        // Destroying after each case keeps an accepted record from becoming the state the next
        // case starts from.
        RuntimeSettings::destroy();
    }
}

TEST_F(RuntimeSettingsTest, RejectsWrongLengthEvenWithValidFields) {
    std::vector<u8> longer(26, 0);
    putBe32(longer.data() + 4, 128);
    // Lengths 24 and 26 are rejected even though the first 25 bytes form a valid record.
    EXPECT_FALSE(settings().update(longer.data(), 24));
    EXPECT_FALSE(settings().update(longer.data(), 26));
    EXPECT_FALSE(settings().update(nullptr, 25));
    // The failed updates left the initial all-zero record.
    EXPECT_EQ(settings().bytes(), Record{});
}

TEST_F(RuntimeSettingsTest, AllZeroRecordMeansDefaultsAndSwitchesOff) {
    // Zero fields map to defaults, though the all-zero record itself would not pass update because
    // its late-fetch field is 0.
    EXPECT_EQ(settings().partialViewLimit(), RuntimeSettings::NoLimit);
    EXPECT_EQ(settings().natRequestPacingSeconds(), 60u);
    EXPECT_EQ(settings().lateFetch(), 128u);
    EXPECT_EQ(settings().servingQueueLimit(), 6u);
    // A zero membership field makes the accessor return its argument, so callers pass their own
    // period.
    EXPECT_EQ(settings().membershipPeriodMs(30000), 30000u);
    EXPECT_EQ(settings().stallLimitMs(), 15000u);
    EXPECT_EQ(settings().unackedExpiryMs(), 300000u);
    EXPECT_FALSE(settings().nodeReportEnabled());
    EXPECT_EQ(settings().statSwitches(), 0);
}

TEST_F(RuntimeSettingsTest, AcceptedRecordIsReadThroughAccessors) {
    Record r{};
    putBe16(r.data() + 0, 40);
    putBe16(r.data() + 2, 300);
    putBe32(r.data() + 4, 1024);
    putBe16(r.data() + 8, 2);
    putBe32(r.data() + 10, 120000);
    putBe32(r.data() + 14, 5000);
    putBe32(r.data() + 18, 600000);
    r[22] = 1;
    // 0x0012 sets exactly the bits StatScamp and StatSkipped test, and none of the other three.
    putBe16(r.data() + 23, 0x0012);
    ASSERT_TRUE(settings().update(r.data(), RuntimeSettings::Size));
    EXPECT_EQ(settings().bytes(), r);
    EXPECT_EQ(settings().partialViewLimit(), 40u);
    EXPECT_EQ(settings().natRequestPacingSeconds(), 300u);
    EXPECT_EQ(settings().lateFetch(), 1024u);
    EXPECT_EQ(settings().servingQueueLimit(), 2u);
    EXPECT_EQ(settings().membershipPeriodMs(30000), 120000u);
    EXPECT_EQ(settings().stallLimitMs(), 5000u);
    EXPECT_EQ(settings().unackedExpiryMs(), 600000u);
    EXPECT_TRUE(settings().nodeReportEnabled());
    EXPECT_TRUE(settings().statEnabled(RuntimeSettings::StatScamp));
    EXPECT_TRUE(settings().statEnabled(RuntimeSettings::StatSkipped));
    EXPECT_FALSE(settings().statEnabled(RuntimeSettings::StatNatt));
    EXPECT_FALSE(settings().statEnabled(RuntimeSettings::StatPartners));
    EXPECT_FALSE(settings().statEnabled(RuntimeSettings::StatScheduling));
}

TEST_F(RuntimeSettingsTest, RejectedRecordLeavesPreviousInForceFlagsIncluded) {
    Record good = with(with(validRecord(), 22, 1, 1), 23, 2, 0x0002);
    ASSERT_TRUE(settings().update(good.data(), RuntimeSettings::Size));

    // Valid switches, invalid stall limit: nothing of it may be taken.
    Record bad = with(with(validRecord(), 23, 2, 0x001F), 14, 4, 1);
    EXPECT_FALSE(settings().update(bad.data(), RuntimeSettings::Size));
    EXPECT_EQ(settings().bytes(), good);
    EXPECT_TRUE(settings().nodeReportEnabled());
    EXPECT_EQ(settings().statSwitches(), 0x0002);

    // A later valid record replaces everything, flags too.
    Record next = validRecord();
    ASSERT_TRUE(settings().update(next.data(), RuntimeSettings::Size));
    EXPECT_FALSE(settings().nodeReportEnabled());
    EXPECT_EQ(settings().statSwitches(), 0);
}

TEST_F(RuntimeSettingsTest, DestroyStartsTheNextEngineFromZero) {
    Record good = with(validRecord(), 23, 2, 0x0008);
    ASSERT_TRUE(settings().update(good.data(), RuntimeSettings::Size));
    RuntimeSettings::destroy();
    EXPECT_EQ(settings().bytes(), Record{});
    // Calling destroy with no instance yet creates and frees one; the second call then finds
    // nothing to free.
    RuntimeSettings::destroy();  // without a record first: creates and frees one
    RuntimeSettings::destroy();
}

}  // namespace
}  // namespace kestiv
