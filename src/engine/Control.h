// Control: the streaming engine as the browser modules see it (create, run, stop, status).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "engine/Http.h"
#include "engine/MpegStreamer.h"
#include "engine/NullVideoPlayer.h"
#include "net/Network.h"
#include "overlay/DonetNode.h"
#include "overlay/ScampNode.h"

namespace kestiv {

// Starts the socket layer on construction and, on destruction, tears down the process-wide
// objects an engine creates (statistics reporter, node statistics, runtime settings, reactor)
// and ends the socket layer: the next engine starts from nothing. Internal to Control.
class EngineProcessObjects {
public:
    // Throws Exception "Failed to initialize socket layer, cannot continue kestiv client.".
    EngineProcessObjects();
    ~EngineProcessObjects();
    EngineProcessObjects(const EngineProcessObjects&) = delete;
    EngineProcessObjects& operator=(const EngineProcessObjects&) = delete;
};

// One engine per process. The browser thread creates it and may then call stop, isRunning,
// httpPort, unsubscribe, status and the counters at any time; run, every callback and the
// destruction happen on the module's worker thread. What other threads read is published by
// run after each pass of its loop, in atomics.
class Control : public PtrInterface<Control> {
public:
    enum State : int { Idle = 0, Connecting = 1, Connected = 2 };

    // Cumulative traffic figures for hosts that show the engine at work (any thread), brought
    // up to date ten times a second.
    struct Traffic {
        u64 chunksFromRoot = 0;    // frames the root sent, the late route included
        u64 lateRequests = 0;      // chunks asked for on the late route (CDN host or root)
        u64 chunksFromPeers = 0;
        u64 chunksToPeers = 0;
        int partners = 0;          // distinct members of the two membership views
        int chunksWritten = 0;     // chunks handed to the player
        u64 testPlayerBytes = 0;   // bytes the test player received, 0 without one
    };

    // Parses the options (argv[0] is the program name), starts the socket layer and builds the
    // engine, whose HTTP server listens at once. Throws the usage text as std::string (help,
    // bad buffer/id/httpPort/drop, unconsumed arguments unless `allowUnknown`), Exception for
    // the parser's own errors and for failures while building; nothing is left behind then.
    static Ptr<Control> create(int argc, char** argv, bool allowUnknown);
    // Throws the usage text with `message` as its first line (none when empty).
    [[noreturn]] static void usage(const std::string& message);

    Control(NodeId id, int buffer, u16 httpPort, int drop, const std::string& nullPlayerPath, int psx, int psy);
    // Leaves the overlay, releases everything in reverse order of building and tears the
    // process-wide objects down. Worker thread.
    ~Control() override;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The engine loop; returns after stop() (also one that came before run) or SHUTDOWN.
    // Exceptions from callbacks leave it.
    void run();
    // Any thread: run ends at its next check.
    void stop();
    bool isRunning() const { return running; }
    u16 httpPort() const { return httpPort_; }
    // Any thread: the stream writer stops at its next step.
    void unsubscribe();
    // -3 idle (or the last lookup error -20/-21/-22), 0 connecting, neighbours + 1 (at most
    // 1001) connected.
    int status() const;
    int neighbourCount() const { return publishedNeighbours; }
    int bufsReceived() const { return mpegStreamer->bufsReceived(); }
    int bufsMissing() const { return mpegStreamer->bufsMissing(); }
    int bytesReceived() const { return mpegStreamer->bytesReceived(); }
    int bytesSent() const { return mpegStreamer->bytesSent(); }
    int pctBuffered() const { return publishedPctBuffered; }
    Traffic traffic() const;

    // Worker thread only (and tests).
    int state() const { return state_; }
    const std::string& lastError() const { return lastError_; }
    const std::string& rootSpec() const { return rootSpec_; }
    const NodeId& rootId() const { return rootId_; }
    Http& http() { return http_; }
    const Ptr<MpegStreamer>& streamer() const { return mpegStreamer; }
    const Ptr<DonetNode>& donet() const { return donetNode; }
    const Ptr<ScampNode>& scamp() const { return scampNode; }
    const Ptr<NullVideoPlayer>& testPlayer() const { return nullPlayer; }
    const std::shared_ptr<ClientNetwork>& network() const { return Network_; }

    // Connects to the root a lookup named: 0 started (or already connected to it), -1 failed.
    int connect(const std::string& rootSpec);
    // "a.b.c.d:control,data,nat": a dotted address and three ports 1..65535, each read up to its
    // first non-digit. False for anything else (`root` and `natPort` are then unchanged).
    static bool parseRootSpec(const std::string& spec, NodeId& root, u16& natPort);

private:
    int startRootConnection(const NodeId& root, int natPort);
    void leaveRoot();
    void onRootState(int status);
    void onChannelResolved(const std::string& rootSpec, int playerFd, const std::string& channel);
    void onUnsubscribe();
    void onShutdown();
    void onPlayerReplaced();
    void onStreamerStopped();
    void endStream();
    void publish();
    void tallyTraffic();

    // Declared first so that it is destroyed last, after everything that uses the reactor.
    EngineProcessObjects processObjects;
    std::atomic<int> state_{Idle};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::shared_ptr<ClientNetwork> Network_;
    Ptr<ScampNode> scampNode;
    Ptr<DonetNode> donetNode;
    Ptr<MpegStreamer> mpegStreamer;
    Http http_;
    std::string rootSpec_;
    NodeId rootId_;
    Ptr<NullVideoPlayer> nullPlayer;
    std::string lastError_;
    u16 httpPort_;

    std::atomic<int> publishedNeighbours{0};
    std::atomic<int> publishedLookupError{0};
    std::atomic<int> publishedPctBuffered{0};
    std::atomic<u64> chunksFromRoot{0};
    std::atomic<u64> lateRequests{0};
    std::atomic<u64> chunksFromPeers{0};
    std::atomic<u64> chunksToPeers{0};
    // The counters last seen in the node statistics, which restart from zero at every report:
    // only their growth is added to the totals above.
    struct Seen {
        u32 received = 0;
        u32 sent = 0;
    };
    std::map<NodeId, Seen> seen;
    u32 seenLateFetches = 0;
    TimeValue nextTally;
};

}  // namespace kestiv
