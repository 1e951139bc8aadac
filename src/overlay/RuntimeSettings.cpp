/*
 * Holds one 25-byte big-endian settings record per process. update() accepts only a whole record
 * in which every field passes valid(). Each accessor decodes its field at the moment of the call
 * and maps 0 to a built-in default, so an accepted record takes effect at the next read.
 */
#include "overlay/RuntimeSettings.h"

#include <cstring>

#include "core/Bytes.h"

namespace kestiv {

namespace {

RuntimeSettings* theSettings = nullptr;

// A u16 sits at 0, 2 and 8, a u32 at 4, 10, 14 and 18, a byte at 22, and a u16 at 23 and 24: 25
// bytes in all.
enum Offset {
    PartialViewAt = 0,
    NatPacingAt = 2,
    LateFetchAt = 4,
    ServingQueueAt = 8,
    MembershipPeriodAt = 10,
    StallLimitAt = 14,
    UnackedExpiryAt = 18,
    ReportSwitchAt = 22,
    StatSwitchesAt = 23,
};

// 0 always passes, because it stands for the default.
bool zeroOrWithin(u32 v, u32 lo, u32 hi) { return v == 0 || (v >= lo && v <= hi); }

u32 orDefault(u32 v, u32 fallback) { return v == 0 ? fallback : v; }

}  // namespace

RuntimeSettings* RuntimeSettings::instance() {
    if (!theSettings) theSettings = new RuntimeSettings();
    return theSettings;
}

void RuntimeSettings::destroy() {
    // instance() runs first, so destroying a record that was never created makes one and then
    // frees it.
    delete instance();
    theSettings = nullptr;
}

bool RuntimeSettings::valid(const u8* d) {
    // Late fetch must be between 1 and 1024 and never 0, so its default applies only before the
    // first accepted record. The stat switches are not checked.
    return getBe16(d + NatPacingAt) <= 300 &&
           zeroOrWithin(getBe16(d + PartialViewAt), 5, 256) &&
           zeroOrWithin(getBe16(d + ServingQueueAt), 2, 6) &&
           zeroOrWithin(getBe32(d + MembershipPeriodAt), 5000, 120000) &&
           zeroOrWithin(getBe32(d + StallLimitAt), 5000, 60000) &&
           zeroOrWithin(getBe32(d + UnackedExpiryAt), 10000, 600000) &&
           d[ReportSwitchAt] <= 1 &&
           getBe32(d + LateFetchAt) >= 1 && getBe32(d + LateFetchAt) <= 1024;
}

bool RuntimeSettings::update(const u8* data, int length) {
    // The length and null checks come before valid() reads any byte. A rejected record leaves the
    // previous one fully in force.
    if (length != Size || !data || !valid(data)) return false;
    std::memcpy(bytes_.data(), data, Size);
    return true;
}

u32 RuntimeSettings::partialViewLimit() const {
    // For example, a stored 0 gives NoLimit (0xFFFFFFFF), and a stored 40 gives 40.
    return orDefault(getBe16(bytes_.data() + PartialViewAt), NoLimit);
}

u32 RuntimeSettings::natRequestPacingSeconds() const {
    return orDefault(getBe16(bytes_.data() + NatPacingAt), DefaultNatPacingSeconds);
}

u32 RuntimeSettings::lateFetch() const {
    return orDefault(getBe32(bytes_.data() + LateFetchAt), DefaultLateFetch);
}

u32 RuntimeSettings::servingQueueLimit() const {
    return orDefault(getBe16(bytes_.data() + ServingQueueAt), DefaultServingQueueLimit);
}

u32 RuntimeSettings::membershipPeriodMs(u32 resubscribePeriod) const {
    return orDefault(getBe32(bytes_.data() + MembershipPeriodAt), resubscribePeriod);
}

u32 RuntimeSettings::stallLimitMs() const {
    return orDefault(getBe32(bytes_.data() + StallLimitAt), DefaultStallLimitMs);
}

u32 RuntimeSettings::unackedExpiryMs() const {
    return orDefault(getBe32(bytes_.data() + UnackedExpiryAt), DefaultUnackedExpiryMs);
}

bool RuntimeSettings::nodeReportEnabled() const { return bytes_[ReportSwitchAt] == 1; }

u16 RuntimeSettings::statSwitches() const { return getBe16(bytes_.data() + StatSwitchesAt); }

}  // namespace kestiv
