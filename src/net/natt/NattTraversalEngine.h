// NattTraversalEngine: reaches a peer behind NAT for one kind of link (control or data).
#pragma once

#include <netinet/in.h>

#include <deque>
#include <memory>
#include <set>
#include <utility>

#include "core/Callback.h"
#include "core/EndPoint.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "net/natt/NattMutex.h"
#include "net/natt/RendezvousProxy.h"
#include "net/natt/RetryConnector.h"

namespace kestiv {

// Owns one rendezvous session. For each of its two sides it bounds a traversal by a time limit,
// connects from the side's shared port to the peer's candidates once the rendezvous is done while
// the side's listener takes the peer's connects, greets every connection with its public address,
// and hands the first one whose greeting carries the peer's public address to the owner. Held
// through Ptr; worker thread only.
class NattTraversalEngine : public PtrInterface<NattTraversalEngine> {
public:
    struct Callbacks {
        Callback<void(NattTraversalEngine*)> onRegistered;
        // The stream passes to the owner, which replaces its callbacks at once.
        Callback<void(EndPoint, std::shared_ptr<PacketStream>, bool)> onStream;
        Callback<void(EndPoint, bool)> onConnecting;
        Callback<void(EndPoint, bool)> onFailed;   // time limit, 0x3012, session loss
        Callback<void(EndPoint, bool)> onRefused;  // 0x3013, report connect failure, busy
    };

    // A side keeps at most this many candidate streams waiting for their greeting.
    static constexpr size_t MaxCandidateStreams = 16;

    // Starts the rendezvous session at once.
    NattTraversalEngine(Reactor* reactor, Ptr<NattMutex> mutex, i32 receiveBufferSize, i32 sendBufferSize,
                        const sockaddr_in& localAddress, const sockaddr_in& serverAddress, Callbacks callbacks);
    ~NattTraversalEngine() override;
    NattTraversalEngine(const NattTraversalEngine&) = delete;
    NattTraversalEngine& operator=(const NattTraversalEngine&) = delete;

    // Request side: a traversal towards `peer` that the peer starts (reverse) or that we start.
    // A busy request side refuses at once through onRefused(peer, false).
    void requestReverseTraversal(const EndPoint& peer);
    void requestTraversal(const EndPoint& peer);
    // Ends whatever the side is doing: connects, streams, timers and the session's side.
    void resetAnswerSide();
    void resetRequestSide();

    const Ptr<RendezvousProxy>& proxy() const { return proxy_; }
    const EndPoint& answerPeer() const { return answer_.peer; }
    const EndPoint& requestPeer() const { return request_.peer; }
    // The candidates of the side's last rendezvous (kept after its reset).
    const EndPoint& candidateA(bool answer) const { return (answer ? answer_ : request_).candidateA; }
    const EndPoint& candidateB(bool answer) const { return (answer ? answer_ : request_).candidateB; }
    // How many remote addresses the side's listener has taken in during the current traversal.
    size_t acceptedAddresses(bool answer) const { return (answer ? answer_ : request_).accepted.size(); }

private:
    using AddressKey = std::pair<u32, u16>;  // host-order address, port
    struct Side {
        explicit Side(bool a) : answer(a) {}
        const bool answer;
        EndPoint peer;
        std::deque<Ptr<RetryConnector>> connectors;
        std::deque<std::shared_ptr<PacketStream>> streams;
        Ptr<Timer> timeoutTimer;
        Ptr<Timer> startTimer;
        EndPoint rendezvousPeer, candidateA, candidateB;
        std::set<AddressKey> accepted;
        bool handedOver = false;  // a stream went to the owner; the rest waits for the reset
    };

    // Proxy reports.
    void onProxyRegistered(RendezvousProxy* proxy);
    void onTraversalStarted(EndPoint peer, bool answer);
    void onRendezvousDone(EndPoint peer, EndPoint a, EndPoint b, bool answer);
    void onTraversalAborted(EndPoint peer, bool answer);
    void onTraversalFailed(EndPoint peer, bool answer);
    void onAnswerAccept(int fd, sockaddr_in remote);
    void onRequestAccept(int fd, sockaddr_in remote);

    void onAnswerTimeout(Timer* timer);
    void onRequestTimeout(Timer* timer);
    void onAnswerStart(Timer* timer);
    void onRequestStart(Timer* timer);
    void request(const EndPoint& peer, bool reverse);
    void resetSide(Side& side);
    void onTimeLimit(Side& side);

    // Candidate connections (TraversalCandidates.cpp).
    void startCandidates(Side& side);
    void addCandidate(Side& side, u32 ip, u16 port, TimeValue delay);
    void onCandidateConnected(Ptr<RetryConnector> connector, int fd);
    void onAccepted(Side& side, int fd, const sockaddr_in& remote);
    bool adoptStream(Side& side, int fd);
    void onCandidatePacket(std::shared_ptr<PacketStream> stream, int fd, Ptr<Buffer> header, Ptr<Buffer> payload);
    void onCandidateClosed(std::shared_ptr<PacketStream> stream, int fd);
    Side* sideOfStream(const std::shared_ptr<PacketStream>& stream);
    void dropStream(Side& side, const std::shared_ptr<PacketStream>& stream);
    bool greetingAcceptable(const Side& side, const PacketStream& stream, const Buffer& header) const;
    void dropCandidates(Side& side);
    void releaseTurn(Side& side);
    Side& sideOf(bool answer) { return answer ? answer_ : request_; }

    Reactor* reactor_;
    Ptr<RendezvousProxy> proxy_;
    Side answer_{true};
    Side request_{false};
    Callbacks callbacks_;
    Ptr<NattMutex> mutex_;
};

}  // namespace kestiv
