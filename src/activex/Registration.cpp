// Self-registration: the type library, the class factories and the two safety categories.
#include <algorithm>

#include "activex/CactivexCtrl.h"
#include "activex/Exports.h"
#include "activex/TypeLibrary.h"
#include "platform/com/ComponentCategories.h"
#include "platform/com/ControlModule.h"
#include "platform/com/ControlRegistration.h"

namespace {

// The locale under which both category descriptions are recorded.
constexpr LCID categoryLocale = 0x409;

// Runs `action` on the standard component categories manager.
template <typename Action>
HRESULT withCategoryManager(Action action) {
    // A manager is created and released for each call, so every category step stands alone; if
    // creation fails, `action` never runs and that HRESULT is returned.
    ICatRegister* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return hr;
    hr = action(*manager);
    manager->Release();
    return hr;
}

// The UTF-8 description becomes a BSTR and is copied into the fixed field, cut rather than refused
// when long. For example, the 51-character initialising description is copied whole, with its zero
// at index 51.
HRESULT CreateComponentCategory(REFGUID catid, const char* description) {
    CATEGORYINFO info{catid, categoryLocale, {}};
    BStr text(bstrFromUtf8(description));
    const UINT length = std::min<UINT>(SysStringLen(text.get()), 127);  // the field's room, less the zero
    std::copy_n(text.get(), length, info.szDescription);
    info.szDescription[length] = 0;
    return withCategoryManager([&](ICatRegister& m) { return m.RegisterCategories(1, &info); });
}

HRESULT RegisterCLSIDInCategory(REFCLSID clsid, REFGUID catid) {
    return withCategoryManager([&](ICatRegister& m) { return m.RegisterClassImplCategories(clsid, 1, &catid); });
}

HRESULT UnRegisterCLSIDInCategory(REFCLSID clsid, REFGUID catid) {
    return withCategoryManager([&](ICatRegister& m) { return m.UnRegisterClassImplCategories(clsid, 1, &catid); });
}

}  // namespace

// Class registration failure rolls back the classes and type library, but a failing category step
// returns its HRESULT at once, leaving earlier steps recorded.
extern "C" HRESULT DllRegisterServer() {
    // When the module isn't ready, nothing is written.
    if (!AfxModuleReady()) return E_UNEXPECTED;
    if (!AfxOleRegisterTypeLib(LIBID_activexLib)) return SELFREG_E_TYPELIB;
    if (!COleObjectFactory::UpdateRegistryAll(TRUE)) {
        // Leave nothing half-registered: the classes written so far and the type library go.
        COleObjectFactory::UpdateRegistryAll(FALSE);
        AfxOleUnregisterTypeLib(LIBID_activexLib, activexLibMajor, activexLibMinor, activexLibLcid);
        return SELFREG_E_CLASS;
    }
    // Each category is created before the control is placed in it.
    HRESULT hr = CreateComponentCategory(CATID_SafeForInitializing, "Controls safely initializable from persistent data!");
    if (FAILED(hr)) return hr;
    hr = RegisterCLSIDInCategory(CLSID_activex, CATID_SafeForInitializing);
    if (FAILED(hr)) return hr;
    hr = CreateComponentCategory(CATID_SafeForScripting, "Controls safely  scriptable!");
    if (FAILED(hr)) return hr;
    hr = RegisterCLSIDInCategory(CLSID_activex, CATID_SafeForScripting);
    if (FAILED(hr)) return hr;
    return S_OK;
}

// Only the control's membership of the two categories is removed; the categories stay.
extern "C" HRESULT DllUnregisterServer() {
    if (!AfxModuleReady()) return E_UNEXPECTED;
    // Every step runs even when one before it failed; the first failure is the result.
    HRESULT first = S_OK;
    // Records only the first failing HRESULT; later failures are ignored.
    auto keep = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    // The type library call's bool result becomes SELFREG_E_TYPELIB on failure, like the class
    // step below it.
    keep(AfxOleUnregisterTypeLib(LIBID_activexLib, activexLibMajor, activexLibMinor, activexLibLcid)
             ? S_OK
             : SELFREG_E_TYPELIB);
    keep(COleObjectFactory::UpdateRegistryAll(FALSE) ? S_OK : SELFREG_E_CLASS);
    keep(UnRegisterCLSIDInCategory(CLSID_activex, CATID_SafeForInitializing));
    keep(UnRegisterCLSIDInCategory(CLSID_activex, CATID_SafeForScripting));
    return first;
}
