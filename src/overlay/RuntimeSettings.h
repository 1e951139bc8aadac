// RuntimeSettings: the root's 25-byte tuning record, held once per process and read at each use.
#pragma once

#include <array>

#include "core/Types.h"

namespace kestiv {

// The last valid settings record, kept exactly as received (big-endian). Every accessor converts
// its field at the moment of use and applies the built-in default for 0, so a new record takes
// effect at once. Before any valid record all fields are 0. Worker thread only; not locked.
class RuntimeSettings {
public:
    static constexpr int Size = 25;

    // Switch bits of the statistics record families (field at offset 23).
    enum StatSwitch : u16 {
        StatNatt = 0x0001,        // rendezvous, NAT client and traversal records
        StatScamp = 0x0002,       // membership records
        StatPartners = 0x0004,    // partner records
        StatScheduling = 0x0008,  // scheduling, request and frame records
        StatSkipped = 0x0010,     // skipped-chunk record
    };

    // Built-in defaults for fields that are 0.
    static constexpr u32 DefaultNatPacingSeconds = 60;
    static constexpr u32 DefaultLateFetch = 128;
    static constexpr u32 DefaultServingQueueLimit = 6;
    static constexpr u32 DefaultStallLimitMs = 15000;
    static constexpr u32 DefaultUnackedExpiryMs = 300000;
    static constexpr u32 NoLimit = 0xFFFFFFFF;

    // The process-wide record; created all zero on first use.
    static RuntimeSettings* instance();
    // Frees the process-wide record (creating it first if needed); the next instance() is all zero.
    static void destroy();

    // Replaces the whole record when `length` is exactly 25 and every field is valid, and returns
    // true; otherwise changes nothing and returns false.
    bool update(const u8* data, int length);

    // Most PartialView members that still take in forwarded subscriptions; NoLimit when unset.
    u32 partialViewLimit() const;
    // Least time from a refused NAT connection request to its next start, in seconds (default 60).
    u32 natRequestPacingSeconds() const;
    // The late-fetch setting of the record in force (128 while none has arrived). A refused
    // record leaves it as it was; the chunk exchange then sets its own lateFetch to 128.
    u32 lateFetch() const;
    // Serving queue limit of the chunk exchange (default 6).
    u32 servingQueueLimit() const;
    // Base period of membership view maintenance in ms; `resubscribePeriod` when unset.
    u32 membershipPeriodMs(u32 resubscribePeriod) const;
    // Longest time a partner may leave served frames unacknowledged, ms (default 15000).
    u32 stallLimitMs() const;
    // Age at which records of unacknowledged frames expire, ms (default 300000).
    u32 unackedExpiryMs() const;
    // True when the node statistics report is to be built and sent.
    bool nodeReportEnabled() const;
    // The statistics record switches (offset 23).
    u16 statSwitches() const;
    // True when the record family of `bit` is switched on.
    bool statEnabled(u16 bit) const { return (statSwitches() & bit) != 0; }

    // The record as received.
    const std::array<u8, Size>& bytes() const { return bytes_; }

private:
    RuntimeSettings() = default;
    static bool valid(const u8* data);

    std::array<u8, Size> bytes_{};
};

}  // namespace kestiv
