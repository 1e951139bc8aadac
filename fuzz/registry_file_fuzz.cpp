// Fuzz target: arbitrary bytes as a registry file. A file that parses must write back to a form
// that parses to the same store; one that does not must leave the store as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/registry/Registry.h"

using kestiv::ERROR_SUCCESS;
using kestiv::RegistryTree;

namespace {

#define CHECK(condition) \
    if (!(condition)) __builtin_trap()

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Most inputs should get past the first line, so it is given unless the first byte says not.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size && data[0] & 1) text = "kestiv-registry 1\n" + text.substr(1);

    RegistryTree tree;
    tree.setValue("HKEY_CURRENT_USER\\before", "", kestiv::RegistryValue::text("kept"));
    const std::string before = tree.serialise();
    if (tree.parse(text) != ERROR_SUCCESS) {
        CHECK(tree.serialise() == before);
        return 0;
    }
    const std::string form = tree.serialise();
    RegistryTree again;
    CHECK(again.parse(form) == ERROR_SUCCESS);
    CHECK(again.serialise() == form);
    return 0;
}
