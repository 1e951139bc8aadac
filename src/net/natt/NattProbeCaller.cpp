/*
 * Connects to the service's address from sockets of one pool, in two steps of three ports during
 * one NAT turn, and sends 0x3019 on every connection that comes up. The constructor asks the
 * shared turn queue for a turn; onTurnGranted runs the first step and arms the second-step timer,
 * and onSecondStep runs the second step and gives the turn back. Each live stream stays in
 * streams_ until its first packet or its close removes it through drop(). Connectors are kept in
 * connectors_ until destruction, which releases the ticket and closes the streams still open.
 */
#include "platform/SocketHandle.h"
#include "net/natt/NattProbeCaller.h"

#include "net/natt/NattMessages.h"
#include "net/natt/NattTiming.h"
#include "platform/Socket.h"

namespace kestiv {

NattProbeCaller::NattProbeCaller(const NodeId& own, Reactor* reactor, const sockaddr_in& local,
                                 const sockaddr_in& server, Ptr<NattMutex> mutex)
    : reactor_(reactor),
      server_(server),
      own_(own),
      mutex_(std::move(mutex)),
      secondStep_(new Timer(reactor, makeCallback<&NattProbeCaller::onSecondStep>(this))),
      pool_(new SocketPool(reactor, 0, 0, local)) {
    // If the queue is free, onTurnGranted runs inside acquire() and has already stored the ticket;
    // otherwise the returned waiting ticket is kept, so the destructor can cancel it.
    const int ticket = mutex_->acquire(NattTiming::current().probeTurnWait.micros(),
                                       makeCallback<&NattProbeCaller::onTurnGranted>(this));
    if (ticket_ == 0) ticket_ = ticket;  // not granted at once: waiting with this ticket
}

NattProbeCaller::~NattProbeCaller() {
    // Releasing is a no-op once the turn has already been given back, because the ticket is then
    // older than the current one or no turn is held.
    mutex_->release(ticket_);
    secondStep_->cancel();
    for (auto& [raw, stream] : streams_) stream->close();
}

void NattProbeCaller::onTurnGranted(NattMutex*, int ticket) {
    // The ticket is stored here as well, because a grant that comes from inside acquire() arrives
    // before the constructor has seen the return value.
    ticket_ = ticket;
    probePorts(NattTiming::current().probeFirstPort);
    secondStep_->schedule(NattTiming::current().probeStepDelay);
}

void NattProbeCaller::onSecondStep(Timer*) {
    probePorts(NattTiming::current().probeSecondPort);
    // The turn ends only after both steps, so another user's turn cannot fall between them.
    mutex_->release(ticket_);
}

void NattProbeCaller::probePorts(u16 first) {
    // Three ports starting at `first`; e.g. first 12007 probes 12007, 12008 and 12009. The u16 end
    // value keeps the loop finite even near 65535.
    for (u16 port = first; port != u16(first + 3); ++port) {
        sockaddr_in target = server_;
        target.sin_port = htons(port);
        try {
            SocketHandle fd(pool_->take());  // none: the connector makes a socket of its own
            // The handle keeps the socket until the connector exists, and only then gives it up to
            // the connector.
            Ptr<Connector> connector(
                new Connector(reactor_, fd.get(), makeCallback<&NattProbeCaller::onConnected>(this), target));
            fd.release();
            // A connect that does not start (non-zero result) is not kept and never calls back.
            if (connector->connect(NattTiming::current().probeConnectTimeout) == 0)
                connectors_.push_back(connector);
        } catch (...) {
            // no socket for this probe: it is simply not made
        }
    }
}

void NattProbeCaller::onConnected(Ptr<Connector>, const sockaddr_in&, int fd) {
    // A negative fd means the connect failed; nothing is made for it.
    if (fd < 0) return;
    try {
        auto stream = std::make_shared<PacketStream>(reactor_, fd, makeCallback<&NattProbeCaller::onProbePacket>(this),
                                                     makeCallback<&NattProbeCaller::onProbeClosed>(this),
                                                     TimeValue(0));
        // The map holds the shared_ptr, and this keeps the stream alive until drop() erases it.
        streams_[stream.get()] = stream;
        if (!natt::sendNattMessage(stream, natt::probeReport(own_, stream->localAddress()))) drop(stream);
    } catch (...) {
        // Construction failed, so the raw fd still belongs to this method.
        closeSocket(fd);
    }
}

void NattProbeCaller::drop(const std::shared_ptr<PacketStream>& stream) {
    stream->close();
    streams_.erase(stream.get());
}

void NattProbeCaller::onProbePacket(std::shared_ptr<PacketStream> stream, int, Ptr<Buffer>, Ptr<Buffer>) {
    drop(stream);
}

void NattProbeCaller::onProbeClosed(std::shared_ptr<PacketStream> stream, int) { drop(stream); }

}  // namespace kestiv
