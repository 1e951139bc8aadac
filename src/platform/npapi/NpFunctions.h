// Browser plug-in interface: the two function tables (the browser's, handed to NP_Initialize, and
// the plug-in's, filled by NP_GetEntryPoints) and the three entry points a plug-in library exports.
// Entry order follows the interface browsers implement; slots the plug-in never calls keep their
// place as untyped pointers.
#pragma once

#include <cstdint>

#include "platform/npapi/NpRuntime.h"
#include "platform/npapi/NpTypes.h"

extern "C" {

// The plug-in's functions, called by the browser.
using NPP_NewProcPtr = NPError (*)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                   char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                         uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, NPPrint* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);

// The plug-in's table: NP_GetEntryPoints writes function pointers into it, and the browser then
// calls the instance and stream functions through them.
struct NPPluginFuncs {
    // The table's size in bytes. Together with `version`, it tells the other side which trailing
    // entries it may read.
    uint16_t size;
    // The high byte is the major version and the low byte the minor. With NP_VERSION_MAJOR 0 and
    // NP_VERSION_MINOR 16, the value is (0 << 8) | 16 = 16.
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // An untyped slot between urlnotify and getvalue. It keeps getvalue and setvalue at the
    // offsets where the browser reads them.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
};

// The browser's functions, called by the plug-in.
using NPN_GetURLProcPtr = NPError (*)(NPP instance, const char* url, const char* window);
using NPN_GetURLNotifyProcPtr = NPError (*)(NPP instance, const char* url, const char* window, void* notifyData);
using NPN_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPN_MemAllocProcPtr = void* (*)(uint32_t size);
using NPN_MemFreeProcPtr = void (*)(void* ptr);
using NPN_SetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPN_GetStringIdentifierProcPtr = NPIdentifier (*)(const NPUTF8* name);
using NPN_GetStringIdentifiersProcPtr = void (*)(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
using NPN_UTF8FromIdentifierProcPtr = NPUTF8* (*)(NPIdentifier identifier);
using NPN_CreateObjectProcPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPN_RetainObjectProcPtr = NPObject* (*)(NPObject* obj);
using NPN_ReleaseObjectProcPtr = void (*)(NPObject* obj);
using NPN_ReleaseVariantValueProcPtr = void (*)(NPVariant* variant);
using NPN_SetExceptionProcPtr = void (*)(NPObject* obj, const NPUTF8* message);
using NPN_UnusedProcPtr = void*;

// The browser's table, handed to NP_Initialize. Only the entries typed with a function signature
// are meant to be called; the rest are void* placeholders.
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    // Every placeholder keeps its position. Dropping or reordering one would shift every later
    // entry, so a call through memalloc, say, would reach a different browser function.
    NPN_UnusedProcPtr posturl;
    NPN_UnusedProcPtr requestread;
    NPN_UnusedProcPtr newstream;
    NPN_UnusedProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_UnusedProcPtr status;
    NPN_UnusedProcPtr uagent;
    // The allocator for memory handed back to the browser, such as the characters of a string
    // variant set with setString.
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_UnusedProcPtr memflush;
    NPN_UnusedProcPtr reloadplugins;
    NPN_UnusedProcPtr getJavaEnv;
    NPN_UnusedProcPtr getJavaPeer;
    // The `notifyData` passed here comes back in the plug-in's urlnotify entry for the same
    // request.
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_UnusedProcPtr posturlnotify;
    NPN_UnusedProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_UnusedProcPtr invalidaterect;
    NPN_UnusedProcPtr invalidateregion;
    NPN_UnusedProcPtr forceredraw;
    // Turns names into NPIdentifier handles, which NPClass operations such as hasMethod and invoke
    // receive. The plural form fills `identifiers` with `nameCount` handles in one call.
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_UnusedProcPtr getintidentifier;
    NPN_UnusedProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_UnusedProcPtr intfromidentifier;
    // createobject, retainobject and releaseobject manage NPObject::referenceCount on the
    // browser's side.
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_UnusedProcPtr invoke;
    NPN_UnusedProcPtr invokeDefault;
    NPN_UnusedProcPtr evaluate;
    NPN_UnusedProcPtr getproperty;
    NPN_UnusedProcPtr setproperty;
    NPN_UnusedProcPtr removeproperty;
    NPN_UnusedProcPtr hasproperty;
    NPN_UnusedProcPtr hasmethod;
    // Frees what a variant holds, such as a string's characters or an object reference.
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
};

// The library's exports: NP_GetEntryPoints fills the plug-in's table, NP_Initialize takes the
// browser's, NP_Shutdown ends the library's use.
NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
// These are declared inside extern "C", so their names are unmangled. The matching pointer types
// below let a loader look the exports up by name and call them.
NPError NP_Initialize(NPNetscapeFuncs* browserFuncs);
NPError NP_Shutdown();
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pluginFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* browserFuncs);
using NP_ShutdownFunc = NPError (*)();

}  // extern "C"
