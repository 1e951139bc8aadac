// LibKestivRootNPObject: the scriptable object of one embedded element: the "VersionInfo"
// property and the methods page script calls to start the engine, read its state and set up the
// HTTP fallback relay.
#pragma once

#include "core/Types.h"
#include "plugin/RuntimeNPObject.h"

class KestivPluginCore;

// Browser thread only. Acts on the element's core while the element exists; once the element is
// gone (or the browser invalidated the object) every call fails without an exception.
class LibKestivRootNPObject : public RuntimeNPObject {
public:
    enum Property { ID_VersionInfo, propertyCount };
    enum Method {
        ID_versionInfo,
        ID_getChannelBaseUrl,
        ID_unsubscribe,
        ID_httpFallbackRequest,
        ID_httpFallbackConnect,
        ID_status,
        ID_bufsReceived,
        ID_bufsMissing,
        ID_pctBuffered,
        ID_bytesReceived,
        methodCount
    };
    static const NPUTF8* const propertyNames[propertyCount];
    static const NPUTF8* const methodNames[methodCount];

    // The longest fallback source URL accepted.
    static constexpr kestiv::u32 MaxFallbackUrl = 4096;

    LibKestivRootNPObject(NPP instance, NPClass* aClass);

    int getProperty(int index, NPVariant* result) override;
    int invoke(int index, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    // The base's, while the element exists.
    int invokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;

private:
    // The element's core; null when the object is invalidated or the element is gone.
    KestivPluginCore* core() const;
    int fallbackRequest(KestivPluginCore& core, const NPVariant* args, uint32_t argCount, NPVariant* result);

    kestiv::u64 coreSerial = 0;  // the serial of the core this object was made for
};
