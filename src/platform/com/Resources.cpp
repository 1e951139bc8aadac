/*
 * Keeps a pointer to the module's resource table. Look-ups fall back to a static empty table, so
 * AfxLoadString gives "" until AfxSetResources runs.
 */
#include "platform/com/Resources.h"

namespace {
const ModuleResources* table = nullptr;
}  // namespace

void AfxSetResources(const ModuleResources* resources) { table = resources; }

const ModuleResources& AfxGetResources() {
    static const ModuleResources empty;
    return table ? *table : empty;
}

std::string AfxLoadString(UINT id) {
    const auto& strings = AfxGetResources().strings;
    auto it = strings.find(id);
    return it == strings.end() ? std::string() : it->second;
}
