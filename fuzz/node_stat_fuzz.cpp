// Fuzzes NodeStat::deserialize with received node reports.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"
#include "overlay/NodeStat.h"

using namespace kestiv;

// Byte 0 chooses the mode: bit 0 set pads or cuts the rest to exactly one record (so the counts
// and entries are what varies), clear passes the rest as it is; bit 1 sends version 3.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const u8 mode = data[0];
    ++data, --size;
    const u32 length = (mode & 1) ? NodeStat::RecordSize : u32(size);
    Ptr<Buffer> buffer(new Buffer(length));
    std::memset(buffer->data(), 0, length);
    std::memcpy(buffer->data(), data, std::min<size_t>(size, length));
    const u16 version = (mode & 2) ? 3 : NodeStat::Version;
    try {
        NodeStat stat = NodeStat::deserialize(NodeId(0x7F000001, 1, 2), version, buffer);
        // What was read must serialise to a record that reads back to itself.
        Ptr<Buffer> again = stat.serialize();
        NodeStat back = NodeStat::deserialize(stat.id(), NodeStat::Version, again);
        if (!back.serialize()->equals(again) || back.peers().size() != stat.peers().size()) abort();
    } catch (const Exception&) {
    }
    return 0;
}
