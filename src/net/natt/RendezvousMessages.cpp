// The session's message handler: registration and the traversal handshake of both sides.
#include "core/Packet.h"
#include "net/natt/NattHooks.h"
#include "net/natt/NattMessages.h"
#include "net/natt/NattTiming.h"
#include "net/natt/RendezvousProxy.h"

namespace kestiv {

// Packets from any stream other than the current session stream are dropped. On that stream, a
// packet of a non-NAT class counts as session loss, and so does anything other than Registered
// before registration. Each handled type is then given its endpoint fields from the header; other
// types are ignored.
void RendezvousProxy::onSessionPacket(std::shared_ptr<PacketStream> stream, int, Ptr<Buffer> header,
                                      Ptr<Buffer>) {
    if (stream != sessionStream_) return;
    // Keeps the proxy alive while owner callbacks run from the handlers below.
    Ptr<RendezvousProxy> self(this);
    const u16 type = natt::typeOf(*header);
    if (Packet::classOf(type) != Packet::Natt) return sessionLost();
    if (answer_.state == NoSession && type != natt::Registered) return sessionLost();
    const Buffer& h = *header;
    switch (type) {
    case natt::Registered:
        return onRegisteredMessage(h);
    case natt::ReverseRequest:
        return onReverseRequest(natt::endPointAt(h, 2), natt::endPointAt(h, 8));
    case natt::TraversalRequest:
        return onTraversalRequest(natt::endPointAt(h, 2), natt::endPointAt(h, 8));
    case natt::Abort:
    case natt::Fail:
        return onAbortOrFail(type, natt::endPointAt(h, 2));
    case natt::ConnectTo:
        return onConnectTo(natt::endPointAt(h, 2), natt::endPointAt(h, 8), natt::endPointAt(h, 14));
    case natt::Candidates:
        return onCandidates(natt::endPointAt(h, 2), natt::endPointAt(h, 8), natt::endPointAt(h, 14));
    default:
        return;  // never sent by the service, or only sent by clients
    }
}

// Every Registered updates the public endpoint. Only the first of a session, while the answer side
// is still NoSession, moves both sides to Idle, gives back their turns and tells the owner.
void RendezvousProxy::onRegisteredMessage(const Buffer& header) {
    publicEndPoint_ = natt::addressField(header);
    if (answer_.state == NoSession) {
        resetSide(answer_);
        resetSide(request_);
        callbacks_.onRegistered(this);
    }
    NattHooks::current().endPoint(nattstat::RendezvousRegistered, 699, publicEndPoint_);
}

// The owner hears of the traversal before the per-traversal flags are cleared. It may reset the
// side from inside the callback, which is why callers check the state again afterwards.
void RendezvousProxy::beginTraversal(Side& side, const EndPoint& peer) {
    side.peer = peer;
    callbacks_.onTraversalStarted(peer, side.answer);
    side.connectStarted = side.confirmReceived = 0;
    side.targetReceived = false;
}

void RendezvousProxy::onReverseRequest(const EndPoint& a, const EndPoint& b) {
    // The peer is refused with Busy when the answer side is occupied, or when the request side is
    // already InProgress or Connected with the same peer.
    const bool requestHoldsA = (request_.state == InProgress || request_.state == Connected) && request_.peer == a;
    if (answer_.state != Idle || requestHoldsA) {
        sendMessage(natt::endPointMessage(natt::Busy, a, b));
        return;
    }
    beginTraversal(answer_, a);
    if (answer_.state == Idle) RequestTraversal_reverse(a);  // the owner may have reset us meanwhile
}

void RendezvousProxy::onTraversalRequest(const EndPoint& a, const EndPoint& b) {
    // A TraversalRequest from the peer that our reverse request asked is the reply to it. The
    // request side accepts with the two endpoints swapped and goes InProgress.
    if (request_.state == ReverseRequested && request_.peer == a) {
        beginTraversal(request_, a);
        if (request_.state != ReverseRequested) return;
        sendMessage(natt::endPointMessage(natt::Accept, b, a));
        request_.state = InProgress;
        return;
    }
    // Otherwise it is a new traversal for the answer side. A busy answer side drops it without a
    // reply, while a request side holding the same peer makes it answer Busy.
    if (answer_.state != Idle) return;
    if ((request_.state == InProgress || request_.state == Connected) && request_.peer == a) {
        sendMessage(natt::endPointMessage(natt::Busy, a, b));
        return;
    }
    beginTraversal(answer_, a);
    if (answer_.state != Idle) return;
    sendMessage(natt::endPointMessage(natt::Accept, b, a));
    answer_.state = InProgress;
}

void RendezvousProxy::onAbortOrFail(u16 type, const EndPoint& peer) {
    // A peer that matches both sides resolves to the answer side. resetSide keeps the side's peer,
    // so the callback still names it.
    Side* side = peer == answer_.peer ? &answer_ : peer == request_.peer ? &request_ : nullptr;
    if (!side) return;
    resetSide(*side);
    if (type == natt::Abort) callbacks_.onTraversalAborted(side->peer, side->answer);
    else callbacks_.onTraversalFailed(side->peer, side->answer);
}

// Only an InProgress side for this peer takes the target. An initiator without candidates yet
// defers its turn request to onCandidates; any other side asks for its turn now. When no side
// matches, Busy goes back with the peer and echo endpoints.
void RendezvousProxy::onConnectTo(const EndPoint& peer, const EndPoint& echo, const EndPoint& target) {
    for (Side* side : {&answer_, &request_}) {
        const bool ours = (side->state == InProgress || side->state == Connected) && side->peer == peer;
        if (ours && side->targetReceived) return;  // a repeated 0x3016 for a step already taken
        if (side->state != InProgress || !(side->peer == peer)) continue;
        side->target = target;
        side->targetReceived = true;
        if (side->initiator == 1 && side->confirmReceived == 0) side->connectDeferred = 1;
        else askTurn(*side);
        return;
    }
    sendMessage(natt::endPointMessage(natt::Busy, peer, echo));
}

// The third endpoint becomes candidate A and the second becomes B. If the report connect has
// already started, the side is Connected and the rendezvous is done. If onConnectTo deferred the
// turn, it is asked for now. Otherwise reportConnect finishes the rendezvous once its connect
// starts. A message that matches no InProgress side is ignored.
void RendezvousProxy::onCandidates(const EndPoint& peer, const EndPoint& b, const EndPoint& a) {
    for (Side* side : {&answer_, &request_}) {
        if (side->state != InProgress || !(side->peer == peer)) continue;
        if (side->confirmReceived) return;  // a repeated 0x3018
        side->candidateA = a;
        side->candidateB = b;
        side->confirmReceived = 1;
        if (side->connectStarted == 1) {
            side->state = Connected;
            callbacks_.onRendezvousDone(side->peer, a, b, side->answer);
        } else if (side->connectDeferred == 1) {
            askTurn(*side);
        }
        return;
    }
}

void RendezvousProxy::askTurn(Side& side) {
    // The wait is in microseconds, e.g. the 3 s default gives 3000000. The callback chosen tells
    // which side a granted turn belongs to.
    const u64 wait = NattTiming::current().reportTurnWait.micros();
    const int ticket = side.answer ? mutex_->acquire(wait, makeCallback<&RendezvousProxy::onAnswerTurn>(this))
                                   : mutex_->acquire(wait, makeCallback<&RendezvousProxy::onRequestTurn>(this));
    // A turn granted inside acquire() has stored its ticket already; a waiting one stores it here.
    if (!side.connectStarted && side.state == InProgress) side.ticket = ticket;
}

}  // namespace kestiv
