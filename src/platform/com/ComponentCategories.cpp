/*
 * Implements the component categories manager over the registry, along with the creation call that
 * hands it out. Each method checks its array, then runs its changes inside Registry::update. There
 * the first registry failure ends the loop and becomes the update's result, which is turned into
 * an HRESULT. Removals accept keys that are already gone. The manager is created with no reference
 * and is returned only through QueryInterface.
 */
#include "platform/com/ComponentCategories.h"

#include <cstdio>

#include "platform/com/ComObject.h"

#include "platform/registry/Registry.h"

using kestiv::ERROR_FILE_NOT_FOUND;
using kestiv::ERROR_SUCCESS;
using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;

namespace {

std::string categoryKey(REFGUID catid) { return "HKEY_CLASSES_ROOT\\Component Categories\\" + guidText(catid); }

std::string implementedKey(REFCLSID clsid) {
    return "HKEY_CLASSES_ROOT\\CLSID\\" + guidText(clsid) + "\\Implemented Categories";
}

std::string lcidName(LCID lcid) {
    char text[16];
    // Uses lower-case hexadecimal with no padding: LCID 0x409 names the value "409".
    std::snprintf(text, sizeof text, "%x", unsigned(lcid));
    return text;
}

// The description up to its terminating zero (at most the field's 127 characters).
std::string description(const CATEGORYINFO& info) {
    UINT length = 0;
    while (length < 127 && info.szDescription[length]) ++length;
    // Passing through a BSTR converts the UTF-16 description to UTF-8; the BStr frees it on
    // return.
    BStr text(SysAllocStringLen(info.szDescription, length));
    return text.utf8();
}

HRESULT resultOf(long error) { return HRESULT_FROM_WIN32(error); }

class StdComponentCategoriesMgr final : public ComObject<ICatRegister, IID_ICatRegister> {
public:
    HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) override {
        // A null array is refused only when entries were promised; zero entries do nothing.
        if (count && !categories) return E_POINTER;
        return resultOf(Registry::update([&](RegistryTree& tree) {
            for (ULONG i = 0; i < count; ++i) {
                const CATEGORYINFO& c = categories[i];
                const long r = tree.setValue(categoryKey(c.catid), lcidName(c.lcid), RegistryValue::text(description(c)));
                if (r != ERROR_SUCCESS) return r;
            }
            return long(ERROR_SUCCESS);
        }));
    }

    HRESULT UnRegisterCategories(ULONG count, const CATID* ids) override {
        if (count && !ids) return E_POINTER;
        return removeKeys(count, ids, [](REFGUID id) { return categoryKey(id); });
    }

    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, const CATID* ids) override {
        if (count && !ids) return E_POINTER;
        return resultOf(Registry::update([&](RegistryTree& tree) {
            for (ULONG i = 0; i < count; ++i) {
                if (long r = tree.createKey(implementedKey(clsid) + "\\" + guidText(ids[i])); r != ERROR_SUCCESS) return r;
            }
            return long(ERROR_SUCCESS);
        }));
    }

    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, const CATID* ids) override {
        if (count && !ids) return E_POINTER;
        // The removals and the empty-key cleanup run as two separate registry updates.
        const HRESULT hr = removeKeys(count, ids, [&](REFGUID id) { return implementedKey(clsid) + "\\" + guidText(id); });
        if (FAILED(hr)) return hr;
        // The listing key goes with its last category.
        return resultOf(Registry::update([&](RegistryTree& tree) {
            const std::string key = implementedKey(clsid);
            // Deletes the listing only when it exists and no category remains under it; otherwise
            // reports success.
            return tree.hasKey(key) && tree.subkeys(key).empty() ? tree.deleteTree(key) : long(ERROR_SUCCESS);
        }));
    }

private:
    template <typename KeyOf>
    HRESULT removeKeys(ULONG count, const CATID* ids, KeyOf keyOf) {
        return resultOf(Registry::update([&](RegistryTree& tree) {
            for (ULONG i = 0; i < count; ++i) {
                const long r = tree.deleteTree(keyOf(ids[i]));
                // A key that is already gone counts as removed.
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return r;
            }
            return long(ERROR_SUCCESS);
        }));
    }
};

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_StdComponentCategoriesMgr)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The new object holds no reference, so the AddRef keeps it alive through QueryInterface. If
    // that call succeeds, the count ends at one, held by the caller. If it fails, the Release
    // drops the count to zero and deletes the object.
    auto* manager = new StdComponentCategoriesMgr;
    manager->AddRef();
    const HRESULT hr = manager->QueryInterface(iid, out);
    manager->Release();
    return hr;
}
