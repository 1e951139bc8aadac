// The component categories manager and the in-process creation of the platform's classes.
#pragma once

#include "platform/com/Interfaces.h"

// Creates an object of one of the platform's own classes: only
// CLSID_StdComponentCategoriesMgr (asked for as ICatRegister or IUnknown) exists here.
// REGDB_E_CLASSNOTREG for any other class, CLASS_E_NOAGGREGATION with an `outer`.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// What the manager records (HKEY_CLASSES_ROOT):
//   Component Categories\{catid}                    value "<lcid in hex>" = description
//   CLSID\{clsid}\Implemented Categories\{catid}    a key per category a class implements
// Registry failures come back as HRESULT_FROM_WIN32 of the registry's result; removing a listing
// that is not there succeeds.
