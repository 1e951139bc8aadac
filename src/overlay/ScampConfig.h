// ScampConfig: the membership node's timing block (milliseconds) with its defaults.
#pragma once

#include "core/Types.h"

namespace kestiv {

struct ScampConfig {
    // Period of the heartbeat tick (heartbeats to the PartialView, isolation check); 0: never armed.
    u64 heartbeatPeriod = 5000;
    // Read by nothing.
    u64 reservedPeriod = 3000;
    // Period of the root check and the longest root heartbeat silence before joining again;
    // all ones: the root check is never armed.
    u64 rootSilencePeriod = 10000;
    // Base period of view maintenance when the runtime settings give none; 0: never armed.
    u64 resubscribePeriod = 20000;
    // Lifetime of a view entry after it was made or refreshed; 0: entries never expire.
    u64 leaseTime = 300000;
};

}  // namespace kestiv
