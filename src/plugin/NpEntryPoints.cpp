// The library's three exports and the plug-in function table the browser calls. Every entry runs
// on the browser thread.
#include <cstdio>
#include <new>

#include "platform/npapi/NpFunctions.h"
#include "plugin/BrowserFuncs.h"
#include "plugin/KestivPluginCore.h"
#include "plugin/PluginInfo.h"
#include "plugin/PluginInstanceTable.h"

namespace {

NPPluginFuncs* pluginFuncs = nullptr;  // kept from NP_GetEntryPoints so NP_Initialize can complete it

// Null when the instance is null or New has not yet stored the core in pdata; every entry below
// treats that as having no core.
KestivPluginCore* coreOf(NPP instance) { return instance ? static_cast<KestivPluginCore*>(instance->pdata) : nullptr; }

// Order matters: room is checked before allocating, and the core is added before init so that a
// failed init can hand it to table.remove, which deletes it. pdata is set only after init
// succeeds.
NPError New(NPMIMEType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstanceTable& table = PluginInstanceTable::instance();
    // With all 1000 slots taken, no core is created and the browser is told memory ran out.
    if (!table.hasRoom()) return NPERR_OUT_OF_MEMORY_ERROR;
    auto* core = new (std::nothrow) KestivPluginCore(instance);
    if (!core) return NPERR_OUT_OF_MEMORY_ERROR;
    // Cannot fail here, because hasRoom just held and all these calls run on the browser thread.
    table.add(core);
    const NPError result = core->init(argc, argn, argv);
    if (result != NPERR_NO_ERROR) {
        table.remove(core);
        return result;
    }
    instance->pdata = core;
    NPN_SetValue(instance, NPPVpluginTransparentBool, nullptr);  // false: the plug-in is opaque
    return NPERR_NO_ERROR;
}

NPError Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (KestivPluginCore* core = coreOf(instance)) {
        // pdata is cleared before the core is deleted, so later entries for this instance find no
        // core instead of freed memory.
        instance->pdata = nullptr;
        PluginInstanceTable::instance().remove(core);
    }
    return NPERR_NO_ERROR;
}

NPError SetWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }

NPError NewStream(NPP instance, NPMIMEType, NPStream* stream, NPBool, uint16_t*) {
    KestivPluginCore* core = coreOf(instance);
    if (!core) return NPERR_INVALID_INSTANCE_ERROR;
    // Every stream is accepted here; streamStarted decides whether it feeds the relay, and any
    // other stream is ended later.
    core->streamStarted(stream);
    return NPERR_NO_ERROR;
}

NPError DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    // Without a core, the stream is ignored and success is still returned.
    if (KestivPluginCore* core = coreOf(instance)) core->streamDestroyed(stream, reason);
    return NPERR_NO_ERROR;
}

void StreamAsFile(NPP, NPStream*, const char*) {}

int32_t WriteReady(NPP instance, NPStream* stream) {
    KestivPluginCore* core = coreOf(instance);
    // Returning 0 without a core tells the browser to deliver nothing now.
    return core ? core->writeReady(stream) : 0;
}

int32_t Write(NPP instance, NPStream* stream, int32_t, int32_t len, void* buffer) {
    KestivPluginCore* core = coreOf(instance);
    // The offset is ignored, because the relay takes the data in arrival order.
    return core ? core->write(stream, static_cast<const char*>(buffer), len) : 0;
}

void Print(NPP instance, NPPrint* print) {
    // In full-page mode, pluginPrinted set to false tells the browser the plug-in did not print.
    if (coreOf(instance) && print && print->mode == NP_FULL) print->print.fullPrint.pluginPrinted = false;
}

// Only installed when NP_Initialize finds a browser new enough for notification.
void UrlNotify(NPP instance, const char*, NPReason, void* notifyData) {
    if (KestivPluginCore* core = coreOf(instance)) core->fetchEnded(notifyData);
}

NPError GetValue(NPP instance, NPPVariable variable, void* value) {
    switch (variable) {
        // Name and description are answered without looking for a core, so the browser can ask
        // before any element exists.
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = PluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString: {
            // Static, because the browser keeps the returned pointer; snprintf truncates the text
            // to 999 characters plus the terminator.
            static char description[1000];
            std::snprintf(description, sizeof description,
                          "Version %s, %s: live video from a peer-to-peer channel, handed to a local media "
                          "player (%s, .%s)",
                          PluginVersion, PluginName, PluginMimeType, PluginFileExtension);
            *static_cast<const char**>(value) = description;
            return NPERR_NO_ERROR;
        }
        default:
            break;
    }
    KestivPluginCore* core = coreOf(instance);
    if (!core) return NPERR_INVALID_INSTANCE_ERROR;
    // Each request creates a new scripting object; without a class from init, the request fails
    // with a generic error.
    if (variable == NPPVpluginScriptableNPObject && core->scriptClass()) {
        *static_cast<NPObject**>(value) = NPN_CreateObject(instance, core->scriptClass());
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

}  // namespace

extern "C" {

// Major version in the high byte, minor in the low byte.
NPError NP_GetEntryPoints(NPPluginFuncs* funcs) {
    if (!funcs) return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = uint16_t(NP_VERSION_MAJOR << 8 | NP_VERSION_MINOR);
    funcs->newp = New;
    funcs->destroy = Destroy;
    funcs->setwindow = SetWindow;
    funcs->newstream = NewStream;
    funcs->destroystream = DestroyStream;
    funcs->asfile = StreamAsFile;
    funcs->writeready = WriteReady;
    funcs->write = Write;
    funcs->print = Print;
    funcs->event = nullptr;
    funcs->getvalue = GetValue;
    pluginFuncs = funcs;
    return NPERR_NO_ERROR;
}

NPError NP_Initialize(NPNetscapeFuncs* browser) {
    if (!browser) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The browser's table is kept before the version check, so it stays kept even when an
    // incompatible version is reported.
    keepBrowserFuncs(browser);
    // Only a newer major version is refused; the same or an older major is accepted.
    if ((browser->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // When NP_GetEntryPoints has not run yet, pluginFuncs is null and no notification entry is
    // installed; the core then matches the first stream that comes.
    if ((browser->version & 0xFF) >= NotificationMinorVersion && pluginFuncs) {
        pluginFuncs->urlnotify = UrlNotify;
        pluginFuncs->javaClass = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError NP_Shutdown() {
    // Forgets the browser's table; no entry may call the browser after this.
    keepBrowserFuncs(nullptr);
    return NPERR_NO_ERROR;
}

}  // extern "C"
