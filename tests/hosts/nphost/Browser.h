// nphost's browser side: the function table handed to the plug-in (memory, identifiers, objects,
// exceptions, values, URL fetches and stream ends) and the bookkeeping tests read back.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/npapi/NpFunctions.h"

namespace nphost {

class Fetcher;

// One process-wide browser (the plug-in keeps a single table). Single-threaded.
class Browser {
public:
    static Browser& get();

    // The table for NP_Initialize, claiming interface version major.minor.
    NPNetscapeFuncs* table(int major, int minor);

    NPPluginFuncs plugin{};  // filled by NP_GetEntryPoints
    Fetcher* fetcher = nullptr;

    // Memory handed out by NPN_MemAlloc and not yet freed.
    size_t outstanding() const { return blocks.size(); }

    // Objects alive per instance, so that destroying an instance can invalidate them.
    std::map<NPP, std::set<NPObject*>> objects;
    void forgetInstanceObjects(NPP instance, bool invalidate);

    // The text of the last NPN_SetException, and whether one came since the last take.
    std::string takeException();

    // What the plug-in declared with NPN_SetValue, per instance: variable -> value.
    std::map<NPP, std::map<int, intptr_t>> values;

    bool refuseGetUrl = false;

    // Browser functions (also reachable through the table).
    static void* memAlloc(uint32_t size);
    static void memFree(void* p);
    static NPObject* createObject(NPP npp, NPClass* aClass);
    static NPObject* retainObject(NPObject* object);
    static void releaseObject(NPObject* object);
    static void releaseVariantValue(NPVariant* variant);
    static NPIdentifier stringIdentifier(const NPUTF8* name);

private:
    static NPError getUrl(NPP instance, const char* url, const char* target);
    static NPError getUrlNotify(NPP instance, const char* url, const char* target, void* notifyData);
    static NPError fetch(NPP instance, const char* url, const char* target, bool notify, void* notifyData);
    static NPError destroyStream(NPP instance, NPStream* stream, NPReason reason);
    static NPError setValue(NPP instance, NPPVariable variable, void* value);
    static void stringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* identifiers);
    static NPUTF8* utf8FromIdentifier(NPIdentifier identifier);
    static void setException(NPObject* object, const NPUTF8* message);

    NPNetscapeFuncs funcs{};
    std::set<void*> blocks;
    std::map<std::string, std::string*> identifiers;  // interned names, never freed
    std::map<NPObject*, NPP> objectInstance;
    std::string exception;
    bool exceptionRaised = false;
};

}  // namespace nphost
