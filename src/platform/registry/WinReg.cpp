/*
 * Implements the three Win32 registry calls over the process's RegistryTree. A key handle holds
 * the key's full backslash-joined path and a flag that marks the three static root handles apart
 * from the heap handles RegOpenKeyExA makes. Opening checks under Registry::read that the key
 * exists. Each query looks the value up again by that path. RegCloseKey frees only non-root
 * handles.
 */
#include "platform/registry/WinReg.h"

#include <cstring>
#include <string>

using namespace kestiv;

struct RegistryKeyHandle {
    std::string path;
    bool root;
};

namespace {
RegistryKeyHandle classesRoot{"HKEY_CLASSES_ROOT", true};
RegistryKeyHandle localMachine{"HKEY_LOCAL_MACHINE", true};
RegistryKeyHandle currentUser{"HKEY_CURRENT_USER", true};
}  // namespace

const HKEY HKEY_CLASSES_ROOT = &classesRoot;
const HKEY HKEY_LOCAL_MACHINE = &localMachine;
const HKEY HKEY_CURRENT_USER = &currentUser;

long RegOpenKeyExA(HKEY root, const char* subKey, std::uint32_t, REGSAM, HKEY* result) {
    if (!root || !result) return ERROR_INVALID_PARAMETER;
    std::string path = root->path;
    // An empty or null subKey opens the same path again; HKEY_LOCAL_MACHINE with Software\X gives
    // HKEY_LOCAL_MACHINE\Software\X.
    if (subKey && *subKey) path += std::string("\\") + subKey;
    const long r = Registry::read([&](const RegistryTree& tree) {
        return tree.hasKey(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (r != ERROR_SUCCESS) return r;
    *result = new RegistryKeyHandle{path, false};
    return ERROR_SUCCESS;
}

long RegQueryValueExA(HKEY key, const char* name, std::uint32_t*, std::uint32_t* type, unsigned char* data,
                      std::uint32_t* size) {
    if (!key || (data && !size)) return ERROR_INVALID_PARAMETER;
    RegistryValue value;
    const long r = Registry::read([&](const RegistryTree& tree) {
        return tree.queryValue(key->path, name ? name : "", value);
    });
    if (r != ERROR_SUCCESS) return r;
    const bool text = value.type == REG_SZ;
    // A REG_SZ value counts the terminating zero added below, so the text abc needs 4 bytes.
    const std::size_t needed = value.data.size() + (text ? 1 : 0);
    if (type) *type = value.type;
    if (!size) return ERROR_SUCCESS;
    const std::uint32_t room = *size;
    *size = std::uint32_t(needed);
    if (!data) return ERROR_SUCCESS;
    if (needed > room) return ERROR_MORE_DATA;
    std::memcpy(data, value.data.data(), value.data.size());
    if (text) data[value.data.size()] = 0;
    return ERROR_SUCCESS;
}

long RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    if (!key->root) delete key;
    return ERROR_SUCCESS;
}
