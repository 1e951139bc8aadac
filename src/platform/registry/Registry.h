// Registry: the system's key/value store, kept in one file whose path is a setting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestiv {

// Results, as the Win32 registry functions give them.
enum : long {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,      // no such key or value
    ERROR_ACCESS_DENIED = 5,       // a write at or below a key that refuses writes
    ERROR_INVALID_PARAMETER = 87,  // a path outside the known roots, or an empty name part
    ERROR_MORE_DATA = 234,         // the value is larger than the caller's buffer
    ERROR_BADDB = 1009,            // the file cannot be read, is too large or is malformed
    ERROR_CANTWRITE = 1013,        // the file cannot be written
};

// Value types.
enum : std::uint32_t { REG_NONE = 0, REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

struct RegistryValue {
    std::uint32_t type = REG_NONE;
    std::string data;  // REG_SZ: the text without a terminating zero; REG_DWORD: four bytes, little-endian

    static RegistryValue text(std::string_view s) { return {REG_SZ, std::string(s)}; }
    static RegistryValue dword(std::uint32_t v);
    bool operator==(const RegistryValue&) const = default;
};

// Compares key paths and value names the way the registry does: ASCII letters without case.
struct RegistryNameLess {
    bool operator()(std::string_view a, std::string_view b) const;
};

// The whole store in memory. Key paths are full: a root ("HKEY_CLASSES_ROOT",
// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER"), then names joined by backslashes; a value name
// "" is the key's default value. Not thread-safe; Registry::update and Registry::read serialise
// their use.
class RegistryTree {
public:
    struct Key {
        std::string path;  // as first written
        std::map<std::string, RegistryValue, RegistryNameLess> values;
        bool denyWrites = false;
    };
    using Keys = std::map<std::string, Key, RegistryNameLess>;

    // Creates the key and every missing parent. ERROR_ACCESS_DENIED when a new key would lie at
    // or below one that refuses writes.
    long createKey(std::string_view path);
    // Sets a value, creating the key (and its parents) when missing.
    long setValue(std::string_view path, std::string_view name, const RegistryValue& value);
    // Deletes the key, its values and every key below it. ERROR_FILE_NOT_FOUND when missing.
    long deleteTree(std::string_view path);
    // Deletes one value. ERROR_FILE_NOT_FOUND when the key or the value is missing.
    long deleteValue(std::string_view path, std::string_view name);
    // Makes every write at or below the key fail with ERROR_ACCESS_DENIED (an access rule that
    // denies writes), creating the key first; with `deny` false, lifts the key's own rule again.
    long denyWrites(std::string_view path, bool deny = true);

    bool hasKey(std::string_view path) const;
    // ERROR_FILE_NOT_FOUND when the key or the value is missing.
    long queryValue(std::string_view path, std::string_view name, RegistryValue& out) const;
    // The names of the key's direct subkeys, in registry order.
    std::vector<std::string> subkeys(std::string_view path) const;
    const Keys& keys() const { return keys_; }

    // The file form: one line per key, value and write rule; see Registry.cpp.
    std::string serialise() const;
    // ERROR_BADDB (tree unchanged) for text that is not in the file form.
    long parse(std::string_view text);

private:
    // ERROR_ACCESS_DENIED when the key or a parent refuses writes.
    long writable(std::string_view path) const;
    long addKey(std::string_view path);
    // The key, created with its missing parents without any check.
    Key& insertKey(std::string_view path);

    Keys keys_;
};

// Runs writes on a tree in order and keeps the first failure; later writes after a failure are
// skipped, so a caller can write a whole entry and check once.
class RegistryWriter {
public:
    explicit RegistryWriter(RegistryTree& tree) : tree_(tree) {}
    void set(std::string_view key, std::string_view name, std::string_view text) {
        if (result_ == ERROR_SUCCESS) result_ = tree_.setValue(key, name, RegistryValue::text(text));
    }
    void key(std::string_view key) {
        if (result_ == ERROR_SUCCESS) result_ = tree_.createKey(key);
    }
    long result() const { return result_; }

private:
    RegistryTree& tree_;
    long result_ = ERROR_SUCCESS;
};

// The store's file. Every call reads the file afresh (a missing file is an empty store), so
// several modules and processes share what is written; update() replaces the file atomically
// (a new file renamed over the old), so a reader never sees half of an update.
class Registry {
public:
    // The file's path: the KESTIV_REGISTRY environment setting when set, else
    // $XDG_CONFIG_HOME/kestiv/registry, else $HOME/.config/kestiv/registry.
    static std::string path();
    // Loads the store, runs `edit` on it and, when it returns ERROR_SUCCESS, writes the store
    // back. Returns the first failure: ERROR_BADDB (unreadable file), the edit's result or
    // ERROR_CANTWRITE. Safe to call from any thread of this module.
    static long update(const std::function<long(RegistryTree&)>& edit);
    // Loads the store and runs `view` on it; ERROR_BADDB or the view's result.
    static long read(const std::function<long(const RegistryTree&)>& view);
    // The file's largest accepted size; a larger file counts as ERROR_BADDB.
    static constexpr std::size_t maxFileSize = 4 << 20;
};

}  // namespace kestiv
