/*
 * Writes, reads and removes the registry entries of a module's control classes, property pages and
 * type library. Each registration builds its entries through a RegistryWriter inside one
 * Registry::update, and reports TRUE only when that update returns ERROR_SUCCESS. The readers
 * parse values stored as text, such as the class id under a ProgID and the decimal MiscStatus.
 */
#include "platform/com/ControlRegistration.h"

#include <filesystem>

#include "platform/com/ControlModule.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeLib.h"
#include "platform/registry/Registry.h"

using kestiv::ERROR_FILE_NOT_FOUND;
using kestiv::ERROR_SUCCESS;
using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;
using kestiv::RegistryWriter;

namespace {

const std::string classesRoot = "HKEY_CLASSES_ROOT\\";

std::string classKey(REFCLSID clsid) { return classesRoot + "CLSID\\" + guidText(clsid); }

// Shared by control and property page classes: writes the class key's default value, its server
// path and, with a ProgID, the link in both directions.
void writeServer(RegistryWriter& w, REFCLSID clsid, const std::string& typeName, int flags, const char* progId) {
    const std::string key = classKey(clsid);
    w.set(key, "", typeName);
    w.set(key + "\\InprocServer32", "", AfxModulePath());
    if (flags & afxRegApartmentThreading) w.set(key + "\\InprocServer32", "ThreadingModel", "Apartment");
    if (!progId) return;
    w.set(key + "\\ProgID", "", progId);
    w.set(classesRoot + progId, "", typeName);
    w.set(classesRoot + progId + "\\CLSID", "", guidText(clsid));
}

BOOL update(const std::function<void(RegistryWriter&)>& writes) {
    return Registry::update([&](RegistryTree& tree) {
               RegistryWriter w(tree);
               writes(w);
               // The writer's own result is what the update returns.
               return w.result();
           }) == ERROR_SUCCESS;
}

std::uint32_t dwordFrom(const std::string& text, bool& ok) {
    std::uint64_t v = 0;
    // Ten digits are enough for 4294967295, so the 64-bit sum cannot overflow; the range check
    // rejects "4294967296".
    ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        v = v * 10 + std::uint64_t(c - '0');
    }
    ok = ok && v <= 0xFFFFFFFFu;
    return std::uint32_t(v);
}

}  // namespace

BOOL AfxOleRegisterTypeLib(REFGUID tlid) {
    const auto& libs = AfxGetResources().typeLibs;
    auto it = libs.find(1);
    // Only type library resource 1 is registered, and only when it carries the requested library
    // id.
    if (it == libs.end() || !(it->second.libid == tlid)) return FALSE;
    const std::string module = AfxModulePath();
    // The module's folder is passed to RegisterTypeLib as the help folder.
    const std::string folder = std::filesystem::path(module).parent_path().string();
    return SUCCEEDED(RegisterTypeLib(it->second, module, folder));
}

BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD major, WORD minor, LCID lcid) {
    return SUCCEEDED(UnRegisterTypeLib(tlid, major, minor, lcid));
}

BOOL AfxOleRegisterControlClass(REFCLSID clsid, const char* progId, UINT typeNameId, UINT bitmapId, int flags,
                                DWORD miscStatus, REFGUID tlid, WORD major, WORD minor) {
    return update([&](RegistryWriter& w) {
        const std::string key = classKey(clsid);
        writeServer(w, clsid, AfxLoadString(typeNameId), flags, progId);
        w.set(key + "\\ToolboxBitmap32", "", AfxModulePath() + ", " + std::to_string(bitmapId));
        w.set(key + "\\MiscStatus", "", "0");
        // Stored under aspect 1 in decimal, the form that OleRegGetMiscStatus reads back with
        // dwordFrom.
        w.set(key + "\\MiscStatus\\1", "", std::to_string(miscStatus));
        w.set(key + "\\TypeLib", "", guidText(tlid));
        w.set(key + "\\Version", "", std::to_string(major) + "." + std::to_string(minor));
        w.key(key + "\\Control");
        if (flags & afxRegInsertable) w.key(key + "\\Insertable");
    });
}

BOOL AfxOleRegisterPropertyPageClass(REFCLSID clsid, UINT typeNameId, int flags, const char* progId) {
    return update([&](RegistryWriter& w) { writeServer(w, clsid, AfxLoadString(typeNameId), flags, progId); });
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId) {
    return Registry::update([&](RegistryTree& tree) {
               // Without a ProgID the second key is empty and is skipped.
               for (const std::string& key : {classKey(clsid), progId ? classesRoot + progId : std::string()}) {
                   if (key.empty()) continue;
                   const long r = tree.deleteTree(key);
                   if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return r;
               }
               return long(ERROR_SUCCESS);
           }) == ERROR_SUCCESS;
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    RegistryValue value;
    const long r = Registry::read([&](const RegistryTree& tree) {
        return tree.queryValue(classesRoot + progId + "\\CLSID", "", value);
    });
    // A missing key, a value that is not a string, or text not in registry form all count as
    // unregistered.
    if (r != ERROR_SUCCESS || value.type != kestiv::REG_SZ || !parseGuid(value.data, *clsid)) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD aspect, DWORD* status) {
    if (!status) return E_INVALIDARG;
    // `hr` carries the result out of the read, whose own return value is not used. It stays
    // REGDB_E_CLASSNOTREG when there is no class key and becomes REGDB_E_KEYMISSING once the key
    // is found.
    HRESULT hr = REGDB_E_CLASSNOTREG;
    Registry::read([&](const RegistryTree& tree) {
        const std::string key = classKey(clsid);
        if (!tree.hasKey(key)) return long(ERROR_FILE_NOT_FOUND);
        hr = REGDB_E_KEYMISSING;
        RegistryValue value;
        // The aspect's own value wins, and the plain MiscStatus value is only a fallback; for
        // aspect 1, a control registered here yields its status, not the "0".
        if (tree.queryValue(key + "\\MiscStatus\\" + std::to_string(aspect), "", value) != ERROR_SUCCESS &&
            tree.queryValue(key + "\\MiscStatus", "", value) != ERROR_SUCCESS) {
            return long(ERROR_FILE_NOT_FOUND);
        }
        bool ok = false;
        const std::uint32_t v = dwordFrom(value.data, ok);
        // A value that is not a decimal DWORD leaves `*status` untouched and the result at
        // REGDB_E_KEYMISSING.
        if (ok) {
            *status = v;
            hr = S_OK;
        }
        return long(ERROR_SUCCESS);
    });
    return hr;
}
