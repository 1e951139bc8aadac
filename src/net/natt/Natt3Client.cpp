/*
 * Runs NAT traversal for a node's control and data links through two traversal engines that share
 * one turn queue, and collects the streams they produce into pairs. Each engine's reports reach
 * onRegistered, onConnecting, onStream, onFailed and onRefused with a flag for the link kind.
 * Every handler keeps the answer side apart from the request side, which is tied to the request in
 * current_. A side ends when its pair is delivered, fails, is refused or its timer fires. Each
 * reset clears both engines' state for that side, and on the request side processQueue then runs.
 */
#include "net/natt/Natt3Client.h"

#include "net/natt/NattHooks.h"
#include "net/natt/NattTiming.h"

namespace kestiv {

namespace {

NattTraversalEngine::Callbacks engineCallbacks(auto registered, auto stream, auto connecting, auto failed,
                                               auto refused) {
    NattTraversalEngine::Callbacks c;
    c.onRegistered = registered;
    c.onStream = stream;
    c.onConnecting = connecting;
    c.onFailed = failed;
    c.onRefused = refused;
    return c;
}

}  // namespace

Natt3Client::Natt3Client(Reactor* reactor, int receiveBufferSize, int sendBufferSize, const sockaddr_in& local,
                         const sockaddr_in& server, ReadyCallback ready, PeerStreamsCallback peerStreams)
    : reactor_(reactor), ready_(ready), peerStreams_(peerStreams), local_(local), server_(server) {
    // One turn queue serves both engines and later the probe caller, so their connects take turns.
    mutex_ = new NattMutex(reactor);
    // The control engine gets buffer sizes 0 and 0; only the data engine takes the caller's sizes.
    controlEngine_ = new NattTraversalEngine(
        reactor, mutex_, 0, 0, local, server,
        engineCallbacks(makeCallback<&Natt3Client::onControlRegistered>(this),
                        makeCallback<&Natt3Client::onControlStream>(this),
                        makeCallback<&Natt3Client::onControlConnecting>(this),
                        makeCallback<&Natt3Client::onControlFailed>(this),
                        makeCallback<&Natt3Client::onControlRefused>(this)));
    dataEngine_ = new NattTraversalEngine(
        reactor, mutex_, receiveBufferSize, sendBufferSize, local, server,
        engineCallbacks(makeCallback<&Natt3Client::onDataRegistered>(this),
                        makeCallback<&Natt3Client::onDataStream>(this),
                        makeCallback<&Natt3Client::onDataConnecting>(this),
                        makeCallback<&Natt3Client::onDataFailed>(this),
                        makeCallback<&Natt3Client::onDataRefused>(this)));
    answerTimer_ = new Timer(reactor, makeCallback<&Natt3Client::onAnswerTimeout>(this));
    requestTimer_ = new Timer(reactor, makeCallback<&Natt3Client::onRequestTimeout>(this));
    pacingTimer_ = new Timer(reactor, makeCallback<&Natt3Client::onPacing>(this));
}

Natt3Client::~Natt3Client() {
    // First of all: the probe caller and both sessions give their turns back as they go, and a
    // turn handed on to another of them would run its report connect and call back into this
    // half-destroyed client. With the queue closed nothing is handed on.
    mutex_->close();
    probeCaller_.reset();
    answerTimer_->cancel();
    requestTimer_->cancel();
    pacingTimer_->cancel();
    // The engines go last (members), taking their sessions and connects with them.
}

NodeId Natt3Client::nodeId() const {
    const EndPoint& control = controlEngine_->proxy()->publicEndPoint();
    const EndPoint& data = dataEngine_->proxy()->publicEndPoint();
    return NodeId(control.ip(), control.port(), data.port());
}

TimeValue Natt3Client::pacingInterval() {
    const u32 seconds = NattHooks::current().requestPacingSeconds();
    return TimeValue::fromSeconds(seconds != 0 ? seconds : 60);
}

void Natt3Client::onRegistered(bool control) {
    bool& flag = control ? controlRegistered_ : dataRegistered_;
    // Each engine's first registration sets its flag and any repeat returns here; only the report
    // that completes the pair goes on, so the code below runs once.
    if (flag) return;
    flag = true;
    if (!controlRegistered_ || !dataRegistered_) return;
    // Holds a reference for the rest of the call, since ready_ may release the client.
    Ptr<Natt3Client> self(this);
    // Made only now, because nodeId() reads both engines' public endpoints, which follow their
    // registration.
    probeCaller_ = new NattProbeCaller(nodeId(), reactor_, local_, server_, mutex_);
    resetAnswerSide();
    resetRequestSide();
    // Last: the owner may release this client from inside its ready callback.
    ready_(this);
}

void Natt3Client::onConnecting(bool control, const EndPoint& peer, bool answer) {
    using namespace nattstat;
    const u8 type = control ? (answer ? ControlConnectingAnswer : ControlConnectingRequest)
                            : (answer ? DataConnectingAnswer : DataConnectingRequest);
    const u16 code = control ? (answer ? 200 : 203) : (answer ? 367 : 370);
    NattHooks::current().endPoint(type, code, peer);
    armSideWait(answer);
}

void Natt3Client::armSideWait(bool answer) {
    Ptr<Timer>& timer = answer ? answerTimer_ : requestTimer_;
    // An armed wait is left running, so later connects on the same side do not extend it: the side
    // gets sideWait from its first connect.
    if (!timer->armed()) timer->schedule(NattTiming::current().sideWait);
}

void Natt3Client::onStream(bool control, const EndPoint& peer, std::shared_ptr<PacketStream> stream, bool answer) {
    using namespace nattstat;
    Ptr<Natt3Client> self(this);
    Pair& side = answer ? answer_ : request_;
    const u8 type = control ? (answer ? ControlStreamAnswer : ControlStreamRequest)
                            : (answer ? DataStreamAnswer : DataStreamRequest);
    const u16 code = control ? (answer ? 100 : 106) : (answer ? 283 : 289);
    NattHooks::current().stream(type, code, peer, stream->peerAddress(), side.control, side.data);
    // The stream keeps what it receives until its link takes it over.
    stream->setPacketCallback({});
    stream->setCloseCallback({});
    std::shared_ptr<PacketStream>& mine = control ? side.controlStream : side.dataStream;
    std::shared_ptr<PacketStream>& other = control ? side.dataStream : side.controlStream;
    const EndPoint& otherPeer = control ? side.data : side.control;
    // On the answer side the two streams of a pair must come from the same peer address.
    if (answer && other && otherPeer.ip() != peer.ip()) {
        // A partner from another address is closed and dropped, so the pair starts over from this
        // stream.
        other->close();
        other.reset();
    }
    // A different stream of the same kind replaces the held one, which is closed; the same stream
    // arriving again is just kept.
    if (mine && mine != stream) mine->close();
    mine = std::move(stream);
    (control ? side.control : side.data) = peer;
    // A complete pair is handed on at once and no wait is armed for it.
    if (side.controlStream && side.dataStream) return deliverPeerStreams(answer, control);
    // The partner stream gets the side's wait. Usually it runs since the candidate connects
    // started; a peer whose connect reached our listener first had none started at all.
    armSideWait(answer);
    // Only a request-side control stream leads on to the data traversal; on the answer side and
    // for data streams the pair just waits for its partner.
    if (answer || !control) return;
    // A data engine already busy on its request side counts as a refusal, which requeues the
    // current request when `peer` is its control endpoint.
    if (!requestSideIdle(dataEngine_)) return onRefused(true, peer, false);
    startDataTraversal();
}

void Natt3Client::startDataTraversal() {
    // direction_ picks forward or reverse traversal toward the request's data endpoint; it flips
    // after each failed or timed-out request, so the next try uses the other direction.
    NattHooks::current().traversalStarted(nattstat::DataTraversalStarted, 183, current_.data, direction_ ? 1 : 0);
    if (direction_) dataEngine_->requestTraversal(current_.data);
    else dataEngine_->requestReverseTraversal(current_.data);
}

void Natt3Client::onFailed(bool control, const EndPoint& peer, bool answer) {
    using namespace nattstat;
    Ptr<Natt3Client> self(this);
    if (answer) {
        NattHooks::current().endPoint(control ? ControlFailedAnswer : DataFailedAnswer, control ? 222 : 391, peer);
        return resetAnswerSide();
    }
    NattHooks::current().endPoint(control ? ControlFailedRequest : DataFailedRequest, control ? 225 : 394, peer);
    // Only a failure at the current request's endpoint of that kind ends the request and flips
    // direction_; any other report just resets the side.
    if (peer == (control ? current_.control : current_.data)) {
        // The copy keeps the failed pair for the report and the stat line that follow.
        const ConnectionRequest failed = current_;
        reportFailed(failed);
        NattHooks::current().requestPair(RequestFailed, control ? 237 : 406, failed.control, failed.data);
        direction_ = !direction_;
    }
    resetRequestSide();
    processQueue();
}

void Natt3Client::onRefused(bool control, const EndPoint& peer, bool answer) {
    using namespace nattstat;
    Ptr<Natt3Client> self(this);
    if (answer) {
        NattHooks::current().endPoint(control ? ControlRefusedAnswer : DataRefusedAnswer, control ? 251 : 420, peer);
        return resetAnswerSide();
    }
    NattHooks::current().endPoint(control ? ControlRefusedRequest : DataRefusedRequest, control ? 254 : 423, peer);
    if (peer == (control ? current_.control : current_.data)) {
        // A refused request is requeued with its refusal time on the steady clock instead of being
        // reported as failed, and direction_ stays as it is.
        ConnectionRequest again = current_;
        again.lastRefused = TimeValue::steadyNow();
        queue_.push_back(again);
    }
    resetRequestSide();
    processQueue();
}

void Natt3Client::onAnswerTimeout(Timer*) {
    Ptr<Natt3Client> self(this);
    NattHooks::current().answerTimeout(567);
    resetAnswerSide();
}

void Natt3Client::onRequestTimeout(Timer*) {
    Ptr<Natt3Client> self(this);
    NattHooks::current().requestPair(nattstat::RequestTimeout, 578, current_.control, current_.data);
    // A timeout with no current request only resets the side; otherwise it counts as a failure and
    // flips direction_, as in onFailed.
    if (!current_.none()) {
        reportFailed(current_);
        direction_ = !direction_;
    }
    resetRequestSide();
    processQueue();
}

void Natt3Client::onPacing(Timer*) {
    Ptr<Natt3Client> self(this);
    // The pacing timer's only work is to run the queue again.
    processQueue();
}

void Natt3Client::resetAnswerSide() {
    // The held streams are released, not closed; then both engines reset their answer side and the
    // wait stops.
    answer_.controlStream.reset();
    answer_.dataStream.reset();
    controlEngine_->resetAnswerSide();
    dataEngine_->resetAnswerSide();
    answerTimer_->cancel();
}

void Natt3Client::resetRequestSide() {
    request_.controlStream.reset();
    request_.dataStream.reset();
    controlEngine_->resetRequestSide();
    dataEngine_->resetRequestSide();
    // Clearing current_ means a late report about the old request no longer matches it in onFailed
    // or onRefused.
    current_ = ConnectionRequest();
    requestTimer_->cancel();
}

}  // namespace kestiv
