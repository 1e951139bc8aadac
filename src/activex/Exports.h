// The four functions libKestiv.so exports, as a COM in-process server does.
#pragma once

#include "platform/com/ComTypes.h"

extern "C" {
// Records the type library, the control and its property page, and lists the control as safe
// for initialisation and for scripting. S_OK, SELFREG_E_TYPELIB, SELFREG_E_CLASS, or a failing
// category step's HRESULT.
HRESULT DllRegisterServer();
// Removes what DllRegisterServer recorded except the categories themselves; every step runs, and
// the first failure is returned.
HRESULT DllUnregisterServer();
// The class object (factory) of the control or of its property page.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
// S_OK when no object, factory reference or lock is alive and the thread that reaps each relay
// helper has run its last code (it is joined here); else S_FALSE.
HRESULT DllCanUnloadNow();
}

using DllRegisterServerFunction = HRESULT (*)();
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
