// The report connection of a side: from the side's pooled port to the target 0x3016 named.
#include "core/CrossPlatform.h"
#include "platform/SocketHandle.h"
#include "net/natt/NattMessages.h"
#include "net/natt/NattTiming.h"
#include "net/natt/RendezvousProxy.h"

namespace kestiv {

// A granted turn carries no side, so each side has its own turn callback.
void RendezvousProxy::onAnswerTurn(NattMutex*, int ticket) { reportConnect(answer_, ticket); }
void RendezvousProxy::onRequestTurn(NattMutex*, int ticket) { reportConnect(request_, ticket); }

void RendezvousProxy::reportConnect(Side& side, int ticket) {
    Ptr<RendezvousProxy> self(this);
    side.ticket = ticket;
    // The ticket is stored even when the traversal has ended, and is then given back at once.
    if (side.state != InProgress) return mutex_->release(ticket);  // the traversal ended meanwhile
    try {
        // The pool and listener are made on a side's first report and kept across resets. The
        // listener hands the peers' connects to the owner's accept callback for that side.
        if (!side.pool || !side.listener) {
            side.pool = new SocketPool(reactor_, receiveBufferSize_, sendBufferSize_, localAddress_);
            side.listener = side.pool->listen(side.answer ? callbacks_.onAnswerAccept : callbacks_.onRequestAccept);
        }
        // The handle owns the pooled socket until the Connector exists, and only then passes
        // ownership to it. Any throw in this block ends as reportFailed.
        SocketHandle fd(side.pool->take());
        if (!fd) return reportFailed(side);
        side.connector = new Connector(reactor_, fd.get(), makeCallback<&RendezvousProxy::onReportConnected>(this),
                                       side.target.toSockAddr());
        fd.release();
        if (side.connector->connect(NattTiming::current().reportConnectTimeout) != 0) return reportFailed(side);
    } catch (...) {
        return reportFailed(side);
    }
    // If the candidates came first, the rendezvous is done here; otherwise onCandidates finishes
    // it.
    side.connectStarted = 1;
    if (side.confirmReceived == 1) {
        side.state = Connected;
        callbacks_.onRendezvousDone(side.peer, side.candidateA, side.candidateB, side.answer);
    }
}

// resetSide keeps the peer, so onTraversalFailed still names it and reaches the engine as
// onRefused.
void RendezvousProxy::reportFailed(Side& side) {
    resetSide(side);
    callbacks_.onTraversalFailed(side.peer, side.answer);
}

void RendezvousProxy::onReportConnected(Ptr<Connector> connector, const sockaddr_in&, int fd) {
    // A connector that belongs to no side any more, because the side was reset meanwhile, only has
    // its socket closed.
    Side* side = connector == answer_.connector ? &answer_ : connector == request_.connector ? &request_ : nullptr;
    if (!side) {
        if (fd >= 0) closeSocket(fd);
        return;
    }
    Ptr<RendezvousProxy> self(this);
    side->connector.reset();
    // A negative fd means the connect failed.
    if (fd < 0) return reportFailed(*side);
    try {
        if (side->reportStream) side->reportStream->close();
        side->reportStream = std::make_shared<PacketStream>(
            reactor_, fd, makeCallback<&RendezvousProxy::ignoreReportPacket>(this),
            makeCallback<&RendezvousProxy::ignoreReportClose>(this), TimeValue(0));
    } catch (...) {
        closeSocket(fd);
        return reportFailed(*side);
    }
    // The report names the peer, our public endpoint and the local address that the report socket
    // got from the pool.
    const EndPoint local = EndPoint::fromSockAddr(side->reportStream->localAddress());
    natt::sendNattMessage(side->reportStream, natt::endPointMessage(natt::EndpointReport, side->peer,
                                                                    publicEndPoint_, local));
}

}  // namespace kestiv
