/*
 * Keeps the registry as a map of keys compared without ASCII case, each with named values and a
 * write-denial flag, and converts it to and from a tab-separated text file. Edits check paths with
 * validPath and write rules with writable, which walks a key and its parents. Registry::update and
 * Registry::read load the whole file under one mutex and run the caller's function on it; update
 * then saves through a temporary file renamed over the old one.
 */
#include "platform/registry/Registry.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

// File form: a first line "kestiv-registry 1", then one line per entry, fields separated by tabs:
//   K <path>                              a key
//   D <path>                              writes at or below the key are refused
//   V <path> <name> <type> <data>         a value (REG_DWORD data in decimal)
// Bytes below 0x20, 0x7F and '%' in a field are written as '%' and two hexadecimal digits.

namespace kestiv {

namespace {

// parse rejects any text whose first line is not exactly this, so a trailing carriage return also
// fails.
constexpr std::string_view magic = "kestiv-registry 1";
constexpr std::string_view roots[] = {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A root, then non-empty names joined by single backslashes.
bool validPath(std::string_view path) {
    const size_t first = path.find('\\');
    const std::string_view root = path.substr(0, first);
    bool known = false;
    for (std::string_view r : roots) known = known || sameName(root, r);
    if (!known) return false;
    if (first == std::string_view::npos) return true;
    std::string_view rest = path.substr(first + 1);
    if (rest.empty() || rest.front() == '\\' || rest.back() == '\\') return false;
    return rest.find("\\\\") == std::string_view::npos;
}

// A root gives an empty view, which ends the upward walks in writable and insertKey:
// HKEY_LOCAL_MACHINE\A\B, then HKEY_LOCAL_MACHINE\A, then HKEY_LOCAL_MACHINE, then empty.
std::string_view parentOf(std::string_view path) {
    const size_t last = path.rfind('\\');
    return last == std::string_view::npos ? std::string_view() : path.substr(0, last);
}

// True when `path` is `key` or lies below it.
bool atOrBelow(std::string_view path, std::string_view key) {
    if (path.size() < key.size() || !sameName(path.substr(0, key.size()), key)) return false;
    // The prefix must end at a name boundary, so HKEY_CURRENT_USER\Ab is not below
    // HKEY_CURRENT_USER\A.
    return path.size() == key.size() || path[key.size()] == '\\';
}

// Escaping tabs and newlines keeps the tab and line splits in parse unambiguous. A tab becomes %09
// and a percent sign becomes %25.
std::string escape(std::string_view field) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(field.size());
    for (unsigned char c : field) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape(std::string_view field, std::string& out) {
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // A percent sign needs two more characters, so a cut-off sequence such as a trailing %4
        // makes the field malformed.
        if (i + 2 >= field.size()) return false;
        const int high = hexValue(field[i + 1]);
        const int low = hexValue(field[i + 2]);
        if (high < 0 || low < 0) return false;
        out += char(high << 4 | low);
        i += 2;
    }
    return true;
}

bool parseDecimal(std::string_view text, std::uint32_t& value) {
    // Ten digits fit in 64 bits, so the range is checked once afterwards: 4294967295 passes and
    // 4294967296 fails. Signs fail, but leading zeros pass.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    value = std::uint32_t(v);
    return true;
}

// Always returns at least one field; an empty line gives one empty field.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

std::uint32_t dwordOf(const std::string& data) {
    std::uint32_t v = 0;
    // Reads little-endian. Missing bytes count as zero, and bytes past the fourth are ignored.
    for (size_t i = 0; i < 4 && i < data.size(); ++i) v |= std::uint32_t(static_cast<unsigned char>(data[i])) << (8 * i);
    return v;
}

// Serialises only the threads of this process; other processes rely on the rename in saveFile.
std::mutex fileMutex;  // one reader or writer of the file at a time in this module

long loadFile(const std::string& path, RegistryTree& tree) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that does not exist is an empty store. One that exists but cannot be opened, or
        // whose existence cannot be checked, gives ERROR_BADDB.
        return std::filesystem::exists(path, ec) || ec ? ERROR_BADDB : ERROR_SUCCESS;
    }
    std::string text;
    char block[65536];
    // The last short read fails but still has a nonzero gcount, so its bytes are appended before
    // the loop ends.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, size_t(in.gcount()));
        if (text.size() > Registry::maxFileSize) return ERROR_BADDB;
    }
    // Reaching end of file sets failbit, not badbit, so only a real read error returns here.
    if (in.bad()) return ERROR_BADDB;
    return tree.parse(text);
}

long saveFile(const std::string& path, const RegistryTree& tree) {
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    const std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    // The process id and the counter keep temporary names distinct across processes and across
    // calls.
    const std::string temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        const std::string text = tree.serialise();
        out.write(text.data(), std::streamsize(text.size()));
        out.flush();
        // A failed open also arrives here, because writing to an unopened stream sets its failbit.
        if (!out) {
            out.close();
            std::filesystem::remove(temporary, ec);
            return ERROR_CANTWRITE;
        }
    }
    // rename replaces an existing target, so readers see either the old file or the new one.
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

}  // namespace

RegistryValue RegistryValue::dword(std::uint32_t v) {
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i) data[i] = char((v >> (8 * i)) & 0xFF);
    return {REG_DWORD, data};
}

bool RegistryNameLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]);
        const char y = lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    // When one name is a prefix of the other, the shorter sorts first, so a key precedes its
    // subkeys. Names differing only in ASCII case share one map entry.
    return a.size() < b.size();
}

long RegistryTree::writable(std::string_view path) const {
    // Walks from the key up to its root. Keys missing from the map are skipped.
    for (std::string_view p = path; !p.empty(); p = parentOf(p)) {
        auto it = keys_.find(std::string(p));
        if (it != keys_.end() && it->second.denyWrites) return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

RegistryTree::Key& RegistryTree::insertKey(std::string_view path) {
    // Stops at the first ancestor that exists; new keys keep the spelling passed in.
    for (std::string_view p = path; !p.empty() && !hasKey(p); p = parentOf(p)) {
        keys_.emplace(std::string(p), Key{std::string(p), {}, false});
    }
    return keys_.find(std::string(path))->second;
}

long RegistryTree::addKey(std::string_view path) {
    // The path is checked before the write rules, so an invalid path gives ERROR_INVALID_PARAMETER
    // even below a denied key.
    if (!validPath(path)) return ERROR_INVALID_PARAMETER;
    if (long r = writable(path); r != ERROR_SUCCESS) return r;
    insertKey(path);
    return ERROR_SUCCESS;
}

long RegistryTree::createKey(std::string_view path) {
    // A stored key is already valid, so only the write rules are checked.
    if (hasKey(path)) return writable(path);
    return addKey(path);
}

long RegistryTree::setValue(std::string_view path, std::string_view name, const RegistryValue& value) {
    if (long r = createKey(path); r != ERROR_SUCCESS) return r;
    // A name equal without case replaces the stored value but keeps the stored name's spelling.
    keys_.find(std::string(path))->second.values[std::string(name)] = value;
    return ERROR_SUCCESS;
}

long RegistryTree::deleteTree(std::string_view path) {
    if (!hasKey(path)) return ERROR_FILE_NOT_FOUND;
    // All checks run before anything is erased. A rule on a key inside the subtree, or on a
    // parent, refuses the whole delete.
    for (const auto& [k, key] : keys_) {
        if (atOrBelow(k, path) && key.denyWrites) return ERROR_ACCESS_DENIED;
    }
    if (long r = writable(path); r != ERROR_SUCCESS) return r;
    for (auto it = keys_.begin(); it != keys_.end();) {
        it = atOrBelow(it->first, path) ? keys_.erase(it) : std::next(it);
    }
    return ERROR_SUCCESS;
}

long RegistryTree::deleteValue(std::string_view path, std::string_view name) {
    auto it = keys_.find(std::string(path));
    // A missing key is reported before the write rules, but a missing value under a denied key
    // gives ERROR_ACCESS_DENIED.
    if (it == keys_.end()) return ERROR_FILE_NOT_FOUND;
    if (long r = writable(path); r != ERROR_SUCCESS) return r;
    return it->second.values.erase(std::string(name)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

long RegistryTree::denyWrites(std::string_view path, bool deny) {
    if (!validPath(path)) return ERROR_INVALID_PARAMETER;
    // Skips writable, so a rule can be set or lifted below a denied key. The key is created even
    // when `deny` is false.
    insertKey(path).denyWrites = deny;
    return ERROR_SUCCESS;
}

bool RegistryTree::hasKey(std::string_view path) const { return keys_.count(std::string(path)) != 0; }

long RegistryTree::queryValue(std::string_view path, std::string_view name, RegistryValue& out) const {
    auto key = keys_.find(std::string(path));
    if (key == keys_.end()) return ERROR_FILE_NOT_FOUND;
    auto value = key->second.values.find(std::string(name));
    if (value == key->second.values.end()) return ERROR_FILE_NOT_FOUND;
    out = value->second;
    return ERROR_SUCCESS;
}

std::vector<std::string> RegistryTree::subkeys(std::string_view path) const {
    std::vector<std::string> names;
    for (const auto& [k, key] : keys_) {
        // Length excludes the key itself, and no later backslash means a direct child. For
        // HKEY_CURRENT_USER\A, the key HKEY_CURRENT_USER\A\B counts and HKEY_CURRENT_USER\A\B\C
        // does not.
        if (k.size() > path.size() && atOrBelow(k, path) && k.find('\\', path.size() + 1) == std::string::npos) {
            names.push_back(key.path.substr(path.size() + 1));
        }
    }
    return names;
}

std::string RegistryTree::serialise() const {
    std::string out(magic);
    out += '\n';
    for (const auto& [k, key] : keys_) {
        out += "K\t" + escape(key.path) + '\n';
        // Map order writes each key before its subkeys. DWORD data is written in decimal; all
        // other data is escaped bytes.
        if (key.denyWrites) out += "D\t" + escape(key.path) + '\n';
        for (const auto& [name, value] : key.values) {
            const std::string data = value.type == REG_DWORD ? std::to_string(dwordOf(value.data)) : escape(value.data);
            out += "V\t" + escape(key.path) + '\t' + escape(name) + '\t' + std::to_string(value.type) + '\t' + data + '\n';
        }
    }
    return out;
}

long RegistryTree::parse(std::string_view text) {
    if (text.empty()) {
        keys_.clear();
        return ERROR_SUCCESS;
    }
    // Entries are parsed into a separate tree that replaces this one only at the end, so
    // ERROR_BADDB leaves the current keys unchanged.
    RegistryTree tree;
    size_t lineEnd = text.find('\n');
    if (text.substr(0, lineEnd) != magic) return ERROR_BADDB;
    // A final newline ends the loop cleanly, but a blank line between entries has a single field
    // and fails.
    while (lineEnd != std::string_view::npos && lineEnd + 1 < text.size()) {
        const size_t start = lineEnd + 1;
        lineEnd = text.find('\n', start);
        const std::vector<std::string_view> f = splitTabs(text.substr(start, lineEnd - start));
        std::string path;
        if (f.size() < 2 || !unescape(f[1], path) || !validPath(path)) return ERROR_BADDB;
        if (f[0] == "K" && f.size() == 2) {
            tree.insertKey(path);
        } else if (f[0] == "D" && f.size() == 2) {
            tree.insertKey(path).denyWrites = true;
        } else if (f[0] == "V" && f.size() == 5) {
            std::string name, data;
            std::uint32_t type = 0;
            if (!unescape(f[2], name) || !parseDecimal(f[3], type) || !unescape(f[4], data)) return ERROR_BADDB;
            RegistryValue value{type, data};
            if (type == REG_DWORD) {
                std::uint32_t number = 0;
                if (!parseDecimal(data, number)) return ERROR_BADDB;
                // Decimal DWORD data becomes four bytes, so 258 is stored as 02 01 00 00.
                value = RegistryValue::dword(number);
            }
            // Line order does not matter: a V line before its K line creates the key and its
            // parents.
            tree.insertKey(path).values[name] = value;
        } else {
            return ERROR_BADDB;
        }
    }
    keys_ = std::move(tree.keys_);
    return ERROR_SUCCESS;
}

std::string Registry::path() {
    const char* setting = std::getenv("KESTIV_REGISTRY");
    // Any non-empty KESTIV_REGISTRY is used as it is, even a relative path. XDG_CONFIG_HOME counts
    // only when it is absolute.
    if (setting && *setting) return setting;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return std::string(config) + "/kestiv/registry";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the path is ./.config/kestiv/registry.
    return std::string(home && *home ? home : ".") + "/.config/kestiv/registry";
}

long Registry::update(const std::function<long(RegistryTree&)>& edit) {
    std::lock_guard<std::mutex> lock(fileMutex);
    const std::string file = path();
    RegistryTree tree;
    if (long r = loadFile(file, tree); r != ERROR_SUCCESS) return r;
    // After a failed edit nothing is saved, so the file stays untouched.
    if (long r = edit(tree); r != ERROR_SUCCESS) return r;
    return saveFile(file, tree);
}

long Registry::read(const std::function<long(const RegistryTree&)>& view) {
    std::lock_guard<std::mutex> lock(fileMutex);
    RegistryTree tree;
    if (long r = loadFile(path(), tree); r != ERROR_SUCCESS) return r;
    return view(tree);
}

}  // namespace kestiv
