/*
 * Records a type library description as registry keys and reads it back. RegisterTypeLib writes
 * everything inside one Registry::update callback. writeType lays out each type as a key under
 * Types, and each function as a subkey named by its decimal id. LoadRegTypeLib rebuilds the
 * description from those same keys through readType and readFunc, so the two layouts must change
 * together. UnRegisterTypeLib reads the recorded Types back to find which Interface keys to
 * delete.
 */
#include "platform/com/TypeLib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/registry/Registry.h"

using kestiv::ERROR_SUCCESS;
using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;
using kestiv::RegistryWriter;

namespace {

std::string hexLcid(LCID lcid) {
    char text[16];
    // Lower-case hex without padding: 0x0409 becomes "409", the name of the locale key.
    std::snprintf(text, sizeof text, "%x", unsigned(lcid));
    return text;
}

std::string versionKey(REFGUID libid, WORD major, WORD minor) {
    return "HKEY_CLASSES_ROOT\\TypeLib\\" + guidText(libid) + "\\" + std::to_string(major) + "." + std::to_string(minor);
}

std::string interfaceKey(REFGUID iid) { return "HKEY_CLASSES_ROOT\\Interface\\" + guidText(iid); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator goes only between parts: {"a", "b"} with ";" gives "a;b".
    for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    // Empty text gives no parts. A library with no imports, or a function with no parameters,
    // therefore reads back empty rather than as one empty entry.
    if (text.empty()) return parts;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        // When the separator is not found, at is npos and substr takes the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

void writeType(RegistryWriter& w, const std::string& typesKey, const TypeDesc& type) {
    const std::string key = typesKey + "\\" + type.name;
    w.set(key, "", type.kind == TypeDesc::CoClass ? "coclass" : "dispinterface");
    w.set(key, "guid", guidText(type.guid));
    w.set(key, "help", type.help);
    if (type.kind == TypeDesc::CoClass) {
        w.set(key, "default", type.defaultInterface);
        w.set(key, "source", type.sourceInterface);
    }
    for (const FuncDesc& f : type.funcs) {
        const std::string funcKey = key + "\\" + std::to_string(f.id);
        std::vector<std::string> params;
        // Each parameter is stored as "type name", and all are joined with ", ", as in "long x,
        // BSTR s". readFunc splits them the same way.
        for (const ParamDesc& p : f.params) params.push_back(vartypeName(p.type) + " " + p.name);
        w.set(funcKey, "", f.name);
        w.set(funcKey, "help", f.help);
        w.set(funcKey, "result", vartypeName(f.result));
        w.set(funcKey, "params", joined(params, ", "));
    }
}

std::string textOf(const RegistryTree& tree, const std::string& key, const std::string& name) {
    RegistryValue v;
    return tree.queryValue(key, name, v) == ERROR_SUCCESS && v.type == kestiv::REG_SZ ? v.data : std::string();
}

bool readFunc(const RegistryTree& tree, const std::string& key, const std::string& id, FuncDesc& f) {
    char* end = nullptr;
    const long number = std::strtol(id.c_str(), &end, 10);
    // The subkey name must be decimal digits, with a sign allowed. An empty name or trailing text
    // rejects the function, and with it the whole load.
    if (id.empty() || *end) return false;
    f.id = DISPID(number);
    f.name = textOf(tree, key, "");
    f.help = textOf(tree, key, "help");
    if (!vartypeFromName(textOf(tree, key, "result"), f.result)) return false;
    for (const std::string& p : split(textOf(tree, key, "params"), ", ")) {
        const size_t blank = p.find(' ');
        // The name is everything after the first blank. A part without a blank fails the read.
        ParamDesc param{p.substr(blank == std::string::npos ? p.size() : blank + 1), VT_EMPTY};
        if (blank == std::string::npos || !vartypeFromName(p.substr(0, blank), param.type)) return false;
        f.params.push_back(param);
    }
    return true;
}

bool readType(const RegistryTree& tree, const std::string& typesKey, const std::string& name, TypeDesc& t) {
    const std::string key = typesKey + "\\" + name;
    const std::string kind = textOf(tree, key, "");
    // Any other kind, or a guid that does not parse, makes LoadRegTypeLib report the library as
    // unregistered.
    if (kind != "coclass" && kind != "dispinterface") return false;
    t.kind = kind == "coclass" ? TypeDesc::CoClass : TypeDesc::DispInterface;
    t.name = name;
    t.help = textOf(tree, key, "help");
    t.defaultInterface = textOf(tree, key, "default");
    t.sourceInterface = textOf(tree, key, "source");
    if (!parseGuid(textOf(tree, key, "guid"), t.guid)) return false;
    for (const std::string& id : tree.subkeys(key)) {
        FuncDesc f;
        if (!readFunc(tree, key + "\\" + id, id, f)) return false;
        t.funcs.push_back(f);
    }
    // Puts functions in id order, whatever order subkeys returns them in.
    std::sort(t.funcs.begin(), t.funcs.end(), [](const FuncDesc& a, const FuncDesc& b) { return a.id < b.id; });
    return true;
}

}  // namespace

const TypeDesc* TypeLibDesc::find(const std::string& typeName) const {
    for (const TypeDesc& t : types) {
        // Exact, case-sensitive match; the first type with that name is returned.
        if (t.name == typeName) return &t;
    }
    return nullptr;
}

const TypeDesc* TypeLibDesc::find(REFGUID guid) const {
    for (const TypeDesc& t : types) {
        if (t.guid == guid) return &t;
    }
    return nullptr;
}

HRESULT RegisterTypeLib(const TypeLibDesc& lib, const std::string& modulePath, const std::string& helpDir) {
    const long r = Registry::update([&](RegistryTree& tree) {
        RegistryWriter w(tree);
        const std::string key = versionKey(lib.libid, lib.major, lib.minor);
        const std::string version = std::to_string(lib.major) + "." + std::to_string(lib.minor);
        w.set(key, "", lib.help);
        w.set(key, "name", lib.name);
        w.set(key, "imports", joined(lib.imports, ";"));
        // The module path sits under the locale key. LoadRegTypeLib tests for this win32 key, and
        // UnRegisterTypeLib tests for the locale key, to decide whether the library is registered.
        w.set(key + "\\" + hexLcid(lib.lcid) + "\\win32", "", modulePath);
        w.set(key + "\\FLAGS", "", "0");
        w.set(key + "\\HELPDIR", "", helpDir);
        for (const TypeDesc& type : lib.types) {
            writeType(w, key + "\\Types", type);
            // Only dispatch interfaces get an Interface key. It points at the PSDispatch proxy
            // class and back at this library and version.
            if (type.kind != TypeDesc::DispInterface) continue;
            const std::string iface = interfaceKey(type.guid);
            w.set(iface, "", type.name);
            w.set(iface + "\\ProxyStubClsid32", "", guidText(CLSID_PSDispatch));
            w.set(iface + "\\TypeLib", "", guidText(lib.libid));
            w.set(iface + "\\TypeLib", "Version", version);
        }
        return w.result();
    });
    // Any registry error code is reported as TYPE_E_REGISTRYACCESS.
    return r == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid) {
    bool registered = true;
    const long r = Registry::update([&](RegistryTree& tree) {
        const std::string key = versionKey(libid, major, minor);
        // Nothing is registered for this locale. The flag makes the result TYPE_E_LIBNOTREGISTERED
        // rather than a registry error.
        if (!tree.hasKey(key + "\\" + hexLcid(lcid))) {
            registered = false;
            return long(kestiv::ERROR_FILE_NOT_FOUND);
        }
        // Interface keys are found from the recorded Types, so they must be deleted before the
        // version key that holds Types. Types that are not dispatch interfaces, or whose guid does
        // not parse, are skipped.
        for (const std::string& name : tree.subkeys(key + "\\Types")) {
            GUID guid;
            const std::string typeKey = key + "\\Types\\" + name;
            if (textOf(tree, typeKey, "") != "dispinterface" || !parseGuid(textOf(tree, typeKey, "guid"), guid)) continue;
            if (tree.hasKey(interfaceKey(guid))) {
                if (long e = tree.deleteTree(interfaceKey(guid)); e != ERROR_SUCCESS) return e;
            }
        }
        if (long e = tree.deleteTree(key); e != ERROR_SUCCESS) return e;
        const std::string libKey = "HKEY_CLASSES_ROOT\\TypeLib\\" + guidText(libid);
        // The library's own key is removed only when no other version is left under it.
        return tree.subkeys(libKey).empty() ? tree.deleteTree(libKey) : long(ERROR_SUCCESS);
    });
    if (!registered) return TYPE_E_LIBNOTREGISTERED;
    return r == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, TypeLibDesc& out) {
    TypeLibDesc lib{libid, "", "", major, minor, lcid, {}, {}};
    bool found = false;
    Registry::read([&](const RegistryTree& tree) {
        const std::string key = versionKey(libid, major, minor);
        // Tries the exact locale, then its primary language, then the neutral locale: for 0x0409,
        // the keys "409", "9" and "0".
        for (LCID tried : {lcid, lcid & 0x3FF, LCID(0)}) {
            if (!tree.hasKey(key + "\\" + hexLcid(tried) + "\\win32")) continue;
            lib.lcid = tried;
            found = true;
            break;
        }
        if (!found) return long(kestiv::ERROR_FILE_NOT_FOUND);
        lib.help = textOf(tree, key, "");
        lib.name = textOf(tree, key, "name");
        lib.imports = split(textOf(tree, key, "imports"), ";");
        for (const std::string& name : tree.subkeys(key + "\\Types")) {
            TypeDesc t;
            // One unreadable type fails the whole load, and out is left unchanged.
            if (!readType(tree, key + "\\Types", name, t)) {
                found = false;
                break;
            }
            lib.types.push_back(t);
        }
        return long(ERROR_SUCCESS);
    });
    if (!found) return TYPE_E_LIBNOTREGISTERED;
    out = lib;
    return S_OK;
}
