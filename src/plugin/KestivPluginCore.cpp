#include "plugin/KestivPluginCore.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "plugin/BrowserFuncs.h"
#include "plugin/LibKestivRootNPObject.h"
#include "plugin/RuntimeNPClass.h"

namespace {

char programName[] = "kestivPlugin";

std::atomic<kestiv::u64> lastSerial{0};

// The step of every wait between the two threads.
constexpr auto PollStep = std::chrono::milliseconds(100);
constexpr int PollsPerSecond = 10;

}  // namespace

kestiv::u64 KestivPluginCore::Wakeup::current() {
    std::lock_guard<std::mutex> hold(lock);
    return generation;
}

void KestivPluginCore::Wakeup::notify() {
    {
        std::lock_guard<std::mutex> hold(lock);
        ++generation;
    }
    changed.notify_all();
}

bool KestivPluginCore::Wakeup::wait(kestiv::u64 seen) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, PollStep, [&] { return generation != seen; });
}

template <typename Done>
bool KestivPluginCore::waitUntil(Done done, int seconds) {
    for (int polls = seconds * PollsPerSecond;;) {
        const kestiv::u64 seen = wakeup.current();  // before looking: a notice in between is not lost
        if (done()) return true;
        if (!wakeup.wait(seen) && seconds >= 0 && --polls < 0) return false;
    }
}

KestivPluginCore::KestivPluginCore(NPP npp) : instance(npp), serial_(++lastSerial) {}

KestivPluginCore::~KestivPluginCore() {
    drain.stop();
    {
        kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
        if (engine) engine->stop();
    }
    workerRunning = false;
    wakeup.notify();
    if (thread.joinable()) thread.join();
    {
        kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
        engine.reset();  // when the worker ended before it took the engine up
    }
    if (args) {
        for (int i = 1; i < argCount; ++i) NPN_MemFree(args[i]);
        NPN_MemFree(args);
    }
}

NPError KestivPluginCore::init(int16_t argc, char* argn[], char* argv[]) {
    try {
        npClass = RuntimeNPClass<LibKestivRootNPObject>::getClass();
        const int attributes = argc > 0 ? argc : 0;
        args = static_cast<char**>(NPN_MemAlloc(uint32_t(sizeof(char*)) * uint32_t(2 * attributes + 1)));
        if (!args) return NPERR_GENERIC_ERROR;
        argCount = 2 * attributes + 1;
        std::memset(args, 0, sizeof(char*) * size_t(argCount));
        args[0] = programName;
        for (int i = 0; i < attributes; ++i) {
            const char* name = argn && argn[i] ? argn[i] : "";
            const char* value = argv && argv[i] ? argv[i] : "";
            const size_t nameLength = std::strlen(name);
            args[2 * i + 1] = static_cast<char*>(NPN_MemAlloc(uint32_t(nameLength + 3)));
            if (!args[2 * i + 1]) return NPERR_GENERIC_ERROR;
            std::memcpy(args[2 * i + 1], "--", 2);
            std::memcpy(args[2 * i + 1] + 2, name, nameLength + 1);
            args[2 * i + 2] = copyToBrowserMemory(value, std::strlen(value));
            if (!args[2 * i + 2]) return NPERR_GENERIC_ERROR;
        }
        thread = std::thread([this] { work(); });
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
    waitUntil([this] { return workerRunning.load(); }, -1);
    return NPERR_NO_ERROR;
}

void KestivPluginCore::work() {
    workerRunning = true;
    wakeup.notify();
    while (workerRunning) {
        const kestiv::u64 seen = wakeup.current();
        kestiv::Ptr<kestiv::Control> running;
        {
            kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
            running = engine;
        }
        if (!running) {
            wakeup.wait(seen);  // a new engine or the end of the core
            continue;
        }
        // Whatever escapes ends this engine only; the worker waits for the next one.
        try {
            running->run();
        } catch (const std::exception& e) {  // kestiv::Exception among them
            std::fprintf(stderr, "npkestiv: the engine ended: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "npkestiv: the engine ended by an unknown exception\n");
        }
        // The last reference goes here: the engine's teardown runs on this thread, under the lock,
        // so the browser thread sees the pointer null only once the teardown has finished.
        {
            kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
            running.reset();
            engine.reset();
        }
        wakeup.notify();
    }
}

bool KestivPluginCore::stopAndWait(int seconds) {
    {
        kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
        if (!engine) return true;
        engine->stop();
    }
    return waitUntil([this] { return !hasEngine(); }, seconds);
}

std::string KestivPluginCore::startEngine() {
    if (!stopAndWait()) return "";
    {
        kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
        try {
            engine = kestiv::Control::create(argCount, args, true);
        } catch (...) {  // the usage text, an Exception, anything else: no engine
            return "";
        }
    }
    wakeup.notify();
    std::string url;
    const bool settled = waitUntil(
        [&] {
            kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
            if (!engine) return true;  // it ran and ended already
            if (!engine->isRunning()) return false;
            url = "http://127.0.0.1:" + std::to_string(engine->httpPort()) + "/";
            return true;
        },
        WaitSeconds);
    if (!settled) {
        // Never ran: stopped now, the worker releases it as soon as it takes it up.
        kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
        if (engine) engine->stop();
    }
    return url;
}

template <typename Reader>
int KestivPluginCore::readEngine(int none, Reader reader) {
    kestiv::Guard<kestiv::ThreadMutex> lock(engineLock);
    return engine ? reader(*engine) : none;
}

void KestivPluginCore::unsubscribe() {
    readEngine(0, [](kestiv::Control& c) {
        c.unsubscribe();
        return 0;
    });
}

int KestivPluginCore::status() {
    return readEngine(-1, [](kestiv::Control& c) { return c.isRunning() ? c.status() : -2; });
}

int KestivPluginCore::bufsReceived() {
    return readEngine(0, [](kestiv::Control& c) { return c.bufsReceived(); });
}

int KestivPluginCore::bufsMissing() {
    return readEngine(0, [](kestiv::Control& c) { return c.bufsMissing(); });
}

int KestivPluginCore::pctBuffered() {
    return readEngine(0, [](kestiv::Control& c) { return c.pctBuffered(); });
}

int KestivPluginCore::bytesReceived() {
    return readEngine(0, [](kestiv::Control& c) { return c.bytesReceived(); });
}

bool KestivPluginCore::hasEngine() {
    return readEngine(0, [](kestiv::Control&) { return 1; }) != 0;
}

std::string KestivPluginCore::fallbackRequest(const std::string& url) {
    drain.stop();
    fallbackReader.reset();
    fetchRequested = false;
    if (NPStream* open = fallbackStream) {
        fallbackStream = nullptr;
        NPN_DestroyStream(instance, open, NPRES_USER_BREAK);
    }
    fallbackUrl = url;
    fallbackReader = new kestiv::HttpFallbackReader;
    return fallbackReader->listen();
}

bool KestivPluginCore::fallbackConnect() {
    kestiv::Ptr<kestiv::HttpFallbackReader> reader = fallbackReader;
    if (!reader || !reader->waitForPlayer(3)) return false;
    // The fetch is pending before the browser is asked: a browser may open its stream, or
    // notify its end, from inside the call.
    fetchRequested = true;
    fetchNotified = true;
    // Only a notified fetch tells us when it failed before any stream came, and only its stream
    // carries the fetch's number; without the notification such a fetch leaves the relay waiting
    // for a stream until the next request, and the first stream that comes is taken for it.
    NPError asked = NPN_GetURLNotify(instance, fallbackUrl.c_str(), nullptr, notifyDataOf(++fetchNumber));
    if (asked == NPERR_INCOMPATIBLE_VERSION_ERROR) {
        fetchNotified = false;
        asked = NPN_GetURL(instance, fallbackUrl.c_str(), nullptr);
    }
    if (asked != NPERR_NO_ERROR) fetchRequested = false;
    return asked == NPERR_NO_ERROR;
}

void KestivPluginCore::fetchEnded(void* notifyData) {
    if (notifyData == notifyDataOf(fetchNumber)) fetchRequested = false;
}

void KestivPluginCore::streamStarted(NPStream* stream) {
    if (!stream || !fetchRequested || fallbackStream) return;
    // Another fetch's stream (one asked for earlier, whose relay was replaced) or one nobody
    // asked for: not taken, so refused at its first write.
    if (fetchNotified && stream->notifyData != notifyDataOf(fetchNumber)) return;
    fallbackStream = stream;
    fetchRequested = false;
}

int32_t KestivPluginCore::writeReady(NPStream* stream) {
    if (stream != fallbackStream || !stream) {
        refuseStream(stream);
        return 0;
    }
    kestiv::Ptr<kestiv::HttpFallbackReader> reader = fallbackReader;
    // Draining here as well keeps the relay moving while the browser holds its writes back.
    if (!reader || !reader->flush()) {
        endFetch(stream);
        return 0;
    }
    return reader->queuedRecords() <= MaxQueuedRecords ? WriteReadyBytes : 0;
}

int32_t KestivPluginCore::write(NPStream* stream, const char* data, int32_t len) {
    if (stream != fallbackStream || !stream) {
        refuseStream(stream);
        return 0;
    }
    kestiv::Ptr<kestiv::HttpFallbackReader> reader = fallbackReader;
    if (reader && len >= 0 && reader->write(data, len) == len) return len;
    endFetch(stream);
    return 0;
}

void KestivPluginCore::streamDestroyed(NPStream* stream, NPReason reason) {
    if (!stream || stream != fallbackStream) return;
    fallbackStream = nullptr;
    kestiv::Ptr<kestiv::HttpFallbackReader> reader = std::move(fallbackReader);
    // Payload the player has not taken yet is still part of a stream that ended normally.
    if (reader && reason == NPRES_DONE && reader->holdsPayload()) drain.start(std::move(reader), FinishSeconds);
    // Releasing the relay closes the player connection: the player sees the stream end.
}

void KestivPluginCore::endFetch(NPStream* stream) {
    fallbackStream = nullptr;
    fallbackReader.reset();
    if (stream) NPN_DestroyStream(instance, stream, NPRES_USER_BREAK);
}

void KestivPluginCore::refuseStream(NPStream* stream) {
    if (stream) NPN_DestroyStream(instance, stream, NPRES_USER_BREAK);
}
