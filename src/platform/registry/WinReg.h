// The Win32 registry calls that read one value: open a key, query a value, close the key.
#pragma once

#include <cstdint>

#include "platform/registry/Registry.h"

struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using REGSAM = std::uint32_t;

extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_CURRENT_USER;

constexpr REGSAM KEY_READ = 0x20019;

// Opens `subKey` below `root` (one of the three roots, or a key opened before); ERROR_SUCCESS with
// `*result` set, ERROR_FILE_NOT_FOUND when the key does not exist, ERROR_BADDB when the store
// cannot be read. Close what was opened with RegCloseKey.
long RegOpenKeyExA(HKEY root, const char* subKey, std::uint32_t options, REGSAM access, HKEY* result);

// Reads value `name` of an open key: its type in `*type` (may be null) and at most `*size` bytes
// into `data` (may be null: only the size is asked); `*size` becomes the value's size, for REG_SZ
// with its terminating zero. ERROR_MORE_DATA when `data` is too small (nothing copied),
// ERROR_FILE_NOT_FOUND when the value or the key is gone.
long RegQueryValueExA(HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                      unsigned char* data, std::uint32_t* size);

// Closes a key opened by RegOpenKeyExA; the roots need no closing.
long RegCloseKey(HKEY key);
