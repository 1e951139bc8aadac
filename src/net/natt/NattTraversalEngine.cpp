/*
 * Builds the engine's per-side timers, wires every RendezvousProxy report to a member, and routes
 * owner requests, proxy reports and timer expiries into per-side handling. A request or the
 * proxy's traversal start arms the side's time limit once. A finished rendezvous starts candidate
 * connects at once for the initiator, or after candidateStartDelay otherwise. Aborts, failures and
 * the time limit all go through resetSide, which clears both the engine's side and the proxy's
 * side before the owner hears onFailed or onRefused.
 */
#include "net/natt/NattTraversalEngine.h"

#include "net/natt/NattTiming.h"

namespace kestiv {

NattTraversalEngine::NattTraversalEngine(Reactor* reactor, Ptr<NattMutex> mutex, i32 receiveBufferSize,
                                         i32 sendBufferSize, const sockaddr_in& localAddress,
                                         const sockaddr_in& serverAddress, Callbacks callbacks)
    : reactor_(reactor), callbacks_(callbacks), mutex_(mutex) {
    answer_.timeoutTimer = new Timer(reactor, makeCallback<&NattTraversalEngine::onAnswerTimeout>(this));
    request_.timeoutTimer = new Timer(reactor, makeCallback<&NattTraversalEngine::onRequestTimeout>(this));
    answer_.startTimer = new Timer(reactor, makeCallback<&NattTraversalEngine::onAnswerStart>(this));
    request_.startTimer = new Timer(reactor, makeCallback<&NattTraversalEngine::onRequestStart>(this));
    // Each proxy report lands in a member of this engine; the two accept callbacks receive sockets
    // taken in by the sides' listeners.
    RendezvousProxy::Callbacks reports;
    reports.onRegistered = makeCallback<&NattTraversalEngine::onProxyRegistered>(this);
    reports.onTraversalStarted = makeCallback<&NattTraversalEngine::onTraversalStarted>(this);
    reports.onRendezvousDone = makeCallback<&NattTraversalEngine::onRendezvousDone>(this);
    reports.onTraversalAborted = makeCallback<&NattTraversalEngine::onTraversalAborted>(this);
    reports.onTraversalFailed = makeCallback<&NattTraversalEngine::onTraversalFailed>(this);
    reports.onAnswerAccept = makeCallback<&NattTraversalEngine::onAnswerAccept>(this);
    reports.onRequestAccept = makeCallback<&NattTraversalEngine::onRequestAccept>(this);
    proxy_ = new RendezvousProxy(reactor, mutex, receiveBufferSize, sendBufferSize, localAddress, serverAddress,
                                 reports);
}

NattTraversalEngine::~NattTraversalEngine() {
    // Closes each side's candidate streams and cancels both of its timers, so no timer fires into
    // the destroyed engine.
    for (Side* side : {&answer_, &request_}) {
        dropCandidates(*side);
        side->timeoutTimer->cancel();
        side->startTimer->cancel();
    }
}

void NattTraversalEngine::requestReverseTraversal(const EndPoint& peer) { request(peer, true); }
void NattTraversalEngine::requestTraversal(const EndPoint& peer) { request(peer, false); }

void NattTraversalEngine::request(const EndPoint& peer, bool reverse) {
    // Holds a reference for the call, since onRefused, or the proxy's immediate onTraversalFailed,
    // reaches the owner, which may drop its own reference.
    Ptr<NattTraversalEngine> self(this);
    // Checking here first keeps the proxy's RequestTraversal calls from throwing, which they do
    // when the request side is not Idle.
    if (proxy_->requestState() != RendezvousProxy::Idle) {
        callbacks_.onRefused(peer, false);
        return;
    }
    // The limit is armed before the proxy call; an immediate refusal through onTraversalFailed
    // cancels it again in resetSide. A timer that is already armed keeps its earlier deadline.
    if (!request_.timeoutTimer->armed()) request_.timeoutTimer->schedule(NattTiming::current().traversalLimit);
    // Stored before the proxy call, so requestPeer() is already right during any report that the
    // call triggers.
    request_.peer = peer;
    if (reverse) proxy_->RequestReverseTraversal(peer);
    else proxy_->RequestTraversal(peer);
}

void NattTraversalEngine::resetAnswerSide() { resetSide(answer_); }
void NattTraversalEngine::resetRequestSide() { resetSide(request_); }

// Clears the accepted set and handedOver for the next traversal, then resets the matching proxy
// side, which gives back its turn, before closing the candidates. The peer and candidate endpoints
// stay for the owner to read.
void NattTraversalEngine::resetSide(Side& side) {
    side.accepted.clear();
    side.timeoutTimer->cancel();
    side.startTimer->cancel();
    side.handedOver = false;
    if (side.answer) proxy_->abortAnswerSide();
    else proxy_->abortRequestSide();
    dropCandidates(side);
}

void NattTraversalEngine::dropCandidates(Side& side) {
    side.connectors.clear();
    // The streams move to a local deque first, so side.streams is already empty while each close()
    // runs.
    std::deque<std::shared_ptr<PacketStream>> streams;
    streams.swap(side.streams);
    for (auto& stream : streams) stream->close();
}

void NattTraversalEngine::onProxyRegistered(RendezvousProxy*) {
    Ptr<NattTraversalEngine> self(this);
    callbacks_.onRegistered(this);
}

void NattTraversalEngine::onTraversalStarted(EndPoint peer, bool answer) {
    Side& side = sideOf(answer);
    side.peer = peer;
    // Arms only when not yet armed, so a request keeps the deadline set in request(). For example,
    // a 15 s limit armed at request time still ends 15 s after the request, not 15 s after this
    // report.
    if (!side.timeoutTimer->armed()) side.timeoutTimer->schedule(NattTiming::current().traversalLimit);
}

void NattTraversalEngine::onRendezvousDone(EndPoint peer, EndPoint a, EndPoint b, bool answer) {
    Side& side = sideOf(answer);
    side.rendezvousPeer = peer;
    side.candidateA = a;
    side.candidateB = b;
    // The peer's connect may have reached the side's listener already: nothing left to start.
    if (side.handedOver) return releaseTurn(side);
    // A nonzero initiator starts its connects at once. The other end waits candidateStartDelay
    // (500 ms by default) before onAnswerStart or onRequestStart starts them.
    const i32 initiator = answer ? proxy_->answerInitiator() : proxy_->requestInitiator();
    if (initiator) startCandidates(side);
    else side.startTimer->schedule(NattTiming::current().candidateStartDelay);
}

void NattTraversalEngine::onTraversalAborted(EndPoint peer, bool answer) {
    // The service's Abort ends as onFailed. The side is reset first, so the proxy side is Idle
    // again when the owner is called.
    Ptr<NattTraversalEngine> self(this);
    resetSide(sideOf(answer));
    callbacks_.onFailed(peer, answer);
}

void NattTraversalEngine::onTraversalFailed(EndPoint peer, bool answer) {
    // The service's Fail, or a failed report connect, ends as onRefused after the same reset.
    Ptr<NattTraversalEngine> self(this);
    resetSide(sideOf(answer));
    callbacks_.onRefused(peer, answer);
}

void NattTraversalEngine::onAnswerTimeout(Timer*) { onTimeLimit(answer_); }
void NattTraversalEngine::onRequestTimeout(Timer*) { onTimeLimit(request_); }

// The side's peer survives resetSide, so onFailed still names the peer whose traversal ran out of
// time.
void NattTraversalEngine::onTimeLimit(Side& side) {
    Ptr<NattTraversalEngine> self(this);
    resetSide(side);
    callbacks_.onFailed(side.peer, side.answer);
}

// Fired by the start timer that onRendezvousDone armed for a side that is not the initiator.
void NattTraversalEngine::onAnswerStart(Timer*) { startCandidates(answer_); }
void NattTraversalEngine::onRequestStart(Timer*) { startCandidates(request_); }

}  // namespace kestiv
