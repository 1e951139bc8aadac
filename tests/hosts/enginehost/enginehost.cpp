// enginehost: plays the page and the browser module around one engine, for tests and the demo.
//
//   enginehost [--option value ...]      the engine's options; unknown ones are allowed
//
// Creates the engine on the main thread (as the page's getChannelBaseUrl does), runs it on a
// worker thread that swallows whatever escapes Control::run and then releases the engine, and
// prints, flushed at once:
//   url http://127.0.0.1:PORT/                once the engine runs
//   stat status=S received=R missing=M pct=P bytes=B sent=N written=W root=T late=L peers=F
//        tosent=O partners=Q testplayer=X     every second
//   ended                                      when the engine has been released
//   error TEXT                                 when creating it failed (exit status 2)
// Commands on standard input, one a line: "unsubscribe", "stop". SIGINT and SIGTERM stop the
// engine. The exit status is 0 once the engine is gone, 2 when it could not be created.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/ThreadMutex.h"
#include "engine/Control.h"

using namespace kestiv;

namespace {

volatile sig_atomic_t signalled = 0;

void onSignal(int) { signalled = 1; }

const auto Poll = std::chrono::milliseconds(100);

// The engine pointer and its lock, as a browser module keeps them.
struct Module {
    ThreadMutex engineLock;
    Ptr<Control> engine;
    std::atomic<bool> workerRunning{false};

    // The worker: runs the engine, swallows what escapes, releases it under the lock.
    void worker() {
        workerRunning = true;
        while (workerRunning) {
            Ptr<Control> running;
            {
                Guard<ThreadMutex> lock(engineLock);
                running = engine;
            }
            if (!running) {
                std::this_thread::sleep_for(Poll);
                continue;
            }
            try {
                running->run();
            } catch (const Exception& e) {
                std::fprintf(stderr, "enginehost: the engine ended: %s\n", e.what());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "enginehost: the engine ended: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "enginehost: the engine ended by an unknown exception\n");
            }
            // Reference counts are not atomic: every copy of the pointer changes under the lock.
            Guard<ThreadMutex> lock(engineLock);
            running.reset();
            engine.reset();
        }
    }
};

void printStat(Control& c) {
    const Control::Traffic t = c.traffic();
    std::printf("stat status=%d received=%d missing=%d pct=%d bytes=%d sent=%d written=%d root=%llu late=%llu "
                "peers=%llu tosent=%llu partners=%d testplayer=%llu\n",
                c.status(), c.bufsReceived(), c.bufsMissing(), c.pctBuffered(), c.bytesReceived(), c.bytesSent(),
                t.chunksWritten, (unsigned long long)t.chunksFromRoot, (unsigned long long)t.lateRequests,
                (unsigned long long)t.chunksFromPeers, (unsigned long long)t.chunksToPeers, t.partners,
                (unsigned long long)t.testPlayerBytes);
    std::fflush(stdout);
}

// One command from standard input, when a whole line is there; false at its end.
bool readCommand(Module& module, std::string& pending) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return true;
    char chunk[256];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, size_t(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        Guard<ThreadMutex> lock(module.engineLock);
        if (!module.engine) continue;
        if (line == "unsubscribe") module.engine->unsubscribe();
        if (line == "stop") module.engine->stop();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<char*> args(argv, argv + argc);
    Module module;
    std::thread worker([&] { module.worker(); });
    while (!module.workerRunning) std::this_thread::sleep_for(Poll);

    int status = 0;
    {
        Guard<ThreadMutex> lock(module.engineLock);
        try {
            module.engine = Control::create(int(args.size()), args.data(), true);
        } catch (const std::string& usage) {
            std::printf("error %s\n", usage.c_str());
            status = 2;
        } catch (const Exception& e) {
            std::printf("error %s\n", e.what());
            status = 2;
        }
    }
    if (status == 0) {
        u16 port = 0;
        for (bool waiting = true; waiting;) {
            {
                Guard<ThreadMutex> lock(module.engineLock);
                if (!module.engine || module.engine->isRunning()) {
                    if (module.engine) port = module.engine->httpPort();
                    waiting = false;
                }
            }
            if (waiting) std::this_thread::sleep_for(Poll);
        }
        if (port != 0) std::printf("url http://127.0.0.1:%u/\n", unsigned(port));
        std::fflush(stdout);

        std::string pending;
        bool input = true;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            if (signalled) {
                Guard<ThreadMutex> lock(module.engineLock);
                if (module.engine) module.engine->stop();
            }
            if (input) input = readCommand(module, pending);
            {
                Guard<ThreadMutex> lock(module.engineLock);
                if (!module.engine) break;
                if (std::chrono::steady_clock::now() >= next) {
                    printStat(*module.engine);
                    next += std::chrono::seconds(1);
                }
            }
            std::this_thread::sleep_for(Poll);
        }
        std::printf("ended\n");
        std::fflush(stdout);
    }
    module.workerRunning = false;
    worker.join();
    return status;
}
