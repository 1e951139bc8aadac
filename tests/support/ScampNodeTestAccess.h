// ScampNodeTestAccess: test-only access to a membership node's counters and root bookkeeping.
#pragma once

#include "core/Types.h"
#include "overlay/ScampNode.h"

namespace kestiv {

// References into a ScampNode, for tests that read or preset its internal state.
struct ScampNodeTestAccess {
    static u32& tickCount(ScampNode& node) { return node.tickCount_; }
    static i32& heardThisPeriod(ScampNode& node) { return node.heardThisPeriod_; }
    static i32& heardLastPeriod(ScampNode& node) { return node.heardLastPeriod_; }
    static bool timersStarted(const ScampNode& node) { return node.timersStarted_; }
    static u64 lastRootSequence(const ScampNode& node) { return node.lastRootSequence_; }
    static u64& lastRootHeartbeatTime(ScampNode& node) { return node.lastRootHeartbeatTime_; }
};

}  // namespace kestiv
