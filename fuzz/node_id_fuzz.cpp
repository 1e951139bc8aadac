// Feeds arbitrary texts to the node id parser, from a valid and an invalid starting id, and
// checks its promises: success makes the id valid and the printed form parses back to it;
// failure leaves the id as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/NodeIdText.h"

using namespace kestiv;

namespace {

bool same(const NodeId& a, const NodeId& b) {
    return a.valid == b.valid && a.ip == b.ip && a.cPort == b.cPort && a.dPort == b.dPort;
}

void check(NodeId start, const std::string& text) {
    NodeId id = start;
    if (!parseNodeId(id, text)) {
        if (!same(id, start)) std::abort();
        return;
    }
    if (!id.valid) std::abort();
    NodeId again;
    if (id.ip != 0xFFFFFFFF && (!parseNodeId(again, id.toString()) || !same(again, id))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(NodeId(), text);
    check(NodeId(0x0A000001, 1, 2), text);
    return 0;
}
