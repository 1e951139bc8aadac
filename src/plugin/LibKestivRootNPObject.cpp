/*
 * Maps page script's property reads and method calls on one element's scripting object to that
 * element's KestivPluginCore. The object keeps only the core's serial, taken when it is built, and
 * looks the core up in PluginInstanceTable on every call. A call made after the element's core is
 * removed, or after the browser invalidated the object, finds no core and fails with a generic
 * error, which raises no exception. Engine starts go through the table so other cores' engines
 * stop first, and the fallback URL is checked here before the core sees it.
 */
#include "plugin/LibKestivRootNPObject.h"

#include <string>
#include <strings.h>

#include "plugin/KestivPluginCore.h"
#include "plugin/PluginInfo.h"
#include "plugin/PluginInstanceTable.h"

// RuntimeNPClass turns these names into identifiers in the same order, so each name's position
// must equal its Property enum value.
const NPUTF8* const LibKestivRootNPObject::propertyNames[propertyCount] = {"VersionInfo"};

// Positions must match the Method enum: "status" sits at index 5, which is ID_status, and a swap
// here would run the wrong case in invoke.
const NPUTF8* const LibKestivRootNPObject::methodNames[methodCount] = {
    "versionInfo", "getChannelBaseUrl", "unsubscribe", "httpFallbackRequest", "httpFallbackConnect",
    "status",      "bufsReceived",      "bufsMissing", "pctBuffered",         "bytesReceived",
};

namespace {

// A URL the browser may be asked to fetch for the relay: http:// or https://, bounded.
bool acceptableFallbackUrl(const NPString& url) {
    // NPString is counted, not NUL-terminated, so the length is checked first; this bounds the
    // copy below to MaxFallbackUrl (4096) bytes.
    if (url.UTF8Length > LibKestivRootNPObject::MaxFallbackUrl) return false;
    const std::string text(url.UTF8Characters, url.UTF8Length);
    return strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0;
}

}  // namespace

LibKestivRootNPObject::LibKestivRootNPObject(NPP npp, NPClass* aClass) : RuntimeNPObject(npp, aClass) {
    // The serial is read once, at construction; without a core in pdata, coreSerial stays 0.
    if (npp && npp->pdata) coreSerial = static_cast<KestivPluginCore*>(npp->pdata)->serial();
}

KestivPluginCore* LibKestivRootNPObject::core() const {
    // Invalidate clears instance, and the table returns null once the core with this serial has
    // been removed, so every caller must handle null.
    return instance ? PluginInstanceTable::instance().find(coreSerial) : nullptr;
}

int LibKestivRootNPObject::getProperty(int index, NPVariant* result) {
    // Any index other than VersionInfo, or a missing core, gives false with no exception.
    if (!core() || index != ID_VersionInfo) return INVOKERESULT_GENERIC_ERROR;
    stringResult(result, PluginVersion);
    return INVOKERESULT_NO_ERROR;
}

int LibKestivRootNPObject::invoke(int index, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    KestivPluginCore* c = core();
    if (!c) return INVOKERESULT_GENERIC_ERROR;
    switch (index) {
        case ID_versionInfo:
            if (argCount != 0) return INVOKERESULT_NO_SUCH_METHOD;
            stringResult(result, PluginVersion);
            return INVOKERESULT_NO_ERROR;
        case ID_getChannelBaseUrl:
            // Goes through the table, not c->startEngine, so every other core's engine is stopped
            // first; an empty URL on failure is still a successful call.
            stringResult(result, PluginInstanceTable::instance().startEngine(*c));
            return INVOKERESULT_NO_ERROR;
        case ID_unsubscribe:
            c->unsubscribe();
            setNull(*result);
            return INVOKERESULT_NO_ERROR;
        case ID_httpFallbackRequest:
            return fallbackRequest(*c, args, argCount, result);
        case ID_httpFallbackConnect:
            // A refused connect is a generic error: script sees false and no exception.
            return c->fallbackConnect() ? INVOKERESULT_NO_ERROR : INVOKERESULT_GENERIC_ERROR;
        case ID_status:
            setInt32(*result, c->status());
            return INVOKERESULT_NO_ERROR;
        case ID_bufsReceived:
            setInt32(*result, c->bufsReceived());
            return INVOKERESULT_NO_ERROR;
        case ID_bufsMissing:
            setInt32(*result, c->bufsMissing());
            return INVOKERESULT_NO_ERROR;
        case ID_pctBuffered:
            setInt32(*result, c->pctBuffered());
            return INVOKERESULT_NO_ERROR;
        case ID_bytesReceived:
            setInt32(*result, c->bytesReceived());
            return INVOKERESULT_NO_ERROR;
        // Reported with the text "No such method or arguments mismatch".
        default:
            return INVOKERESULT_NO_SUCH_METHOD;
    }
}

int LibKestivRootNPObject::invokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!core()) return INVOKERESULT_GENERIC_ERROR;
    return RuntimeNPObject::invokeDefault(args, argCount, result);
}

int LibKestivRootNPObject::fallbackRequest(KestivPluginCore& c, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result) {
    // A wrong argument count raises "No such method or arguments mismatch".
    if (argCount != 1) return INVOKERESULT_NO_SUCH_METHOD;
    // A non-string argument or a URL that is not http(s) or is too long raises "Invalid
    // arguments".
    if (args[0].type != NPVariantType_String || !acceptableFallbackUrl(args[0].value.stringValue))
        return INVOKERESULT_INVALID_ARGS;
    const NPString& url = args[0].value.stringValue;
    const std::string relayUrl = c.fallbackRequest(std::string(url.UTF8Characters, url.UTF8Length));
    // An empty relay URL means the core could not set up the listener.
    if (relayUrl.empty()) return INVOKERESULT_GENERIC_ERROR;
    stringResult(result, relayUrl);
    return INVOKERESULT_NO_ERROR;
}
