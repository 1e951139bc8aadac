/*
 * Keeps the module's lock count in one atomic counter and its factories in a singly linked list
 * guarded by a mutex, appended at construction and unlinked at destruction. Registration sets a
 * flag on each factory, and Find returns only flagged factories, so AfxDllGetClassObject hands out
 * class objects only after RegisterAll. References to a factory and every object it creates add to
 * the lock count, which AfxDllCanUnloadNow checks.
 */
#include "platform/com/ObjectFactory.h"

#include <mutex>

#include "platform/Process.h"

namespace {

std::atomic<long> appLocks{0};
std::mutex listMutex;
COleObjectFactory* firstFactory = nullptr;

}  // namespace

void AfxOleLockApp() { ++appLocks; }

void AfxOleUnlockApp() { --appLocks; }

// Both must hold: any lock or any running reaper keeps the module loaded.
BOOL AfxOleCanExitApp() { return appLocks.load() == 0 && kestiv::reapersRunning() == 0; }

COleObjectFactory::COleObjectFactory(REFCLSID clsid, CreateFunction create, BOOL multiInstance, const char* progId)
    : clsid_(clsid), create_(create), multiInstance_(multiInstance), progId_(progId) {
    std::lock_guard<std::mutex> lock(listMutex);
    // Walks to the last link so the list keeps construction order.
    COleObjectFactory** link = &firstFactory;
    while (*link) link = &(*link)->next_;
    *link = this;
}

COleObjectFactory::~COleObjectFactory() {
    std::lock_guard<std::mutex> lock(listMutex);
    for (COleObjectFactory** link = &firstFactory; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

BOOL COleObjectFactory::UpdateRegistryAll(BOOL registering) {
    BOOL all = TRUE;
    for (COleObjectFactory* f = firstFactory; f; f = f->next_) {
        if (f->UpdateRegistry(registering)) continue;
        all = FALSE;
        if (registering) break;
    }
    return all;
}

void COleObjectFactory::RegisterAll() {
    std::lock_guard<std::mutex> lock(listMutex);
    for (COleObjectFactory* f = firstFactory; f; f = f->next_) f->registered_ = true;
}

void COleObjectFactory::RevokeAll() {
    std::lock_guard<std::mutex> lock(listMutex);
    for (COleObjectFactory* f = firstFactory; f; f = f->next_) f->registered_ = false;
}

COleObjectFactory* COleObjectFactory::Find(REFCLSID clsid) {
    std::lock_guard<std::mutex> lock(listMutex);
    for (COleObjectFactory* f = firstFactory; f; f = f->next_) {
        if (f->registered_ && f->clsid_ == clsid) return f;
    }
    return nullptr;
}

HRESULT COleObjectFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG COleObjectFactory::AddRef() {
    AfxOleLockApp();
    return ++refs_;
}

ULONG COleObjectFactory::Release() {
    // The factory is never deleted; reaching zero only gives back its module lock.
    const ULONG left = --refs_;
    AfxOleUnlockApp();
    return left;
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* object = create_();
    if (!object) return E_OUTOFMEMORY;
    // Holds one reference across QueryInterface: on success the count goes from 1 to 2 and back to
    // 1, the caller's; on refusal Release takes it from 1 to 0.
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // frees the object when the interface was refused
    return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL lock) {
    if (lock) {
        AfxOleLockApp();
    } else {
        AfxOleUnlockApp();
    }
    return S_OK;
}

HRESULT AfxDllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    COleObjectFactory* factory = COleObjectFactory::Find(clsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(iid, out);
}

HRESULT AfxDllCanUnloadNow() { return AfxOleCanExitApp() ? S_OK : S_FALSE; }
