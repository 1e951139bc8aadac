// DonetConfig: the chunk exchange's parameter block and its process-wide default.
#pragma once

#include "core/Types.h"

namespace kestiv {

// Copied into each DonetNode at construction; only `lateFetch` changes afterwards (each start
// message overwrites the node's copy). Periods are in milliseconds, offsets count window ids.
struct DonetConfig {
    u64 tickPeriod = 1000;        // the exchange tick; 0 disables it
    u64 reportPeriod = 60000;     // the node report
    u64 keepAlivePeriod = 120000;  // the keep-alive to the root and the partners
    u64 reserved0 = 500;          // read by nothing
    u32 window = 64;              // ids in the exchange window; also sizes the chunk ring
    u32 lookBack = 0;             // the first start message asks from 2 x position minus this
    u8 pacedServing = 1;          // serve up to the budget per tick (else one frame)
    u32 reserved1 = 4;            // read by nothing
    u32 lateFetch = 0;            // late-range requests run only while this is not 0
    u32 lateFirstOffset = 8;      // first window offset of the late range
    u32 lateLastOffset = 11;      // last late offset (inclusive); lowest offset served to others
    u64 reserved2 = 1000;         // read by nothing
    u32 headGap = 8;              // no partner scheduling while a chunk below this offset is missing
    u32 serveMargin = 25;         // offsets closer than queue length plus this are not served
    u32 cdnFailureLimit = 5;      // the CDN host is used while its failure count is below this

    // The process-wide default block, filled once at load. Safe to read from any thread.
    static const DonetConfig& defaults();
};

}  // namespace kestiv
