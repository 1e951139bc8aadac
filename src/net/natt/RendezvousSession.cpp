// The rendezvous session itself: connect, register, keep-alive, loss and reconnect.
#include "core/CrossPlatform.h"
#include "platform/SocketHandle.h"
#include "net/natt/NattMessages.h"
#include "net/natt/NattTiming.h"
#include "net/natt/RendezvousProxy.h"

namespace kestiv {

void RendezvousProxy::connectSession() {
    answer_.state = NoSession;
    request_.state = NoSession;
    Ptr<RendezvousProxy> self(refcount > 0 ? this : nullptr);  // not yet held while constructing
    try {
        const NattTiming& timing = NattTiming::current();
        const int fd = timing.bindSessionSocket ? timing.bindSessionSocket(localAddress_)
                                                : bindTcpSocketAnyPort(localAddress_);
        if (fd < 0) return sessionLost();
        SocketHandle owned(fd);
        sessionConnector_ = new Connector(reactor_, fd, makeCallback<&RendezvousProxy::onSessionConnected>(this),
                                          serverAddress_);
        // From here the Connector owns the socket; until this point the handle closes it if the
        // Connector constructor throws.
        owned.release();
        if (sessionConnector_->connect(timing.sessionConnectTimeout) != 0) {
            // The error is read before the connector is reset, so the teardown cannot replace it.
            // An address-in-use error retries through onAddressClash; any other failure counts as
            // a lost session, which schedules a reconnect.
            const bool clash = socketError() == WSAEADDRINUSE;
            sessionConnector_.reset();
            return clash ? onAddressClash() : sessionLost();
        }
    } catch (...) {
        // Any throw drops the half-built connector and takes the same loss path, so a reconnect is
        // still scheduled.
        sessionConnector_.reset();
        sessionLost();
    }
}

void RendezvousProxy::onSessionConnected(Ptr<Connector> connector, const sockaddr_in&, int fd) {
    // Completion of an attempt that has been replaced: its socket is closed and nothing else
    // changes.
    if (connector != sessionConnector_) {
        if (fd >= 0) closeSocket(fd);
        return;
    }
    Ptr<RendezvousProxy> self(this);
    sessionConnector_.reset();
    // A negative fd means the connect failed; the same clash-or-loss split as in connectSession
    // applies.
    if (fd < 0) return socketError() == WSAEADDRINUSE ? onAddressClash() : sessionLost();
    try {
        sessionStream_ = std::make_shared<PacketStream>(reactor_, fd,
                                                        makeCallback<&RendezvousProxy::onSessionPacket>(this),
                                                        makeCallback<&RendezvousProxy::onSessionClosed>(this),
                                                        TimeValue(0));
    } catch (...) {
        // The stream was never made, so it does not own the socket, which is closed here.
        closeSocket(fd);
        return sessionLost();
    }
    sessionStream_->setName("ROOT_RENDEZVOUS");
    // Only a successful connect resets the clash count, so a later run of clashes gets the full
    // number of tries again.
    clashTries_ = 0;
    keepAliveTimer_->schedule(NattTiming::current().keepAlive);
    // If this Register cannot be sent, sendMessage arms the loss timer, so the session is dropped
    // from the reactor.
    sendMessage(natt::addressMessage(natt::Register, publicEndPoint_));
}

// The local port clashed with a connection that already exists: retry soon, a few times.
void RendezvousProxy::onAddressClash() {
    // With addressClashTries at 3, clashes one to three each schedule a retry, and the fourth one
    // gives up, resets the count and counts as a lost session.
    if (clashTries_ >= NattTiming::current().addressClashTries) {
        clashTries_ = 0;
        return sessionLost();
    }
    ++clashTries_;
    // The reconnect timer leads to onReconnect, which runs connectSession again.
    reconnectTimer_->schedule(NattTiming::current().addressClashRetry);
}

void RendezvousProxy::onKeepAlive(Timer*) {
    sendMessage(natt::addressMessage(natt::Hello, publicEndPoint_));
    // The timer is re-armed only while a stream exists, so keep-alives stop after a loss until the
    // next connect.
    if (sessionStream_) keepAliveTimer_->schedule(NattTiming::current().keepAlive);
}

void RendezvousProxy::onReconnect(Timer*) {
    // The Ptr keeps the proxy alive while connectSession runs callbacks that may drop the last
    // outside reference.
    Ptr<RendezvousProxy> self(this);
    connectSession();
}

void RendezvousProxy::onDeferredLoss(Timer*) {
    Ptr<RendezvousProxy> self(this);
    sessionLost();
}

void RendezvousProxy::onSessionClosed(std::shared_ptr<PacketStream> stream, int) {
    // Closes of streams that are no longer the session stream are ignored.
    if (stream != sessionStream_) return;
    // Inside our own send the caller sees the failure; the loss then runs from the reactor.
    if (sending_) {
        lossTimer_->schedule(TimeValue(0));
        return;
    }
    Ptr<RendezvousProxy> self(this);
    sessionLost();
}

void RendezvousProxy::sessionLost() {
    // The pending deferred loss is cancelled because this run already does its work.
    lossTimer_->cancel();
    keepAliveTimer_->cancel();
    if (sessionStream_) sessionStream_->close();
    sessionStream_.reset();
    // The states are captured before resetSide clears them; they decide which aborts are reported.
    const i32 requestWas = request_.state, answerWas = answer_.state;
    resetSide(answer_);
    answer_.state = Lost;
    resetSide(request_);
    request_.state = Lost;
    // Only a side with a reverse request, a traversal in progress or a connection gets
    // onTraversalAborted; the flag is true for the answer side.
    auto busy = [](i32 s) { return s == ReverseRequested || s == InProgress || s == Connected; };
    if (busy(requestWas)) callbacks_.onTraversalAborted(request_.peer, false);
    if (busy(answerWas)) callbacks_.onTraversalAborted(answer_.peer, true);
    // A reconnect or clash retry already armed keeps its time and is not pushed back.
    if (!reconnectTimer_->armed()) reconnectTimer_->schedule(NattTiming::current().reconnect);
}

bool RendezvousProxy::sendMessage(Ptr<Buffer> message) {
    if (!sessionStream_) return false;
    // The local copy keeps the stream alive if a close callback resets sessionStream_ during the
    // send.
    std::shared_ptr<PacketStream> stream = sessionStream_;
    // While this flag is set, onSessionClosed defers the loss to the loss timer instead of tearing
    // down inside this call.
    sending_ = true;
    const bool sent = natt::sendNattMessage(stream, std::move(message));
    sending_ = false;
    // A failed send ends the session later, from the reactor at zero delay; the caller still gets
    // false now.
    if (!sent) lossTimer_->schedule(TimeValue(0));
    return sent;
}

}  // namespace kestiv
