// Natt3Client: a client node's manager of NAT traversal (a control and a data engine).
#pragma once

#include <netinet/in.h>

#include <deque>
#include <memory>

#include "core/Callback.h"
#include "core/EndPoint.h"
#include "core/NodeId.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Timer.h"
#include "net/natt/NattMutex.h"
#include "net/natt/NattProbeCaller.h"
#include "net/natt/NattTraversalEngine.h"

namespace kestiv {

// One queued or current connection request.
struct ConnectionRequest {
    EndPoint control;
    EndPoint data;
    TimeValue lastRefused;   // 0: never refused
    TimeValue firstStarted;  // 0: never started

    bool none() const { return control.isZero() && data.isZero(); }
};

// Queues connection requests (newest first), runs one at a time, paces refused ones and hands
// each traversed pair of streams (control, data) to its owner; also completes traversals that
// peers start towards this node. Tells the owner once both sessions are registered, and then
// starts the port probe. Held through Ptr; worker thread only. Destroying it ends all traversal
// work without calling back.
class Natt3Client : public PtrInterface<Natt3Client> {
public:
    using ReadyCallback = Callback<void(Natt3Client*)>;
    // A pair of streams for a peer; both streams empty when the request failed.
    using PeerStreamsCallback = Callback<void(EndPoint, std::shared_ptr<PacketStream>, EndPoint,
                                              std::shared_ptr<PacketStream>)>;

    static constexpr size_t QueueLimit = 20;

    // Only the data engine's sockets get the buffer sizes. Both sessions start at once.
    Natt3Client(Reactor* reactor, int receiveBufferSize, int sendBufferSize, const sockaddr_in& local,
                const sockaddr_in& server, ReadyCallback ready, PeerStreamsCallback peerStreams);
    ~Natt3Client() override;
    Natt3Client(const Natt3Client&) = delete;
    Natt3Client& operator=(const Natt3Client&) = delete;

    // The node's public identity as the two sessions learned it (meaningful once ready).
    NodeId nodeId() const;
    // Queues a request for the peer's pair of endpoints unless the same pair is already queued.
    void requestConnection(const EndPoint& control, const EndPoint& data);
    // The request pacing interval: the root's setting, else 60 s.
    static TimeValue pacingInterval();

    const std::deque<ConnectionRequest>& queue() const { return queue_; }
    const ConnectionRequest& currentRequest() const { return current_; }
    bool direction() const { return direction_; }
    bool ready() const { return controlRegistered_ && dataRegistered_; }
    const Ptr<NattTraversalEngine>& controlEngine() const { return controlEngine_; }
    const Ptr<NattTraversalEngine>& dataEngine() const { return dataEngine_; }
    const Ptr<NattProbeCaller>& probeCaller() const { return probeCaller_; }
    const Ptr<NattMutex>& mutex() const { return mutex_; }

private:
    // The streams a side has collected so far.
    struct Pair {
        std::shared_ptr<PacketStream> controlStream, dataStream;
        EndPoint control, data;
    };

    // Engine callbacks; `control` tells which engine reported.
    void onControlRegistered(NattTraversalEngine*) { onRegistered(true); }
    void onDataRegistered(NattTraversalEngine*) { onRegistered(false); }
    void onControlStream(EndPoint p, std::shared_ptr<PacketStream> s, bool a) { onStream(true, p, s, a); }
    void onDataStream(EndPoint p, std::shared_ptr<PacketStream> s, bool a) { onStream(false, p, s, a); }
    void onControlConnecting(EndPoint p, bool a) { onConnecting(true, p, a); }
    void onDataConnecting(EndPoint p, bool a) { onConnecting(false, p, a); }
    void onControlFailed(EndPoint p, bool a) { onFailed(true, p, a); }
    void onDataFailed(EndPoint p, bool a) { onFailed(false, p, a); }
    void onControlRefused(EndPoint p, bool a) { onRefused(true, p, a); }
    void onDataRefused(EndPoint p, bool a) { onRefused(false, p, a); }

    void onRegistered(bool control);
    void onStream(bool control, const EndPoint& peer, std::shared_ptr<PacketStream> stream, bool answer);
    void onConnecting(bool control, const EndPoint& peer, bool answer);
    // Schedules the side's wait (answer or request timer) unless it runs already.
    void armSideWait(bool answer);
    void onFailed(bool control, const EndPoint& peer, bool answer);
    void onRefused(bool control, const EndPoint& peer, bool answer);
    void onAnswerTimeout(Timer* timer);
    void onRequestTimeout(Timer* timer);
    void onPacing(Timer* timer);

    // Queue (Natt3ClientQueue.cpp).
    void processQueue();
    void dropExpired();
    void startFront();
    void startDataTraversal();
    void reportFailed(const ConnectionRequest& request);
    // Hands the side's pair to the owner; `byControl`: the control stream completed it.
    void deliverPeerStreams(bool answer, bool byControl);
    void resetAnswerSide();
    void resetRequestSide();
    bool requestSideIdle(const Ptr<NattTraversalEngine>& engine) const;

    Reactor* reactor_;
    Ptr<NattTraversalEngine> controlEngine_;
    Ptr<NattTraversalEngine> dataEngine_;
    bool controlRegistered_ = false;
    bool dataRegistered_ = false;
    ReadyCallback ready_;
    PeerStreamsCallback peerStreams_;
    Ptr<Timer> answerTimer_;
    Ptr<Timer> requestTimer_;
    Ptr<Timer> pacingTimer_;
    Pair answer_;
    Pair request_;
    bool direction_ = true;  // true: the next request is forward
    std::deque<ConnectionRequest> queue_;
    ConnectionRequest current_;
    Ptr<NattMutex> mutex_;
    sockaddr_in local_;
    sockaddr_in server_;
    Ptr<NattProbeCaller> probeCaller_;
};

}  // namespace kestiv
