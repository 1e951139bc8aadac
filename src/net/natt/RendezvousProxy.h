// RendezvousProxy: one session with the root's rendezvous service and the client half of the
// NAT traversal handshake, for an answer side and a request side.
#pragma once

#include <netinet/in.h>

#include <memory>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/Connector.h"
#include "core/EndPoint.h"
#include "core/Listener.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "net/natt/NattMutex.h"
#include "net/natt/SocketPool.h"

namespace kestiv {

// Registers with the service (learning the node's public EndPoint), keeps the session alive and
// reconnects after a loss; serves the owner's traversal requests (request side) and the peers'
// (answer side); makes one report connection per agreed traversal from the side's pooled port and
// hands the peer's candidate endpoints to the owner. Every owner callback carries `answer`, true
// for the answer side. Held through Ptr; worker thread only. Destroying it closes the session,
// the report connections and the side listeners, and gives back its turns.
class RendezvousProxy : public PtrInterface<RendezvousProxy> {
public:
    enum State : i32 { NoSession = 0, Idle = 1, ReverseRequested = 2, InProgress = 3, Connected = 4, Lost = 5 };

    struct Callbacks {
        Callback<void(RendezvousProxy*)> onRegistered;  // first 0x3003 of a session
        Callback<void(EndPoint, bool)> onTraversalStarted;
        Callback<void(EndPoint, EndPoint, EndPoint, bool)> onRendezvousDone;  // peer, A, B
        Callback<void(EndPoint, bool)> onTraversalAborted;
        Callback<void(EndPoint, bool)> onTraversalFailed;
        Listener::AcceptCallback onAnswerAccept;  // the accepted socket passes to the owner
        Listener::AcceptCallback onRequestAccept;
    };

    // Starts the session connect at once. Buffer sizes of 0 or less leave the system's sizes.
    RendezvousProxy(Reactor* reactor, Ptr<NattMutex> mutex, i32 receiveBufferSize, i32 sendBufferSize,
                    const sockaddr_in& localAddress, const sockaddr_in& serverAddress, Callbacks callbacks);
    ~RendezvousProxy() override;
    RendezvousProxy(const RendezvousProxy&) = delete;
    RendezvousProxy& operator=(const RendezvousProxy&) = delete;

    // Request side, which must be Idle (else Exception): ask `peer` to traverse towards us
    // (0x3010), or start a traversal towards it (0x3011 and 0x3015). A peer that the answer side
    // holds in state 3 or 4 is refused at once through onTraversalFailed(peer, false).
    void RequestReverseTraversal(const EndPoint& peer);
    void RequestTraversal(const EndPoint& peer);
    // Answer side, which must be Idle (else Exception): start a traversal asked for by 0x3010.
    void RequestTraversal_reverse(const EndPoint& peer);

    // Resets the side back to Idle unless there is no registered session (state 0 or 5).
    void abortAnswerSide();
    void abortRequestSide();

    const EndPoint& publicEndPoint() const { return publicEndPoint_; }
    i32 answerState() const { return answer_.state; }
    i32 requestState() const { return request_.state; }
    i32 answerInitiator() const { return answer_.initiator; }
    i32 requestInitiator() const { return request_.initiator; }
    int answerTicket() const { return answer_.ticket; }
    int requestTicket() const { return request_.ticket; }
    Ptr<SocketPool> answerPool() const { return answer_.pool; }
    Ptr<SocketPool> requestPool() const { return request_.pool; }
    const std::shared_ptr<Listener>& answerListener() const { return answer_.listener; }
    const std::shared_ptr<Listener>& requestListener() const { return request_.listener; }
    bool sessionUp() const { return sessionStream_ != nullptr; }

private:
    struct Side {
        explicit Side(bool a) : answer(a) {}
        const bool answer;
        i32 state = NoSession;
        u8 connectStarted = 0;
        u8 confirmReceived = 0;
        u8 connectDeferred = 0;
        bool targetReceived = false;  // 0x3016 taken for this traversal
        EndPoint peer, candidateA, candidateB, target;
        Ptr<Connector> connector;
        std::shared_ptr<PacketStream> reportStream;
        std::shared_ptr<Listener> listener;
        Ptr<SocketPool> pool;
        int ticket = 0;
        i32 initiator = 0;
    };

    // Session (RendezvousSession.cpp).
    void connectSession();
    void onSessionConnected(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void onAddressClash();
    void sessionLost();
    void onSessionClosed(std::shared_ptr<PacketStream> stream, int fd);
    void onKeepAlive(Timer* timer);
    void onReconnect(Timer* timer);
    void onDeferredLoss(Timer* timer);
    bool sendMessage(Ptr<Buffer> message);

    // Messages (RendezvousMessages.cpp).
    void onSessionPacket(std::shared_ptr<PacketStream> stream, int fd, Ptr<Buffer> header, Ptr<Buffer> payload);
    void onRegisteredMessage(const Buffer& header);
    void onReverseRequest(const EndPoint& a, const EndPoint& b);
    void onTraversalRequest(const EndPoint& a, const EndPoint& b);
    void onAbortOrFail(u16 type, const EndPoint& peer);
    void onConnectTo(const EndPoint& peer, const EndPoint& echo, const EndPoint& target);
    void onCandidates(const EndPoint& peer, const EndPoint& b, const EndPoint& a);
    void beginTraversal(Side& side, const EndPoint& peer);
    void askTurn(Side& side);

    // Report connection (RendezvousReport.cpp).
    void onAnswerTurn(NattMutex* mutex, int ticket);
    void onRequestTurn(NattMutex* mutex, int ticket);
    void reportConnect(Side& side, int ticket);
    void onReportConnected(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void reportFailed(Side& side);
    void ignoreReportPacket(std::shared_ptr<PacketStream>, int, Ptr<Buffer>, Ptr<Buffer>) {}
    void ignoreReportClose(std::shared_ptr<PacketStream>, int) {}

    void resetSide(Side& side);
    void startOwnTraversal(Side& side, const EndPoint& peer);
    bool answerHolds(const EndPoint& peer) const;

    Reactor* reactor_;
    sockaddr_in localAddress_;
    sockaddr_in serverAddress_;
    Side answer_{true};
    Side request_{false};
    EndPoint publicEndPoint_;
    Ptr<Connector> sessionConnector_;
    std::shared_ptr<PacketStream> sessionStream_;
    Callbacks callbacks_;
    Ptr<Timer> keepAliveTimer_;
    Ptr<Timer> reconnectTimer_;
    Ptr<Timer> lossTimer_;  // a failed send counts as a loss, run from the reactor
    Ptr<NattMutex> mutex_;
    i32 receiveBufferSize_;
    i32 sendBufferSize_;
    int clashTries_ = 0;
    bool sending_ = false;  // inside PacketStream::send on the session
};

}  // namespace kestiv
