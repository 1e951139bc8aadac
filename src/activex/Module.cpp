// The module's statics, built at load and destroyed at unload in reverse order, and the exports
// that the framework answers.
#include "activex/CactivexApp.h"
#include "activex/CactivexCtrl.h"
#include "activex/CactivexPropPage.h"
#include "activex/CoreInstanceTable.h"
#include "activex/Exports.h"
#include "activex/Resources.h"

CactivexApp theApp;
CactivexCtrl::CactivexCtrlFactory CactivexCtrl::factory;
CactivexPropPage::CactivexPropPageFactory CactivexPropPage::factory;
kestiv::ThreadMutex CoreInstanceTable::creationLock;

namespace {
CoreInstanceTable::UnloadRelease tableRelease;
}  // namespace

namespace {
// Last: starts the application once the statics above exist and ends it before they go.
AfxModuleLifetime lifetime(theApp, activexResources());
}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    return AfxDllGetClassObject(clsid, iid, out);
}

extern "C" HRESULT DllCanUnloadNow() { return AfxDllCanUnloadNow(); }
