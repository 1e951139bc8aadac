// KestivPluginCore: the plug-in's side of one embedded element: the engine's argument vector
// built from the element's attributes, and the element's HTTP fallback relay with the browser
// stream that feeds it.
#pragma once

#include <cstdint>
#include <string>

#include "core/Ptr.h"
#include "core/Types.h"
#include "platform/npapi/NpFunctions.h"
#include "plugin/HttpFallbackReader.h"

// Created and destroyed by the plug-in's instance entries on the browser thread; every method
// runs on the browser thread.
class KestivPluginCore {
public:
    explicit KestivPluginCore(NPP instance);
    // Releases the relay and frees the argument vector.
    virtual ~KestivPluginCore();
    KestivPluginCore(const KestivPluginCore&) = delete;
    KestivPluginCore& operator=(const KestivPluginCore&) = delete;

    // Takes the scriptable object's class and builds the argument vector: "kestivPlugin", then
    // for every attribute "--" and its name followed by its value (a missing value counts as "").
    // NPERR_GENERIC_ERROR when the browser cannot allocate the vector or anything else fails.
    NPError init(int16_t argc, char* argn[], char* argv[]);

    NPP npp() const { return instance; }
    NPClass* scriptClass() const { return npClass; }
    // A number no other core of this process has had: scripting objects find their core by it,
    // so an object that outlives its element never reaches a core that took its place.
    kestiv::u64 serial() const { return serial_; }
    int argumentCount() const { return argCount; }
    char* const* arguments() const { return args; }

    // Replaces the relay: releases the current one (closing its sockets), ends a running fetch,
    // keeps `url` and listens for a player. Returns the URL the player is to open, "" when the
    // listener cannot be set up.
    std::string fallbackRequest(const std::string& url);
    // Waits up to 3 s for the player, then asks the browser to fetch the kept URL into a stream
    // for this element. False without a relay, without a player or when the browser refuses.
    bool fallbackConnect();

    // The plug-in's stream entries. Only the stream of the fetch fallbackConnect asked for feeds
    // the relay; any other stream is ended at once. When the fetch ends, the player still gets
    // the payload queued for it (the wait gives up after FinishSeconds without progress) before
    // its connection closes.
    void streamStarted(NPStream* stream);
    int32_t writeReady(NPStream* stream);
    int32_t write(NPStream* stream, const char* data, int32_t len);
    void streamDestroyed(NPStream* stream);

    kestiv::HttpFallbackReader* fallbackRelay() const { return fallbackReader.get(); }

    // What the browser may deliver per write-ready promise, and the queue length that holds it off.
    static constexpr int32_t WriteReadyBytes = 30720;
    static constexpr int MaxQueuedRecords = 10;
    // How long the end of a fetch waits for a player that takes none of the last payload bytes.
    static constexpr int FinishSeconds = 3;

private:
    // Forgets the fetch stream, releases the relay and ends `stream` when given.
    void endFetch(NPStream* stream);
    // Ends a stream that does not feed the relay.
    void refuseStream(NPStream* stream);

    kestiv::Ptr<kestiv::HttpFallbackReader> fallbackReader;
    std::string fallbackUrl;
    NPStream* fallbackStream = nullptr;
    bool fetchRequested = false;  // the browser has been asked for the fallback URL, no stream yet
    NPClass* npClass = nullptr;
    NPP instance;
    int argCount = 0;
    char** args = nullptr;
    kestiv::u64 serial_;
};
