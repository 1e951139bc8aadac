/*
 * Keeps one process-wide reporter that stamps statistics records and sends them to a single
 * destination node. init must run first, because send drops every record while no network is set.
 * Each record's stamp counts microseconds from an epoch. On the first record, and whenever more
 * than an hour has passed, send opens a new epoch and first sends an epoch record carrying its
 * wall-clock start.
 */
#include "overlay/StatReporter.h"

#include "core/Bytes.h"
#include "net/Messages.h"
#include "net/Network.h"
#include "overlay/StatRecord.h"

namespace kestiv {

namespace {

StatReporter* theReporter = nullptr;

constexpr i64 EpochLengthSeconds = 3600;

}  // namespace

// Created on first use and kept until destroy is called.
StatReporter* StatReporter::instance() {
    if (!theReporter) theReporter = new StatReporter();
    return theReporter;
}

// Clearing the pointer lets a later instance() call create a fresh reporter.
void StatReporter::destroy() {
    delete theReporter;
    theReporter = nullptr;
}

void StatReporter::init(const NodeId& destination, std::shared_ptr<Network> network) {
    destination_ = destination;
    network_ = std::move(network);
    epochSeconds_ = 0;
    epochMicroseconds_ = 0;
    // Cleared so that the first send after init opens a new epoch.
    epochSet_ = false;
}

void StatReporter::stamp(const Ptr<Buffer>& record, u32 microseconds, u16 code) {
    // A record shorter than the header is left untouched rather than written past.
    if (!record || record->size() < StatRecord::HeaderSize) return;
    u8* p = reinterpret_cast<u8*>(record->data());
    // The stamp goes at byte offset 1 and the site code at offset 5, both big-endian, right after
    // the type byte.
    putBe32(p + 1, microseconds);
    putBe16(p + 5, code);
}

void StatReporter::send(Ptr<Buffer> record, u16 code) {
    if (!network_ || !record || record->size() < StatRecord::HeaderSize) return;
    TimeOfDay now{};
    clock_(now);
    // A 64-bit difference: a clock that steps back never opens an epoch, and the seconds
    // count stays comparable past 2038.
    if (!epochSet_ || i64(now.seconds) - i64(epochSeconds_) > EpochLengthSeconds) {
        epochSeconds_ = now.seconds;
        epochMicroseconds_ = now.microseconds;
        epochSet_ = true;
        sendStatRecord(*network_, destination_, StatRecord::epoch(epochSeconds_, epochMicroseconds_));
    }
    // Wraps modulo 2^32 when the clock stepped back.
    const u32 elapsed = (now.seconds - epochSeconds_) * 1000000u + now.microseconds - epochMicroseconds_;
    // Example: an epoch starting at 100 s 900000 µs and a time of 101 s 100000 µs give 1000000 +
    // 100000 - 900000 = 200000. An epoch lasts at most about 3601 s, which keeps the value below
    // about 3.601 × 10^9, within a u32.
    stamp(record, elapsed, code);
    sendStatRecord(*network_, destination_, std::move(record));
}

}  // namespace kestiv
