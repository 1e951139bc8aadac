/*
 * Wraps the browser's NPAPI function table, kept in one file-scope pointer. Each wrapper checks
 * that a table is kept, that its minor version is high enough where a call needs one, and that the
 * slot is non-null. Otherwise it returns an error code or null, or does nothing, instead of
 * calling. Until keepBrowserFuncs stores a table, no call reaches the browser.
 */
#include "plugin/BrowserFuncs.h"

#include <cstring>
#include <limits>

namespace {

NPNetscapeFuncs* kept = nullptr;

// Scripting calls need minor version ScriptingMinorVersion, 14, or more.
bool scripting() { return kept && browserMinorVersion() >= ScriptingMinorVersion; }

}  // namespace

void keepBrowserFuncs(NPNetscapeFuncs* funcs) { kept = funcs; }

NPNetscapeFuncs* browserFuncs() { return kept; }

// The minor version is the low byte of version, so 0x011B gives 27.
int browserMinorVersion() { return kept ? kept->version & 0xFF : 0; }

NPError NPN_GetURL(NPP instance, const char* url, const char* target) {
    if (!kept || !kept->geturl) return NPERR_INVALID_FUNCTABLE_ERROR;
    return kept->geturl(instance, url, target);
}

void* NPN_MemAlloc(uint32_t size) { return kept && kept->memalloc ? kept->memalloc(size) : nullptr; }

void NPN_MemFree(void* ptr) {
    // A null pointer is never handed to the browser's memfree.
    if (ptr && kept && kept->memfree) kept->memfree(ptr);
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
    if (!kept || !kept->setvalue) return NPERR_INVALID_FUNCTABLE_ERROR;
    return kept->setvalue(instance, variable, value);
}

NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    if (!kept || browserMinorVersion() < DestroyStreamMinorVersion || !kept->destroystream)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return kept->destroystream(instance, stream, reason);
}

NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData) {
    if (!kept || browserMinorVersion() < NotificationMinorVersion || !kept->geturlnotify)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return kept->geturlnotify(instance, url, target, notifyData);
}

void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers) {
    if (scripting() && kept->getstringidentifiers) kept->getstringidentifiers(names, nameCount, identifiers);
}

NPObject* NPN_CreateObject(NPP instance, NPClass* aClass) {
    return scripting() && kept->createobject ? kept->createobject(instance, aClass) : nullptr;
}

void NPN_SetException(NPObject* object, const NPUTF8* message) {
    if (scripting() && kept->setexception) kept->setexception(object, message);
}

char* copyToBrowserMemory(const char* text, size_t length) {
    // Keeps length + 1 within uint32_t, the allocator's size type; UINT32_MAX - 1 still fits.
    if (length >= std::numeric_limits<uint32_t>::max()) return nullptr;
    char* copy = static_cast<char*>(NPN_MemAlloc(uint32_t(length + 1)));
    if (!copy) return nullptr;
    // With length 0, text is not read and the copy is just the terminating zero.
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}
