// The candidate connections of a traversal side: connects out, accepts in, greetings checked.
#include <algorithm>

#include "core/CrossPlatform.h"
#include "net/natt/NattHooks.h"
#include "net/natt/NattMessages.h"
#include "net/natt/NattTiming.h"
#include "net/natt/NattTraversalEngine.h"

namespace kestiv {

void NattTraversalEngine::startCandidates(Side& side) {
    Ptr<NattTraversalEngine> self(this);
    const NattTiming& timing = NattTiming::current();
    const u32 ip = side.candidateA.ip();
    const u16 p = side.candidateA.port();
    // For a candidate port of 40000, connectors target 40000, 40002 and 40001, in that order, each
    // retrying after candidateRetryDelay.
    for (u16 port : {p, u16(p + 2), u16(p + 1)}) addCandidate(side, ip, port, timing.candidateRetryDelay);
    const EndPoint& b = side.candidateB;
    // candidateB gets a single attempt, and only when it differs from candidateA in address or
    // port, so the same target is not tried twice.
    if (b.ip() != ip || b.port() != p) addCandidate(side, b.ip(), b.port(), TimeValue(0));
    // The turn ends as soon as the connects have started.
    releaseTurn(side);
    callbacks_.onConnecting(side.rendezvousPeer, side.answer);
}

// The side's turn, taken for its report connect, ends once its candidate connects have started or
// it has its stream, whichever comes first.
void NattTraversalEngine::releaseTurn(Side& side) {
    mutex_->release(side.answer ? proxy_->answerTicket() : proxy_->requestTicket());
}

void NattTraversalEngine::addCandidate(Side& side, u32 ip, u16 port, TimeValue delay) {
    // A target that has already connected in needs no outgoing connector.
    if (side.accepted.count({ip, port})) return;
    // Each side takes its own pool, so all of a side's connects leave from the one port its pool
    // has fixed.
    Ptr<SocketPool> pool = side.answer ? proxy_->answerPool() : proxy_->requestPool();
    side.connectors.push_back(new RetryConnector(reactor_, pool,
                                                 makeCallback<&NattTraversalEngine::onCandidateConnected>(this),
                                                 makeSockAddr(ip, port),
                                                 NattTiming::current().candidateConnectTimeout, delay));
}

void NattTraversalEngine::onCandidateConnected(Ptr<RetryConnector> connector, int fd) {
    Side* side = nullptr;
    // The connector is looked up in both sides' lists. A connector that is in neither list, or one
    // that finishes after a handover, has its socket closed.
    for (Side* s : {&answer_, &request_})
        if (std::find(s->connectors.begin(), s->connectors.end(), connector) != s->connectors.end()) side = s;
    if (!side || side->handedOver) {
        closeSocket(fd);
        return;
    }
    Ptr<NattTraversalEngine> self(this);
    if (!adoptStream(*side, fd)) return;
    const sockaddr_in remote = side->streams.back()->peerAddress();
    // Reports the remote address of the stream just adopted.
    NattHooks::current().connectionReady(nattstat::CandidateConnectionReady, side->answer ? 598 : 629, remote);
}

void NattTraversalEngine::onAnswerAccept(int fd, sockaddr_in remote) { onAccepted(answer_, fd, remote); }
void NattTraversalEngine::onRequestAccept(int fd, sockaddr_in remote) { onAccepted(request_, fd, remote); }

void NattTraversalEngine::onAccepted(Side& side, int fd, const sockaddr_in& remote) {
    // Only a side with a traversal under way takes connections in.
    if (!side.timeoutTimer->armed() || side.handedOver) {
        closeSocket(fd);
        return;
    }
    Ptr<NattTraversalEngine> self(this);
    // Remembered only up to the stream cap: connections that come and go must not grow the set.
    if (side.accepted.size() < MaxCandidateStreams)
        side.accepted.insert({ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)});
    // The peer has already reached this side from that address and port, so the matching outgoing
    // connector is dropped, and dropping its last Ptr stops it.
    auto same = std::find_if(side.connectors.begin(), side.connectors.end(), [&](const Ptr<RetryConnector>& c) {
        return c->target().sin_addr.s_addr == remote.sin_addr.s_addr && c->target().sin_port == remote.sin_port;
    });
    if (same != side.connectors.end()) side.connectors.erase(same);
    if (!adoptStream(side, fd)) return;
    NattHooks::current().connectionReady(nattstat::ProxyConnectionReady, side.answer ? 669 : 708, remote);
}

// Wraps a connected socket in a candidate stream of the side and greets on it. False when the
// socket could not be kept or the greeting could not be sent.
bool NattTraversalEngine::adoptStream(Side& side, int fd) {
    // Past MaxCandidateStreams, further sockets are closed without a stream.
    if (side.streams.size() >= MaxCandidateStreams) {
        closeSocket(fd);
        return false;
    }
    std::shared_ptr<PacketStream> stream;
    try {
        // The socket is made non-blocking before the stream takes it; if either step throws, the
        // socket is closed here.
        setNonBlocking(fd);
        stream = std::make_shared<PacketStream>(reactor_, fd, makeCallback<&NattTraversalEngine::onCandidatePacket>(this),
                                                makeCallback<&NattTraversalEngine::onCandidateClosed>(this),
                                                TimeValue(0));
    } catch (...) {
        closeSocket(fd);
        return false;
    }
    side.streams.push_back(stream);
    // Each candidate stream greets with this node's public endpoint. A stream that cannot greet is
    // dropped at once.
    if (!natt::sendNattMessage(stream, natt::addressMessage(natt::Hello, proxy_->publicEndPoint()))) {
        dropStream(side, stream);
        return false;
    }
    return true;
}

NattTraversalEngine::Side* NattTraversalEngine::sideOfStream(const std::shared_ptr<PacketStream>& stream) {
    for (Side* s : {&answer_, &request_})
        if (std::find(s->streams.begin(), s->streams.end(), stream) != s->streams.end()) return s;
    return nullptr;
}

// The stream is closed even when it is no longer listed on the side.
void NattTraversalEngine::dropStream(Side& side, const std::shared_ptr<PacketStream>& stream) {
    auto it = std::find(side.streams.begin(), side.streams.end(), stream);
    if (it != side.streams.end()) side.streams.erase(it);
    stream->close();
}

bool NattTraversalEngine::greetingAcceptable(const Side& side, const PacketStream& stream,
                                             const Buffer& header) const {
    // A greeting must be a Hello carrying exactly the expected peer endpoint, and it must come
    // from the peer's address or from one of its two candidate addresses.
    if (natt::typeOf(header) != natt::Hello || !(natt::addressField(header) == side.peer)) return false;
    const u32 from = ntohl(stream.peerAddress().sin_addr.s_addr);
    return from == side.peer.ip() || from == side.candidateA.ip() || from == side.candidateB.ip();
}

void NattTraversalEngine::onCandidatePacket(std::shared_ptr<PacketStream> stream, int, Ptr<Buffer> header,
                                            Ptr<Buffer>) {
    Side* side = sideOfStream(stream);
    if (!side) return;
    // A bad greeting drops only this stream; the other candidates go on.
    if (!greetingAcceptable(*side, *stream, *header)) return dropStream(*side, stream);
    Ptr<NattTraversalEngine> self(this);
    // The winning stream leaves the candidate list before the side's remaining candidates are
    // dropped.
    side->streams.erase(std::find(side->streams.begin(), side->streams.end(), stream));
    dropCandidates(*side);
    side->timeoutTimer->cancel();
    side->startTimer->cancel();
    // Once handedOver is set, onCandidateConnected and onAccepted close any later connections of
    // this side.
    side->handedOver = true;
    releaseTurn(*side);
    // The stream now goes to the callback as this side's connection to the peer.
    callbacks_.onStream(side->peer, stream, side->answer);
}

void NattTraversalEngine::onCandidateClosed(std::shared_ptr<PacketStream> stream, int) {
    // A closed candidate leaves its side's list; a stream that is no longer listed is ignored.
    if (Side* side = sideOfStream(stream)) dropStream(*side, stream);
}

}  // namespace kestiv
