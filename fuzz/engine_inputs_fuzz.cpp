// Fuzz target: what reaches the engine from outside as text: a player's request header, the
// directory server part of its path, a directory's lookup reply and the root address in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/NodeId.h"
#include "engine/Control.h"
#include "engine/Http.h"

using namespace kestiv;

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string path;
    const Http::Request request = Http::classify(text, path);
    if (request != Http::Refused) {
        for (unsigned char c : path) CHECK(c > 0x20 && c != 0x7F);
    }
    if (request == Http::Stream) {
        const size_t comma = path.find(',');
        CHECK(comma != std::string::npos && comma + 1 < path.size());
        if (Http::usableServer(path.substr(0, comma)))
            CHECK(path.substr(0, comma).find_first_of("/@?#") == std::string::npos);
    }

    std::string spec;
    if (Http::evaluateLookupReply(text, spec) == 0) {
        CHECK(spec.find_first_of(" \t\r\n") == std::string::npos);
        NodeId root;
        u16 natPort = 0;
        if (Control::parseRootSpec(spec, root, natPort)) CHECK(root.valid && root.cPort && root.dPort && natPort);
    }
    NodeId root;
    u16 natPort = 0;
    if (Control::parseRootSpec(text, root, natPort)) CHECK(root.cPort != 0 && root.dPort != 0 && natPort != 0);
    return 0;
}
