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
};

}  // namespace kestiv
