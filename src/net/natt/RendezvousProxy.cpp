/*
 * Builds the proxy's timers and starts the session connect, and holds the request-side entry
 * points and the side resets. Owner requests throw unless the request side is Idle, and refuse a
 * peer that the answer side already holds. Otherwise they either send a reverse request or start
 * an own traversal that marks the side as initiator. Every reset goes through resetSide, which
 * returns the side to Idle and gives back its turn while keeping the peer, pool and listener.
 */
#include "net/natt/RendezvousProxy.h"

#include <algorithm>

#include "core/Exception.h"
#include "net/natt/NattMessages.h"

namespace kestiv {

RendezvousProxy::RendezvousProxy(Reactor* reactor, Ptr<NattMutex> mutex, i32 receiveBufferSize,
                                 i32 sendBufferSize, const sockaddr_in& localAddress,
                                 const sockaddr_in& serverAddress, Callbacks callbacks)
    : reactor_(reactor),
      localAddress_(localAddress),
      serverAddress_(serverAddress),
      callbacks_(callbacks),
      keepAliveTimer_(new Timer(reactor, makeCallback<&RendezvousProxy::onKeepAlive>(this))),
      reconnectTimer_(new Timer(reactor, makeCallback<&RendezvousProxy::onReconnect>(this))),
      lossTimer_(new Timer(reactor, makeCallback<&RendezvousProxy::onDeferredLoss>(this))),
      mutex_(std::move(mutex)),
      receiveBufferSize_(receiveBufferSize),
      sendBufferSize_(sendBufferSize) {
    connectSession();
}

RendezvousProxy::~RendezvousProxy() {
    // Nothing may call back into this object once it is gone: give the turns back, close every
    // stream (a closed stream delivers nothing more) and stop the timers.
    // The later ticket first: a waiting one is cancelled before the held one ends, so ending our
    // own turn can never grant the other side's.
    mutex_->release(std::max(answer_.ticket, request_.ticket));
    mutex_->release(std::min(answer_.ticket, request_.ticket));
    for (Side* side : {&answer_, &request_})
        if (side->reportStream) side->reportStream->close();
    if (sessionStream_) sessionStream_->close();
    // Cancelling keeps the keep-alive, reconnect and deferred-loss timers from firing into the
    // destroyed proxy.
    keepAliveTimer_->cancel();
    reconnectTimer_->cancel();
    lossTimer_->cancel();
}

// Only InProgress or Connected count as holding a peer; Idle does not.
bool RendezvousProxy::answerHolds(const EndPoint& peer) const {
    return (answer_.state == InProgress || answer_.state == Connected) && answer_.peer == peer;
}

void RendezvousProxy::RequestReverseTraversal(const EndPoint& peer) {
    if (request_.state != Idle)
        throw Exception("Tried to call RequestReverseTraversal when not Idle", __FILE__, __LINE__);
    // The refusal happens immediately, so a Ptr keeps the proxy alive through the owner's
    // callback.
    if (answerHolds(peer)) {
        Ptr<RendezvousProxy> self(this);
        callbacks_.onTraversalFailed(peer, false);
        return;
    }
    // The request side then waits in ReverseRequested until the peer's TraversalRequest arrives
    // and is handled by onTraversalRequest.
    sendMessage(natt::endPointMessage(natt::ReverseRequest, publicEndPoint_, peer));
    request_.peer = peer;
    request_.state = ReverseRequested;
}

void RendezvousProxy::RequestTraversal(const EndPoint& peer) {
    if (request_.state != Idle)
        throw Exception("Tried to call RequestTraversal when not Idle", __FILE__, __LINE__);
    if (answerHolds(peer)) {
        Ptr<RendezvousProxy> self(this);
        callbacks_.onTraversalFailed(peer, false);
        return;
    }
    startOwnTraversal(request_, peer);
}

void RendezvousProxy::RequestTraversal_reverse(const EndPoint& peer) {
    if (answer_.state != Idle)
        throw Exception("Tried to call RequestTraversal_reverse when not Idle", __FILE__, __LINE__);
    startOwnTraversal(answer_, peer);
}

// This side starts the traversal: it reports only once the peer's candidates are known.
void RendezvousProxy::startOwnTraversal(Side& side, const EndPoint& peer) {
    // Setting initiator to 1 makes onConnectTo defer the report until the peer's candidates
    // arrive. Both messages go out together, and the side is InProgress without waiting for a
    // reply.
    side.initiator = 1;
    side.peer = peer;
    side.state = InProgress;
    sendMessage(natt::endPointMessage(natt::TraversalRequest, publicEndPoint_, peer));
    sendMessage(natt::endPointMessage(natt::Accept, publicEndPoint_, peer));
}

void RendezvousProxy::abortAnswerSide() {
    // Without a registered session (NoSession or Lost) the side is left as it is, so an abort
    // cannot make it look Idle.
    if (answer_.state != NoSession && answer_.state != Lost) resetSide(answer_);
}

void RendezvousProxy::abortRequestSide() {
    if (request_.state != NoSession && request_.state != Lost) resetSide(request_);
}

void RendezvousProxy::resetSide(Side& side) {
    // Clears the flags and the initiator for the next traversal and drops any pending report
    // connect and report stream. The peer, the endpoints, the pool and the listener stay, and
    // reportConnect reuses the pool and listener.
    side.state = Idle;
    side.connectStarted = side.confirmReceived = side.connectDeferred = 0;
    side.targetReceived = false;
    side.connector.reset();
    if (side.reportStream) side.reportStream->close();
    side.reportStream.reset();
    side.initiator = 0;
    mutex_->release(side.ticket);
}

}  // namespace kestiv
