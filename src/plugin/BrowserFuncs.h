// The browser's function table as the plug-in keeps it, and the calls the plug-in makes through
// it. Each call honours the browser's version: a function its minor version lacks is not called.
// Browser thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/npapi/NpFunctions.h"

// Keeps `funcs` (null forgets it). The table must stay valid until it is forgotten.
void keepBrowserFuncs(NPNetscapeFuncs* funcs);
// The kept table, null when none.
NPNetscapeFuncs* browserFuncs();
// The kept table's minor version; 0 without a table.
int browserMinorVersion();

// Minor versions that brought the calls the plug-in needs beyond the first ones.
constexpr int DestroyStreamMinorVersion = 8;
constexpr int NotificationMinorVersion = 9;
constexpr int ScriptingMinorVersion = 14;

// Always available (given a table): fetch a URL into a stream for `instance`, memory, values.
NPError NPN_GetURL(NPP instance, const char* url, const char* target);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);

// Minor version 8: NPERR_INCOMPATIBLE_VERSION_ERROR below it.
NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason);

// Minor version 9: NPERR_INCOMPATIBLE_VERSION_ERROR below it. Fetches like NPN_GetURL; when the
// fetch has ended, with or without a stream, the browser calls NPP_URLNotify with `notifyData`.
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData);

// Minor version 14: below it NPN_CreateObject gives null and the other two do nothing.
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
NPObject* NPN_CreateObject(NPP instance, NPClass* aClass);
void NPN_SetException(NPObject* object, const NPUTF8* message);

// A zero-terminated copy of `length` bytes of `text` in browser memory; null when the browser
// cannot allocate it.
char* copyToBrowserMemory(const char* text, size_t length);
