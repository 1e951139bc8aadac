// PartnerMap: what a partner last announced in its buffer map.
#pragma once

#include "core/Types.h"

namespace kestiv {

// Bit 63 - i of `map` says the partner offers chunk base + i; `credit` is how many more
// requests it will queue, and it offers no offset below `queueLength`. `echoSeq` and
// `grantedMap` are kept but not read.
struct PartnerMap {
    u32 echoSeq = 0;
    u32 base = 0;
    u16 credit = 0;
    u16 queueLength = 0;
    u64 map = 0;
    u64 grantedMap = 0;

    // True when the map offers `id` to a requester that has `planned` requests for this
    // partner already: inside the map, offered, within the credit and not below the queue.
    bool offers(u32 id, u32 planned) const {
        const u32 offset = id - base;  // wraps for ids before the base
        return offset < 64 && (map & (u64(1) << (63 - offset))) && credit > planned && offset >= queueLength;
    }
    // The credit left after `planned` requests, at least 0.
    u32 spare(u32 planned) const { return credit < planned ? 0 : credit - planned; }
};

}  // namespace kestiv
