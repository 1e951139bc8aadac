// Registry entries of a module's controls, property pages and type library.
#pragma once

#include "platform/com/ComTypes.h"

// Registration flags.
constexpr int afxRegInsertable = 0x0001;
constexpr int afxRegApartmentThreading = 0x0002;

// Registers the module's type library resource 1 (which must carry `tlid`) with the module's
// path and its folder as help folder. TRUE on success.
BOOL AfxOleRegisterTypeLib(REFGUID tlid);
// Removes that library version's registration for `lcid`. TRUE on success.
BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD major, WORD minor, LCID lcid);

// Records a control class, all or nothing (HKEY_CLASSES_ROOT):
//   <progId> = type name, <progId>\CLSID = {clsid}
//   CLSID\{clsid} = type name, with ProgID, InprocServer32 (module path, ThreadingModel
//   "Apartment" with afxRegApartmentThreading), ToolboxBitmap32 ("<module path>, <bitmap id>"),
//   MiscStatus ("0", and "1" = the status in decimal), TypeLib, Version ("major.minor"), Control,
//   and Insertable with afxRegInsertable.
// The type name is string resource `typeNameId`. TRUE on success.
BOOL AfxOleRegisterControlClass(REFCLSID clsid, const char* progId, UINT typeNameId, UINT bitmapId, int flags,
                                DWORD miscStatus, REFGUID tlid, WORD major, WORD minor);

// Records a property page class: CLSID\{clsid} = type name (string `typeNameId`), with
// InprocServer32 and its threading model, and, with a `progId`, the ProgID both ways.
BOOL AfxOleRegisterPropertyPageClass(REFCLSID clsid, UINT typeNameId, int flags, const char* progId);

// Removes CLSID\{clsid} and, with a `progId`, the ProgID's key. A class that is not registered
// counts as removed; FALSE when the registry refuses the change.
BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId);

// The class id registered for `progId` (CLSIDFromProgID); REGDB_E_CLASSNOTREG when there is none.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);

// The miscellaneous status registered for the class and `aspect` (its "MiscStatus\<aspect>" value,
// else its "MiscStatus" value); REGDB_E_CLASSNOTREG or REGDB_E_KEYMISSING when there is none.
HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD aspect, DWORD* status);

constexpr HRESULT REGDB_E_KEYMISSING = HRESULT(0x80040152u);
