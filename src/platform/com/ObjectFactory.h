// COleObjectFactory: a module's class factories, the module's lock count, and the two exports a
// COM in-process server takes from its framework (class objects, unloading).
#pragma once

#include <atomic>

#include "platform/com/Interfaces.h"

// One static instance per creatable class of the module. The factories of a module form a list
// in construction order; the module's start-up registers them (RegisterAll), and only registered
// factories hand out objects.
class COleObjectFactory : public IClassFactory {
public:
    // `create` returns a new object holding no reference yet (count 0).
    using CreateFunction = IUnknown* (*)();

    COleObjectFactory(REFCLSID clsid, CreateFunction create, BOOL multiInstance, const char* progId);
    virtual ~COleObjectFactory();
    COleObjectFactory(const COleObjectFactory&) = delete;
    COleObjectFactory& operator=(const COleObjectFactory&) = delete;

    // Writes (TRUE) or removes (FALSE) the class's registry entries; TRUE on success.
    virtual BOOL UpdateRegistry(BOOL registering) = 0;

    // Every factory's UpdateRegistry in list order. Registering stops at the first failure;
    // removing goes on through every factory. TRUE when all succeeded.
    static BOOL UpdateRegistryAll(BOOL registering);
    static void RegisterAll();
    static void RevokeAll();
    // The registered factory of `clsid`, or null.
    static COleObjectFactory* Find(REFCLSID clsid);

    REFCLSID GetClassID() const { return clsid_; }
    const char* GetProgID() const { return progId_; }
    BOOL IsMultiInstance() const { return multiInstance_; }
    BOOL IsRegistered() const { return registered_; }

    // IUnknown: the factory is static; references to it keep the module loaded.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // IClassFactory
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT LockServer(BOOL lock) override;

private:
    CLSID clsid_;
    CreateFunction create_;
    BOOL multiInstance_;
    const char* progId_;
    bool registered_ = false;
    std::atomic<ULONG> refs_{0};
    COleObjectFactory* next_ = nullptr;
};

// The module's lock count: live objects, LockServer locks, references to factories and other
// work that needs the module's code.
void AfxOleLockApp();
void AfxOleUnlockApp();
// TRUE when no lock is held and every reaper thread the module started has been joined (it runs
// the module's code to its last instruction; see kestiv::reapersRunning).
BOOL AfxOleCanExitApp();

// The framework's halves of DllGetClassObject and DllCanUnloadNow.
HRESULT AfxDllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT AfxDllCanUnloadNow();
