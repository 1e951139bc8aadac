// StatReporter: stamps statistics records and sends them to the root as message 0x6901.
#pragma once

#include <memory>

#include "core/Buffer.h"
#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/TimeValue.h"
#include "core/Types.h"
#include "overlay/StatRecord.h"

namespace kestiv {

class Network;

// The process-wide reporter. Each record is stamped with the microseconds since the current
// epoch; an epoch lasts until a record comes more than 3600 s after its start, and every new
// epoch is announced by an epoch record sent just before the record that opened it.
// Worker thread only; not locked.
class StatReporter {
public:
    using Clock = void (*)(TimeOfDay& out);

    // The reporter, created on first use with no network, an invalid destination and no epoch.
    static StatReporter* instance();
    // Releases the network, frees the reporter; the next instance() creates a fresh one.
    static void destroy();

    // Sends from now on to `destination` through `network` (kept until destroy) and forgets
    // the epoch, so the next record opens a new one.
    void init(const NodeId& destination, std::shared_ptr<Network> network);
    // Stamps `record` with the time since the epoch and `code`, and sends it to the destination.
    // The caller has tested the record's switch bit. Without a network, or for a record shorter
    // than its header, nothing is sent. Fire and forget.
    void send(Ptr<Buffer> record, u16 code);
    // Builds the record with `build()` and sends it with `code`, only while the runtime
    // settings switch the family of `type` on; nothing is built otherwise.
    template <typename Build>
    static void emit(StatRecord::Type type, u16 code, Build&& build) {
        if (StatRecord::enabled(type)) instance()->send(build(), code);
    }
    // Writes the stamp (bytes 1-4) and the site code (bytes 5-6), big-endian; a record shorter
    // than its header is left alone.
    static void stamp(const Ptr<Buffer>& record, u32 microseconds, u16 code);

    // Replaces the time-of-day source (tests use a virtual clock).
    void setClock(Clock clock) { clock_ = clock; }
    const NodeId& destination() const { return destination_; }

private:
    StatReporter() = default;

    std::shared_ptr<Network> network_;
    NodeId destination_;
    u32 epochSeconds_ = 0;
    u32 epochMicroseconds_ = 0;
    bool epochSet_ = false;
    Clock clock_ = &kestiv::gettimeofday;
};

}  // namespace kestiv
