// KestivPluginCore: the plug-in's side of one embedded element: the worker thread that runs its
// engines one after another, the engine's argument vector built from the element's attributes,
// and the element's HTTP fallback relay with the browser stream that feeds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/Ptr.h"
#include "core/ThreadMutex.h"
#include "core/Types.h"
#include "engine/Control.h"
#include "platform/npapi/NpFunctions.h"
#include "plugin/FallbackDrain.h"
#include "plugin/HttpFallbackReader.h"

// Created and destroyed by the plug-in's instance entries on the browser thread; every method
// runs on the browser thread. The worker thread runs Control::run and each engine's teardown.
class KestivPluginCore {
public:
    explicit KestivPluginCore(NPP instance);
    // Stops the engine, ends the worker thread and waits for it (an engine's teardown included),
    // ends the relay (a drain included) and frees the argument vector.
    virtual ~KestivPluginCore();
    KestivPluginCore(const KestivPluginCore&) = delete;
    KestivPluginCore& operator=(const KestivPluginCore&) = delete;

    // Takes the scriptable object's class, builds the argument vector ("kestivPlugin", then for
    // every attribute "--" and its name followed by its value; a missing value counts as "") and
    // starts the worker thread, returning once it runs. NPERR_GENERIC_ERROR when the browser
    // cannot allocate the vector, the thread cannot be started or anything else fails.
    NPError init(int16_t argc, char* argn[], char* argv[]);

    // Stops the engine, if any, and waits until the worker has released it (its teardown done).
    // False when that takes longer than `seconds`.
    bool stopAndWait(int seconds = WaitSeconds);
    // Stops this core's engine, creates a new one from the argument vector (unknown options
    // allowed) and waits until the worker runs it: "http://127.0.0.1:<port>/", or "" when no
    // engine could be created, it ended before it ran, or a wait took longer than WaitSeconds.
    // The caller stops every other core's engine first (PluginInstanceTable::stopAll).
    std::string startEngine();
    // The engine's player output stops at its next step; nothing without an engine.
    void unsubscribe();
    // -1 without an engine, -2 while it does not run, else the engine's status.
    int status();
    // The engine's counters, 0 without an engine.
    int bufsReceived();
    int bufsMissing();
    int pctBuffered();
    int bytesReceived();
    // True while the core holds an engine.
    bool hasEngine();

    NPP npp() const { return instance; }
    NPClass* scriptClass() const { return npClass; }
    // A number no other core of this process has had: scripting objects find their core by it,
    // so an object that outlives its element never reaches a core that took its place.
    kestiv::u64 serial() const { return serial_; }
    int argumentCount() const { return argCount; }
    char* const* arguments() const { return args; }

    // Replaces the relay: releases the current one (closing its sockets; a drain still running
    // ends too), ends a running fetch, keeps `url` and listens for a player. Returns the URL the
    // player is to open, "" when the listener cannot be set up.
    std::string fallbackRequest(const std::string& url);
    // Waits up to 3 s for the player, then asks the browser to fetch the kept URL into a stream
    // for this element (with notification when the browser has it). False without a relay,
    // without a player or when the browser refuses.
    bool fallbackConnect();
    // The browser has ended the fetch it notifies with `notifyData` (NPP_URLNotify). When that is
    // the current fallback fetch and its stream has not come, it never will: no later stream is
    // taken for it. The end of an earlier fetch changes nothing.
    void fetchEnded(void* notifyData);

    // The plug-in's stream entries. Only the stream of the fetch fallbackConnect asked for feeds
    // the relay: the one whose notifyData is that fetch's, or, from a browser without
    // notification, the first stream that comes while the fetch waits for one. Any other stream
    // is ended at its first write-ready or write. When the fetch ends normally (NPRES_DONE),
    // the player still gets the payload queued for it before its connection closes: that drains
    // on a thread of its own, which gives up after FinishSeconds without progress. Any other
    // reason drops the queued payload and closes the player's connection. Neither waits.
    void streamStarted(NPStream* stream);
    int32_t writeReady(NPStream* stream);
    int32_t write(NPStream* stream, const char* data, int32_t len);
    void streamDestroyed(NPStream* stream, NPReason reason);

    kestiv::HttpFallbackReader* fallbackRelay() const { return fallbackReader.get(); }

    // What the browser may deliver per write-ready promise, and the queue length that holds it off.
    static constexpr int32_t WriteReadyBytes = 30720;
    static constexpr int MaxQueuedRecords = 10;
    // How long the end of a fetch waits for a player that takes none of the last payload bytes.
    static constexpr int FinishSeconds = 3;
    // The bound of the waits for an engine to be released and for a new one to run.
    static constexpr int WaitSeconds = 30;

private:
    // How the two threads wake each other: the worker for a new engine or the core's end, the
    // browser thread for the worker's start or an engine released.
    class Wakeup {
    public:
        // The count of notices so far: taken before looking at what a wait is for.
        kestiv::u64 current();
        void notify();
        // Waits for a notice after `seen`, at most one poll step; false when none came.
        bool wait(kestiv::u64 seen);

    private:
        std::mutex lock;
        std::condition_variable changed;
        kestiv::u64 generation = 0;
    };

    // Waits until done() holds (true), or `seconds` have passed (false; never when negative).
    template <typename Done>
    bool waitUntil(Done done, int seconds);
    // The worker thread: runs the engines the browser thread stores, one after another, and
    // releases each when its run ends.
    void work();
    // Calls `reader` on the engine under the lock; `none` without an engine.
    template <typename Reader>
    int readEngine(int none, Reader reader);

    // The notifyData of the fallback fetch numbered `number`.
    static void* notifyDataOf(uintptr_t number) { return reinterpret_cast<void*>(number); }
    // Forgets the fetch stream, releases the relay and ends `stream` when given.
    void endFetch(NPStream* stream);
    // Ends a stream that does not feed the relay.
    void refuseStream(NPStream* stream);

    kestiv::Ptr<kestiv::HttpFallbackReader> fallbackReader;
    FallbackDrain drain;  // the end of the last relay whose fetch has ended
    std::string fallbackUrl;
    NPStream* fallbackStream = nullptr;
    bool fetchRequested = false;  // the browser has been asked for the fallback URL, no stream yet
    bool fetchNotified = false;   // the current fetch was asked with notification
    uintptr_t fetchNumber = 0;    // counts fallback fetches; the current one's is its notifyData
    NPClass* npClass = nullptr;
    NPP instance;
    // Ptr counts are not atomic: every copy or release of the engine pointer happens under engineLock.
    kestiv::Ptr<kestiv::Control> engine;
    kestiv::ThreadMutex engineLock;
    std::thread thread;
    std::atomic<bool> workerRunning{false};
    Wakeup wakeup;
    int argCount = 0;
    char** args = nullptr;
    kestiv::u64 serial_;
};
